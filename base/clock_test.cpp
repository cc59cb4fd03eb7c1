#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(RealClockTest, TimersRunInDueOrderOnOneTask) {
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  Signal all;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard g(mu);
      order.push_back(n);
      threads.push_back(std::this_thread::get_id());
      if (order.size() == 3) all.Fire();
    };
  };
  const Clock& clock = RealClock();
  Timer t3 = clock.AfterFunc(150ms, record(3));
  Timer t1 = clock.AfterFunc(50ms, record(1));
  Timer t2 = clock.AfterFunc(100ms, record(2));
  ASSERT_TRUE(all.WaitFor(testsupport::kWaitBound));
  std::lock_guard g(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_FALSE(t1.Stop()) << "a timer that ran cannot be stopped";
}

TEST(RealClockTest, StoppedTimerDoesNotRun) {
  const Clock& clock = RealClock();
  std::atomic<bool> stopped_ran = false;
  Timer stopped = clock.AfterFunc(100ms, [&] { stopped_ran = true; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  // Timers run in due order on one task: once a later one ran, the stopped one had its turn.
  Signal later;
  Timer t = clock.AfterFunc(100ms, [later] { later.Fire(); });
  ASSERT_TRUE(later.WaitFor(testsupport::kWaitBound));
  EXPECT_FALSE(stopped_ran);
  EXPECT_FALSE(Timer().Stop());
}

TEST(RealClockTest, ManyStoppedTimersReleaseTheirCallbacks) {
  const Clock& clock = RealClock();
  auto payload = std::make_shared<int>(0);
  for (int i = 0; i < 1000; ++i) {
    Timer t = clock.AfterFunc(1h, [payload] {});
    ASSERT_TRUE(t.Stop());
  }
  EXPECT_EQ(payload.use_count(), 1);
}

// Timers set and then stopped together, as a burst's requests' timeouts are, leave the queue
// when they are stopped, not when they would have been due; those still pending run as they were.
TEST(RealClockTest, TimersStoppedAfterABurstLeaveTheQueue) {
  const Clock& clock = RealClock();
  const size_t before = internal::QueuedRealTimers();
  std::vector<Timer> burst;
  for (int i = 0; i < 2000; ++i) burst.push_back(clock.AfterFunc(1h, [] {}));
  Signal due;
  Timer kept = clock.AfterFunc(200ms, [due] { due.Fire(); });
  EXPECT_GE(internal::QueuedRealTimers(), before + 2001);
  for (auto& t : burst) ASSERT_TRUE(t.Stop());
  EXPECT_LT(internal::QueuedRealTimers(), before + 64) << "the stopped timers stay queued";
  EXPECT_TRUE(due.WaitFor(testsupport::kWaitBound)) << "a pending timer was dropped with the stopped ones";
}

// Fewer stopped timers than would compact the queue stay in it, with their states, until they are
// dropped at once (as free memory is given back after a burst); the pending ones stay and run.
TEST(RealClockTest, StoppedTimersCanBeDroppedAtOnce) {
  const Clock& clock = RealClock();
  const size_t before = internal::QueuedRealTimers();
  std::vector<Timer> pending, stopped;
  for (int i = 0; i < 300; ++i) pending.push_back(clock.AfterFunc(1h, [] {}));
  for (int i = 0; i < 100; ++i) stopped.push_back(clock.AfterFunc(1h, [] {}));
  for (auto& t : stopped) ASSERT_TRUE(t.Stop());
  EXPECT_GE(internal::QueuedRealTimers(), before + 400) << "a quarter stopped: not compacted yet";
  Signal due;
  Timer soon = clock.AfterFunc(200ms, [due] { due.Fire(); });
  internal::DropStoppedRealTimers();
  EXPECT_LT(internal::QueuedRealTimers(), before + 302);
  EXPECT_GE(internal::QueuedRealTimers(), 301u);
  EXPECT_TRUE(due.WaitFor(testsupport::kWaitBound)) << "a pending timer was dropped with the stopped ones";
  for (auto& t : pending) ASSERT_TRUE(t.Stop()) << "a pending timer ran or was lost";
}

TEST(RealClockTest, NowIsTheSystemTime) {
  const auto before = std::chrono::system_clock::now();
  const Time now = RealClock().Now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::chrono::system_clock::now());
}

class FakeClockTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  const Time start_ = clock_.Now();
};

TEST_F(FakeClockTest, StandsStillUntilMoved) {
  EXPECT_EQ(clock_.Now(), clock_.Now());
  clock_.Advance(90s);
  EXPECT_EQ(clock_.Now(), start_ + 90s);
  clock_.Set(start_ + 1h);
  EXPECT_EQ(clock_.Now(), start_ + 1h);
  clock_.Set(start_);
  EXPECT_EQ(clock_.Now(), start_) << "Set may move back";
  EXPECT_EQ(FakeClock(FromUnixMilli(1000)).Now(), FromUnixMilli(1000));
}

