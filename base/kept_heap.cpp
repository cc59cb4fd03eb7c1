#include "base/kept_heap.h"

#include <array>
#include <atomic>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace base {

namespace {

// Whether new on this thread takes from the kept heap.
thread_local bool inKeptScope = false;

}  // namespace

kept_heap::internal::scope::scope(bool kept) noexcept : saved_(inKeptScope) { inKeptScope = kept; }
kept_heap::internal::scope::~scope() { inKeptScope = saved_; }

namespace kept_heap {

bool InScope() noexcept { return inKeptScope; }

#if defined(__linux__) && UINTPTR_MAX > 0xffffffffu

namespace {

// The heap is one reserved range of address space, cut into slabs of one size class each. Pages
// are resident only once a block on them was handed out, and a slab whose last block is given
// back returns its pages to the system at once.
constexpr std::size_t slabShift = 14;  // 16 KiB slabs
constexpr std::size_t slabSize = std::size_t{1} << slabShift;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t reserveBytes = std::size_t{64} << 20;
#else
constexpr std::size_t reserveBytes = std::size_t{1} << 30;
#endif
constexpr std::size_t slabCount = reserveBytes / slabSize;
constexpr uint32_t none = UINT32_MAX;

constexpr std::array<uint16_t, 28> classSizes = {16,   32,   48,   64,   80,   96,   112,  128, 160, 192,
                                                 224,  256,  320,  384,  448,  512,  640,  768, 896, 1024,
                                                 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096};
static_assert(classSizes.back() == maxBlock);

// classOf[(n + 15) / 16] is the smallest class that holds n bytes.
constexpr auto classOf = [] {
  std::array<uint8_t, maxBlock / 16 + 1> t{};
  std::size_t c = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    while (classSizes[c] < i * 16) ++c;
    t[i] = static_cast<uint8_t>(c);
  }
  return t;
}();

struct Slab {
  uint32_t freeHead = none;  // offset of the first given-back block, a chain through the blocks
  uint32_t bump = 0;         // offset of the first block never handed out
  uint16_t live = 0;
  uint8_t cls = 0;
  bool listed = false;  // in its class's list of slabs with room
  uint32_t prev = none, next = none;
};

struct Heap {
  std::mutex mu;
  char* base = nullptr;
  Slab* slabs = nullptr;                           // slabCount entries, a mapping of its own
  uint32_t fresh = 0;                              // slabs below this were handed out once
  uint32_t emptyHead = none;                       // given-back slabs, chained through next
  std::array<uint32_t, classSizes.size()> room{};  // per class, the slabs with a free block
  int64_t blocks = 0, bytes = 0, used = 0;
  bool failed = false;
  const bool wholePages = slabSize % static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) == 0;

