#include "base/kept_heap.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using kept_heap::Owns;

// The test binary links the program's new and delete (kept_heap_new.cpp), as quillo does.
TEST(KeptHeapTest, AScopeMakesThisThreadsNewTakeFromTheKeptHeap) {
  auto outside = std::make_unique<int>(1);
  EXPECT_FALSE(Owns(outside.get()));

  std::unique_ptr<int> kept, transient, large, afterTransient, otherThread;
  std::unique_ptr<std::string> text;
  struct alignas(64) wide {
    char bytes[64];
  };
  std::unique_ptr<wide> aligned;
  {
    KeptScope scope;
    kept = std::make_unique<int>(2);
    text = std::make_unique<std::string>(300, 'x');
    large = std::unique_ptr<int>(new int[kept_heap::maxBlock / sizeof(int) + 1]);
    aligned = std::make_unique<wide>();
    {
      TransientScope off;
      transient = std::make_unique<int>(3);
      {
        KeptScope again;
        afterTransient = std::make_unique<int>(4);
      }
    }
    std::thread([&] { otherThread = std::make_unique<int>(5); }).join();
  }
  auto after = std::make_unique<int>(6);

  EXPECT_TRUE(Owns(kept.get()));
  EXPECT_TRUE(Owns(text.get()));
  EXPECT_TRUE(Owns(text->data())) << "what a kept object allocates in the scope is kept too";
  EXPECT_FALSE(Owns(large.get())) << "a block larger than the heap keeps comes from the general heap";
  EXPECT_FALSE(Owns(aligned.get())) << "an over-aligned block comes from the general heap";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.get()) % 64, 0u);
  EXPECT_FALSE(Owns(transient.get()));
  EXPECT_TRUE(Owns(afterTransient.get()));
  EXPECT_FALSE(Owns(otherThread.get())) << "a scope covers only the thread it was made on";
  EXPECT_FALSE(Owns(after.get()));
  EXPECT_EQ(*text, std::string(300, 'x'));
  int* arr = large.release();
  delete[] arr;
}

TEST(KeptHeapTest, BlocksOfEverySizeAreAlignedAndApart) {
  struct Case {
    size_t size;
    bool kept;
  };
  const Case cases[] = {{0, true},    {1, true},    {16, true},   {17, true},
                        {1000, true}, {4096, true}, {4097, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    void* a = kept_heap::Allocate(c.size);
    void* b = kept_heap::Allocate(c.size);
    if (!c.kept) {
      EXPECT_EQ(a, nullptr);
      EXPECT_EQ(b, nullptr);
      continue;
    }
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Owns(a) && Owns(b));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    const auto distance = static_cast<size_t>(std::abs(static_cast<char*>(a) - static_cast<char*>(b)));
    EXPECT_GE(distance, c.size);
    std::memset(a, 0xa5, c.size);
    std::memset(b, 0x5a, c.size);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(static_cast<unsigned char*>(a)[i], 0xa5);
    kept_heap::Free(a);
    kept_heap::Free(b);
  }
}