TEST_F(FakeClockTest, DueTimersRunInTimeOrderAtTheirTime) {
  std::vector<std::pair<int, Duration>> ran;
  auto record = [&](int n) { return [&, n] { ran.emplace_back(n, clock_.Now() - start_); }; };
  Timer c = clock_.AfterFunc(3s, record(3));
  Timer a = clock_.AfterFunc(1s, record(1));
  Timer b = clock_.AfterFunc(2s, record(2));
  Timer b2 = clock_.AfterFunc(2s, record(22));  // same time: in scheduling order
  Timer late = clock_.AfterFunc(10s, record(10));
  EXPECT_EQ(clock_.Waiters(), 5u);

  clock_.Advance(3s);
  using P = std::pair<int, Duration>;
  EXPECT_EQ(ran, (std::vector<P>{{1, 1s}, {2, 2s}, {22, 2s}, {3, 3s}}));
  EXPECT_EQ(clock_.Now(), start_ + 3s);
  EXPECT_EQ(clock_.Waiters(), 1u);
  clock_.Set(start_ + 10s);
  EXPECT_EQ(ran.back(), (P{10, 10s}));
  EXPECT_EQ(clock_.Waiters(), 0u);
}

TEST_F(FakeClockTest, TimerScheduledByACallbackRunsInTheSameAdvance) {
  std::vector<Duration> ran;
  Timer inner;
  Timer outer = clock_.AfterFunc(1s, [&] {
    ran.push_back(clock_.Now() - start_);
    // The clock is not locked while callbacks run.
    inner = clock_.AfterFunc(1s, [&] { ran.push_back(clock_.Now() - start_); });
  });
  clock_.Advance(5s);
  EXPECT_EQ(ran, (std::vector<Duration>{1s, 2s}));
  EXPECT_EQ(clock_.Now(), start_ + 5s);
}

TEST_F(FakeClockTest, StopAndZeroDelay) {
  int ran = 0;
  Timer stopped = clock_.AfterFunc(1s, [&] { ran += 100; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_EQ(clock_.Waiters(), 0u);
  Timer now = clock_.AfterFunc(0s, [&] { ++ran; });
  Timer past = clock_.AfterFunc(-5s, [&] { ++ran; });
  EXPECT_EQ(ran, 0) << "never inside AfterFunc";
  clock_.Advance(0s);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(clock_.Now(), start_);
  clock_.Advance(2s);
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(now.Stop());
}

TEST_F(FakeClockTest, BlockUntilWaitersSeesTimersOfAnotherThread) {
  EXPECT_FALSE(clock_.BlockUntilWaiters(1, 1ms));
  Error slept = New("not yet");
  std::thread sleeper([&] { slept = clock_.Sleep(Context::Background(), 10s); });
  ASSERT_TRUE(clock_.BlockUntilWaiters(1, testsupport::kWaitBound));
  clock_.Advance(10s);
  sleeper.join();
  EXPECT_OK(slept);
}

TEST_F(FakeClockTest, BlockUntilWaitersAtMostSeesTimersStoppedOrFiredByAnotherThread) {
  Timer stopped = clock_.AfterFunc(1s, [] {});
  Timer fired = clock_.AfterFunc(2s, [] {});
  EXPECT_FALSE(clock_.BlockUntilWaitersAtMost(1, 1ms));
  std::thread stopper([&] { stopped.Stop(); });
  EXPECT_TRUE(clock_.BlockUntilWaitersAtMost(1, testsupport::kWaitBound));
  stopper.join();
  std::thread mover([&] { clock_.Advance(2s); });
  EXPECT_TRUE(clock_.BlockUntilWaitersAtMost(0, testsupport::kWaitBound));
  mover.join();
  EXPECT_FALSE(fired.Stop());
}

TEST_F(FakeClockTest, DestroyedClockReleasesPendingCallbacks) {
  auto payload = std::make_shared<int>(0);
  Timer t;
  {
    FakeClock clock;
    t = clock.AfterFunc(1s, [payload] {});
  }
  EXPECT_EQ(payload.use_count(), 1);
  EXPECT_FALSE(t.Stop());
}

TEST(ClockSleepTest, EndsWhenTheContextEnds) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error slept;
  std::thread sleeper([&, &ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1, testsupport::kWaitBound));
  cancel();
  sleeper.join();
  EXPECT_EQ(slept, Canceled);
  EXPECT_EQ(clock.Waiters(), 0u) << "the sleep's timer is stopped";
}

TEST(ClockSleepTest, EndedContextAndZeroDuration) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_OK(clock.Sleep(ctx, 0s));
  EXPECT_OK(clock.Sleep(ctx, -1s));
  cancel();
  EXPECT_EQ(clock.Sleep(ctx, 1s), Canceled);
  EXPECT_EQ(clock.Sleep(ctx, 0s), Canceled);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(ClockSleepTest, RealClockSleeps) {
  const auto before = std::chrono::steady_clock::now();
  EXPECT_OK(RealClock().Sleep(Context::Background(), 2ms));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

TEST(UnixMilliTest, ConvertsBothWays) {
  struct Case {
    Time t;
    int64_t ms;
  };
  const Case cases[] = {
      {Time{}, 0},
      {Time{} + 1500ms, 1500},
      {Time{} + 1999999ns, 1},  // truncates within the millisecond
      {Time{} - 1ns, -1},       // before the epoch it rounds down, as Go does
      {Time{} - 1000ms, -1000},
      {Time{} + 1700000000123ms, 1700000000123},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnixMilli(c.t), c.ms) << c.t.time_since_epoch().count();
  }
  for (int64_t ms : {int64_t{0}, int64_t{-1}, int64_t{1700000000123}}) {
    EXPECT_EQ(UnixMilli(FromUnixMilli(ms)), ms);
  }
  EXPECT_EQ(FromUnixMilli(1500), Time{} + 1500ms);
}

}  // namespace
}  // namespace base
