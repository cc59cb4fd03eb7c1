#include "nex/fulllink/pkg/syncer/syncer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <latch>

#include "base/fmt.h"
#include "nex/fulllink/internal/metrics/metrics.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace nex::fulllink::pkg::syncer {
namespace {

// captureWriter records what reaches it; it can hold the drain task inside Write until released.
class captureWriter : public types::WriteSyncer, public base::Closer {
 public:
  std::pair<size_t, base::Error> Write(std::string_view line) override {
    if (block_) {
      entered_.set_value();
      block_ = false;
      release_.wait();
    }
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    arrived_.notify_all();
    if (writeErr_) return {0, writeErr_};
    return {line.size(), {}};
  }
  base::Error Sync() override { return syncErr_; }
  base::Error Close() override {
    closed_ = true;
    return closeErr_;
  }
  // blockNextWrite makes the next Write wait; the returned future is ready once it waits.
  std::shared_future<void> blockNextWrite() {
    block_ = true;
    return entered_.get_future().share();
  }
  void release() { releaser_.set_value(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // waitForLine is true once `line` has reached the writer, false when the wait bound passes first.
  bool waitForLine(const std::string& line) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, testsupport::kWaitBound,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

  base::Error syncErr_, closeErr_, writeErr_;
  bool closed_ = false;

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
  std::atomic<bool> block_{false};
  std::promise<void> entered_;
  std::promise<void> releaser_;
  std::shared_future<void> release_ = releaser_.get_future().share();
};

TEST(AsyncWriteSyncerTest, FullRingDropsWithoutBlockingAndCountsTheDrop) {
  auto sink = std::make_shared<captureWriter>();
  int dropped = 0;
  auto w = NewAsyncWriteSyncer(sink, {WithDropCallback([&] { ++dropped; })});
  ASSERT_EQ(w->Capacity(), 4096u);
  auto entered = sink->blockNextWrite();
  ASSERT_EQ(w->Write("line 0\n").first, 7u);
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  internal::metrics::TakeIntervalStats();
  const uint64_t before = internal::metrics::AsyncBufferDroppedTotal().Value({});
  for (int i = 1; i < 4096; ++i) ASSERT_FALSE(w->Write(base::Sprintf("line %d\n", i)).second);
  auto [n, err] = w->Write("lost\n");  // the ring is full: success, and the line is gone
  EXPECT_EQ(n, 5u);
  EXPECT_OK(err);
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(internal::metrics::AsyncBufferDroppedTotal().Value({}), before + 1);
  EXPECT_EQ(internal::metrics::TakeIntervalStats().AsyncDrop, 1u);

  sink->release();
  ASSERT_TRUE(w->Flush());
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 4096u);
  EXPECT_EQ(lines.front(), "line 0\n");
  EXPECT_EQ(lines.back(), "line 4095\n");
  EXPECT_OK(w->Close());
}

TEST(AsyncWriteSyncerTest, LongLineIsCutButKeepsItsLineFeed) {
  auto sink = std::make_shared<captureWriter>();
  auto w = NewAsyncWriteSyncer(sink);
  const std::string longLine = std::string(19999, 'a') + "\n";
  EXPECT_EQ(w->Write(longLine).first, 20000u);
  EXPECT_EQ(w->Write("next\n").first, 5u);
  const std::string noFeed(20000, 'b');
  EXPECT_EQ(w->Write(noFeed).first, 20000u);
  ASSERT_TRUE(w->Flush());
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(16383, 'a') + "\n");
  EXPECT_EQ(lines[1], "next\n");
  EXPECT_EQ(lines[2], std::string(16384, 'b'));
  EXPECT_OK(w->Close());
}

TEST(AsyncWriteSyncerTest, CloseDrainsThenRefusesWrites) {
  auto sink = std::make_shared<captureWriter>();
  auto w = NewAsyncWriteSyncer(sink, {WithCapacity(8)});
  for (int i = 0; i < 5; ++i) w->Write(base::Sprintf("%d\n", i));
  EXPECT_OK(w->Close());
  EXPECT_EQ(sink->lines().size(), 5u);
  EXPECT_TRUE(sink->closed_);
  auto [n, err] = w->Write("late\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "async logger closed");
  EXPECT_FALSE(w->Close());  // a second Close succeeds at once
}

TEST(AsyncWriteSyncerTest, SyncAndCloseErrors) {
  struct Case {
    base::Error syncErr, closeErr;
    std::string want;
  } cases[] = {
      {base::Errno(EINVAL), {}, "<nil>"},
      {base::Errno(ENOTTY), {}, "<nil>"},
      {base::New("disk gone"), {}, "error syncing delegate: disk gone"},
      {{}, base::New("busy"), "error closing delegate on close: busy"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<captureWriter>();
    sink->syncErr_ = c.syncErr;
    sink->closeErr_ = c.closeErr;
    auto w = NewAsyncWriteSyncer(sink);
    EXPECT_EQ(w->Sync().Text(), c.closeErr ? "<nil>" : c.want);
    EXPECT_EQ(w->Close().Text(), c.want);
  }
}

TEST(AsyncWriteSyncerTest, DelegateWriteErrorLosesOnlyThatLine) {
  auto sink = std::make_shared<captureWriter>();
  sink->writeErr_ = base::New("broken pipe");
  auto w = NewAsyncWriteSyncer(sink);
  EXPECT_OK(w->Write("a\n").second);
  EXPECT_OK(w->Write("b\n").second);
  ASSERT_TRUE(w->Flush());
  EXPECT_EQ(sink->lines().size(), 2u);
  EXPECT_OK(w->Close());
}

TEST(AsyncWriteSyncerTest, SyncOfAPipeSucceeds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto w = NewAsyncWriteSyncer(std::make_shared<FdWriteSyncer>(fds[1]));
  w->Write("x\n");
  ASSERT_TRUE(w->Flush());
  EXPECT_OK(w->Sync());
  char buf[4] = {};
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 2);
  EXPECT_OK(w->Close());
  ::close(fds[0]);
  ::close(fds[1]);
}

// Producers race through the ring, in one block of entries and across several that are made as
// lines first land in them: each line arrives once, each producer's lines in the order written.
TEST(AsyncWriteSyncerTest, ManyProducersEachLineOnceInOrder) {
  for (size_t capacity : {64, 512}) {
    SCOPED_TRACE(capacity);
    auto sink = std::make_shared<captureWriter>();
    auto w = NewAsyncWriteSyncer(sink, {WithOnBufferFull(WaitOnBufferFull), WithCapacity(capacity)});
    constexpr int kThreads = 8, kLines = 500;
    {
      std::latch start(kThreads);
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          for (int i = 0; i < kLines; ++i) w->Write(base::Sprintf("%d-%d\n", t, i));
        });
      }
    }
    ASSERT_TRUE(w->Flush());
    auto lines = sink->lines();
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d-%d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_EQ(i, next[t]++) << line;
    }
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    EXPECT_OK(w->Close());
  }
}