// Threads allocate, fill, check and free blocks of random sizes, and free one another's: a block
// handed out twice, or one that overlaps another, shows as a pattern overwritten.
TEST(KeptHeapTest, ThreadsAllocatingAndFreeingAtOnceNeverShareABlock) {
  constexpr int threads = 8, rounds = 4000;
  struct block {
    unsigned char* p = nullptr;
    size_t n = 0;
    unsigned char mark = 0;
  };
  std::mutex handedMu;
  std::vector<block> handed;  // blocks one thread leaves for another to free
  std::atomic<int> bad{0};
  auto check = [&](const block& b) {
    for (size_t i = 0; i < b.n; ++i)
      if (b.p[i] != b.mark) {
        bad.fetch_add(1);
        return;
      }
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      std::vector<block> mine;
      for (int r = 0; r < rounds; ++r) {
        const size_t n = 1 + rng() % 600;
        auto* p = static_cast<unsigned char*>(kept_heap::Allocate(n));
        if (!p) {
          bad.fetch_add(1);
          continue;
        }
        const block b{p, n, static_cast<unsigned char>(t * 31 + r)};
        std::memset(b.p, b.mark, b.n);
        mine.push_back(b);
        if (mine.size() > 64 || rng() % 3 == 0) {
          const size_t k = rng() % mine.size();
          check(mine[k]);
          if (rng() % 2) {
            std::lock_guard g(handedMu);
            handed.push_back(mine[k]);
          } else {
            kept_heap::Free(mine[k].p);
          }
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(k));
        }
        if (r % 16 == 0) {
          std::vector<block> theirs;
          {
            std::lock_guard g(handedMu);
            theirs.swap(handed);
          }
          for (const auto& h : theirs) {
            check(h);
            kept_heap::Free(h.p);
          }
        }
      }
      for (const auto& b : mine) {
        check(b);
        kept_heap::Free(b.p);
      }
    });
  }
  for (auto& t : ts) t.join();
  for (const auto& h : handed) {
    check(h);
    kept_heap::Free(h.p);
  }
  EXPECT_EQ(bad.load(), 0);
}

// A slab whose last block is given back returns its pages to the system.
TEST(KeptHeapTest, AnEmptiedSlabIsGivenBack) {
  const auto before = kept_heap::Measure();
  std::vector<void*> blocks;
  for (int i = 0; i < 64; ++i) {
    void* p = kept_heap::Allocate(kept_heap::maxBlock);
    ASSERT_NE(p, nullptr);
    std::memset(p, 1, kept_heap::maxBlock);
    blocks.push_back(p);
  }
  const auto full = kept_heap::Measure();
  EXPECT_EQ(full.blocks - before.blocks, 64);
  EXPECT_GE(full.slabs - before.slabs, 64 * int64_t{kept_heap::maxBlock} / full.slabBytes);

  const long page = ::sysconf(_SC_PAGESIZE);
  auto* first = static_cast<char*>(blocks.front());
  auto resident = [&](char* p) {
    unsigned char v = 0;
    auto* at = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(page - 1));
    EXPECT_EQ(::mincore(at, static_cast<size_t>(page), &v), 0);
    return (v & 1) != 0;
  };
  EXPECT_TRUE(resident(first));
  for (void* p : blocks) kept_heap::Free(p);
  const auto after = kept_heap::Measure();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_LE(after.slabs, before.slabs);
  if (page <= full.slabBytes) {
    EXPECT_FALSE(resident(first)) << "the pages of an emptied slab are given back";
  }
}

// A child forked while other threads use the kept heap can still allocate from it.
TEST(KeptHeapTest, AChildForkedWhileOthersAllocateCanAllocate) {
  struct allocators {
    std::atomic<bool> stop{false};
    std::vector<std::thread> ts;
    ~allocators() {
      stop = true;
      for (auto& t : ts) t.join();
    }
  } busy;
  for (int t = 0; t < 4; ++t) {
    busy.ts.emplace_back([&busy] {
      while (!busy.stop.load()) {
        KeptScope scope;
        auto v = std::make_unique<std::string>(100, 'k');
        (void)v;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      void* p = kept_heap::Allocate(64);
      ::_exit(p && Owns(p) ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    // The child's end is waited for on its process descriptor, for 5 s at most.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    pollfd ended{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = fd >= 0 ? ::poll(&ended, 1, 5000) : -1;
    if (fd >= 0) ::close(fd);
    if (ready != 1) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(ready, 1) << "the child forked at round " << i << " did not end within 5 s";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << i;
  }
}

#if defined(__SANITIZE_ADDRESS__)
TEST(KeptHeapDeathTest, AKeptBlockUsedAfterItsDeleteIsCaught) {
  EXPECT_DEATH(
      {
        int* p;
        {
          KeptScope scope;
          p = new int(7);
          delete new int(8);  // the slab keeps a block beside p, so p's delete does not empty it
        }
        KeptScope scope;
        auto* keep = new int(9);
        delete p;
        volatile int v = *p;
        (void)v;
        delete keep;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace base