  bool ensureLocked() {
    if (base || failed) return base != nullptr;
    void* b = ::mmap(nullptr, reserveBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    void* s = ::mmap(nullptr, slabCount * sizeof(Slab), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (b == MAP_FAILED || s == MAP_FAILED) {
      if (b != MAP_FAILED) ::munmap(b, reserveBytes);
      if (s != MAP_FAILED) ::munmap(s, slabCount * sizeof(Slab));
      failed = true;
      return false;
    }
    slabs = static_cast<Slab*>(s);
    room.fill(none);
    base = static_cast<char*>(b);
    return true;
  }

  void link(uint32_t i) {
    Slab& s = slabs[i];
    s.prev = none;
    s.next = room[s.cls];
    if (s.next != none) slabs[s.next].prev = i;
    room[s.cls] = i;
    s.listed = true;
  }
  void unlink(uint32_t i) {
    Slab& s = slabs[i];
    if (s.prev != none)
      slabs[s.prev].next = s.next;
    else
      room[s.cls] = s.next;
    if (s.next != none) slabs[s.next].prev = s.prev;
    s.prev = s.next = none;
    s.listed = false;
  }

  void* allocateLocked(uint8_t cls) {
    if (!ensureLocked()) return nullptr;
    uint32_t i = room[cls];
    if (i == none) {
      if (emptyHead != none) {
        i = emptyHead;
        emptyHead = slabs[i].next;
      } else if (fresh < slabCount) {
        i = fresh++;
      } else {
        return nullptr;
      }
      slabs[i] = Slab{.cls = cls};
#if defined(__SANITIZE_ADDRESS__)
      // Blocks not handed out are poisoned, and what kept blocks point to is reachable: the leak
      // check scans the slab while it is in use.
      ASAN_POISON_MEMORY_REGION(base + (std::size_t{i} << slabShift), slabSize);
      __lsan_register_root_region(base + (std::size_t{i} << slabShift), slabSize);
#endif
      ++used;
      link(i);
    }
    Slab& s = slabs[i];
    char* slab = base + (std::size_t{i} << slabShift);
    const uint32_t size = classSizes[cls];
    char* p;
    if (s.freeHead != none) {
      p = slab + s.freeHead;
#if defined(__SANITIZE_ADDRESS__)
      ASAN_UNPOISON_MEMORY_REGION(p, sizeof(uint32_t));
#endif
      s.freeHead = *reinterpret_cast<uint32_t*>(p);
    } else {
      p = slab + s.bump;
      s.bump += size;
    }
    ++s.live;
    if (s.freeHead == none && s.bump + size > slabSize) unlink(i);
    ++blocks;
    bytes += size;
#if defined(__SANITIZE_ADDRESS__)
    ASAN_UNPOISON_MEMORY_REGION(p, size);
#endif
    return p;
  }

  void freeLocked(char* p) {
    const auto i = static_cast<uint32_t>(static_cast<std::size_t>(p - base) >> slabShift);
    Slab& s = slabs[i];
    char* slab = base + (std::size_t{i} << slabShift);
    const uint32_t size = classSizes[s.cls];
    --blocks;
    bytes -= size;
    if (--s.live == 0) {
      if (s.listed) unlink(i);
      // The slab's pages go back to the system (where a page is no larger than a slab); the next
      // use of the slab finds them zero.
      if (wholePages) (void)::madvise(slab, slabSize, MADV_DONTNEED);
#if defined(__SANITIZE_ADDRESS__)
      ASAN_POISON_MEMORY_REGION(slab, slabSize);
      __lsan_unregister_root_region(slab, slabSize);
#endif
      --used;
      s.next = emptyHead;
      emptyHead = i;
      return;
    }
    *reinterpret_cast<uint32_t*>(p) = s.freeHead;
    s.freeHead = static_cast<uint32_t>(p - slab);
#if defined(__SANITIZE_ADDRESS__)
    ASAN_POISON_MEMORY_REGION(p, size);
#endif
    if (!s.listed) link(i);
  }
};

// Never destroyed: blocks are given back until the process ends. Its storage is static, as new
// may not be called from under new.
Heap& heap() {
  alignas(Heap) static unsigned char storage[sizeof(Heap)];
  static Heap* h = [] {
    auto* made = ::new (storage) Heap;
    // A child forked while another thread held the lock could not take it: a fork waits for it,
    // as it does for the general heap's locks.
    (void)::pthread_atfork([] { heap().mu.lock(); }, [] { heap().mu.unlock(); }, [] { heap().mu.unlock(); });
    return made;
  }();
  return *h;
}

// The heap's range, set once its first block is handed out: every delete asks whether its block is
// a kept one, and answers from this without the heap's lock.
std::atomic<char*> heapBase{nullptr};

}  // namespace

void* Allocate(std::size_t n) noexcept {
  if (n > maxBlock) return nullptr;
  const uint8_t cls = classOf[(n + 15) / 16];
  Heap& h = heap();
  std::lock_guard g(h.mu);
  void* p = h.allocateLocked(cls);
  if (p && !heapBase.load(std::memory_order_relaxed)) heapBase.store(h.base, std::memory_order_release);
  return p;
}

bool Owns(const void* p) noexcept {
  const char* b = heapBase.load(std::memory_order_acquire);
  return b && static_cast<const char*>(p) >= b && static_cast<const char*>(p) < b + reserveBytes;
}

void Free(void* p) noexcept {
  Heap& h = heap();
  std::lock_guard g(h.mu);
  h.freeLocked(static_cast<char*>(p));
}

Figures Measure() noexcept {
  Heap& h = heap();
  std::lock_guard g(h.mu);
  return {.blocks = h.blocks, .bytes = h.bytes, .slabs = h.used, .slabBytes = int64_t{slabSize}};
}

#else  // no kept heap: every block comes from the general heap

void* Allocate(std::size_t) noexcept { return nullptr; }
bool Owns(const void*) noexcept { return false; }
void Free(void*) noexcept {}
Figures Measure() noexcept { return {}; }

#endif

}  // namespace kept_heap

}  // namespace base
