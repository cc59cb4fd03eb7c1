// The program's new and delete, which know of the kept heap (base/kept_heap.h): a program that
// keeps objects under a base::KeptScope links this file.
// Elsewhere than on Linux the kept heap holds nothing, and the standard library's stay.
#if defined(__linux__)
#include <cstdlib>
#include <new>

#include "base/kept_heap.h"

namespace {

// orHandled is what alloc gives, asking the new-handler for room until it gives a block.
template <class Alloc>
void* orHandled(Alloc alloc) {
  for (;;) {
    if (void* p = alloc()) return p;
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* take(std::size_t n) {
  if (n == 0) n = 1;
  if (base::kept_heap::InScope()) {
    if (void* p = base::kept_heap::Allocate(n)) return p;
  }
  return orHandled([n] { return std::malloc(n); });
}

void* takeAligned(std::size_t n, std::align_val_t al) {
  const auto a = static_cast<std::size_t>(al);
  if (a <= 16) return take(n);
  if (n == 0) n = 1;
  n = (n + a - 1) & ~(a - 1);
  return orHandled([n, a] { return std::aligned_alloc(a, n); });
}

// orNull is the block take gives, or null where it would throw (the nothrow forms).
template <class Take>
void* orNull(Take t) noexcept {
  try {
    return t();
  } catch (...) {
    return nullptr;
  }
}

void give(void* p) noexcept {
  if (!p) return;
  if (base::kept_heap::Owns(p)) {
    base::kept_heap::Free(p);
    return;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return take(n); }
void* operator new[](std::size_t n) { return take(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return orNull([n] { return take(n); });
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return orNull([n] { return take(n); });
}
void* operator new(std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return takeAligned(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return orNull([n, a] { return takeAligned(n, a); });
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return orNull([n, a] { return takeAligned(n, a); });
}

void operator delete(void* p) noexcept { give(p); }
void operator delete[](void* p) noexcept { give(p); }
void operator delete(void* p, std::size_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t) noexcept { give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { give(p); }
void operator delete(void* p, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { give(p); }

#endif