// The drain task sleeps until a line comes: each line written to an idle writer, with no flush and
// no later line behind it, must still reach the delegate. A wake-up lost between a writer and the
// drain task going to sleep leaves a line waiting for the bound and fails here.
TEST(AsyncWriteSyncerTest, EachLineReachesTheDelegateWithNothingWrittenAfterIt) {
  auto sink = std::make_shared<captureWriter>();
  auto w = NewAsyncWriteSyncer(sink, {WithOnBufferFull(WaitOnBufferFull), WithCapacity(8)});
  constexpr int kThreads = 4, kLines = 300;
  std::atomic<int> lost{0};
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kLines && lost.load() == 0; ++i) {
          const std::string line = base::Sprintf("%d-%d\n", t, i);
          w->Write(line);
          if (!sink->waitForLine(line)) ++lost;
        }
      });
    }
  }
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(sink->lines().size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_OK(w->Close());
}

TEST(SanitizeWriteSyncerTest, MasksUnlessMarkedSafe) {
  auto sink = std::make_shared<captureWriter>();
  SanitizeWriteSyncer s(sink, sanitizer::Default());
  const std::string safe = R"({"msg":"call 13812345678","_safe_":"*"})"
                           "\n";
  EXPECT_EQ(s.Write(safe).first, safe.size());
  const std::string plain = R"({"msg":"call 13812345678"})"
                            "\n";
  EXPECT_EQ(s.Write(plain).first, plain.size());
  auto lines = sink->lines();
  EXPECT_EQ(lines[0], safe);
  EXPECT_EQ(lines[1], R"({"msg":"call 138****5678"})"
                      "\n");

  sink->writeErr_ = base::New("closed");
  auto [n, err] = s.Write("x\n");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err.Text(), "closed");
}

}  // namespace
}  // namespace nex::fulllink::pkg::syncer
