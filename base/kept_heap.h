// The kept heap: a heap of its own for what the process keeps long past the work that made it
// (a session's runtime, kept for minutes after its run), apart from the blocks a turn makes and
// drops. Made among a burst's short-lived blocks, the kept objects end up spread one or two to a
// page over everything the burst touched, and those pages stay resident when the burst is over;
// made here they lie together, on pages given back as soon as nothing on them lives.
//
//   {
//     base::KeptScope kept;              // this thread's new takes from the kept heap
//     runtime = assembleRuntime(...);
//   }
//
// A scope covers the thread it was made on, from its making to its end; scopes nest, and a
// TransientScope inside one makes that thread's new take from the general heap again (a buffer
// dropped before the scope ends). Blocks of the kept heap are freed by delete as any other, from
// any thread. Only the program's own new and delete know of it (the program links
// kept_heap_new.cpp); where they are not replaced, or the heap is full or a block is larger than
// it keeps, new takes from the general heap, so a scope never changes what a program does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace base {

namespace kept_heap::internal {
// scope sets which heap this thread's new takes from while it lives, as KeptScope and
// TransientScope do.
class scope {
 protected:
  explicit scope(bool kept) noexcept;
  ~scope();
  scope(const scope&) = delete;
  scope& operator=(const scope&) = delete;

 private:
  bool saved_;
};
}  // namespace kept_heap::internal

class KeptScope : kept_heap::internal::scope {
 public:
  KeptScope() noexcept : scope(true) {}
};

class TransientScope : kept_heap::internal::scope {
 public:
  TransientScope() noexcept : scope(false) {}
};

namespace kept_heap {

// InScope says whether new on this thread takes from the kept heap.
bool InScope() noexcept;

// Allocate is a block of n bytes (16-byte aligned) of the kept heap, or null when the heap keeps no
// block that large or has no room left.
void* Allocate(std::size_t n) noexcept;

// Owns says whether p lies in the kept heap (then Free, not free(), gives it back).
bool Owns(const void* p) noexcept;

// Free gives back a block Allocate returned.
void Free(void* p) noexcept;

// The largest block the heap keeps; larger ones come from the general heap.
inline constexpr std::size_t maxBlock = 4096;

struct Figures {
  int64_t blocks = 0;     // blocks handed out and not given back
  int64_t bytes = 0;      // their sizes, as rounded up to their size class
  int64_t slabs = 0;      // slabs holding at least one of them (each slabBytes, resident)
  int64_t slabBytes = 0;  // the size of a slab
};
Figures Measure() noexcept;

}  // namespace kept_heap

}  // namespace base
