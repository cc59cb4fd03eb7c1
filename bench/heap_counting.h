// Counting of every heap allocation, for the benchmark programs that report peak memory: a
// program includes this header in exactly one file as it is, which replaces the global operator
// new and delete (its other files define BENCHHEAP_COUNTERS_ONLY first). The counting would slow other benchmarks, so such a program is one of its own.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchheap {

inline std::atomic<int64_t> heapNow{0};
inline std::atomic<int64_t> heapPeak{0};
// heapAllocs counts every allocation made so far; heapBlocks those not freed yet.
inline std::atomic<int64_t> heapAllocs{0};
inline std::atomic<int64_t> heapBlocks{0};

inline void noteAlloc(void* p) {
  if (!p) return;
  heapAllocs.fetch_add(1, std::memory_order_relaxed);
  heapBlocks.fetch_add(1, std::memory_order_relaxed);
  const int64_t now =
      heapNow.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

inline void noteFree(void* p) {
  if (p) heapBlocks.fetch_sub(1, std::memory_order_relaxed);
  if (p) heapNow.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
}

// heapScope measures the peak heap above the level at its start.
class heapScope {
 public:
  heapScope() : base_(heapNow.load()) { heapPeak.store(base_); }
  int64_t Peak() const { return heapPeak.load() - base_; }

 private:
  int64_t base_;
};

}  // namespace benchheap

// The other files of a program define BENCHHEAP_COUNTERS_ONLY: they share the counters.
#ifndef BENCHHEAP_COUNTERS_ONLY
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  benchheap::noteAlloc(p);
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  benchheap::noteFree(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#endif  // BENCHHEAP_COUNTERS_ONLY
