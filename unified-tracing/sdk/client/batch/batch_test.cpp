#include "unified-tracing/sdk/client/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "testsupport/wait.h"

namespace unified_tracing::sdk::client::batch {
namespace {

class countingFlusher : public Flusher {
 public:
  base::Error Flush(const base::Context&) override {
    {
      std::lock_guard l(mu_);
      ++n_;
    }
    cv_.notify_all();
    return base::New("ignored");
  }
  bool WaitFor(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, testsupport::kWaitBound, [&] { return n_ >= n; });
  }
  int Count() {
    std::lock_guard l(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(FlushScheduler, PeriodsLastTheIntervalPlusAtMostTheJitter) {
  Scheduler s(base::Context::Background(),
              {.Interval = std::chrono::seconds(60), .Jitter = std::chrono::seconds(5)});
  for (int i = 0; i < 200; ++i) {
    const base::Duration p = s.NextPeriod();
    EXPECT_GE(p, std::chrono::seconds(60));
    EXPECT_LE(p, std::chrono::seconds(65));
  }
  Scheduler plain(base::Context::Background(),
                  {.Interval = std::chrono::seconds(60), .Jitter = -base::Duration(1)});
  EXPECT_EQ(plain.NextPeriod(), std::chrono::seconds(60));
}

TEST(FlushScheduler, TheLoopFlushesEachPeriodUntilStopped) {
  base::FakeClock clock;
  countingFlusher f;
  Scheduler s(base::Context::Background(),
              {.Interval = std::chrono::seconds(60), .Flusher = &f, .Clock = &clock});
  s.Stop();  // a stopped scheduler returns at once
  s.Start();
  s.Start();  // a second start leaves the one loop
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(f.Count(), 0);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(f.WaitFor(1));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(60));
  ASSERT_TRUE(f.WaitFor(2));
  s.Stop();
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(f.Count(), 2);
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace unified_tracing::sdk::client::batch
