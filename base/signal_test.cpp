#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(30);

TEST(SignalTest, FireWakesEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  std::atomic<int> woke = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (i % 2) {
        s.Wait();
      } else {
        ASSERT_TRUE(s.WaitFor(kBound));
      }
      ++woke;
    });
  }
  Signal copy = s;  // copies share the event
  EXPECT_TRUE(copy == s);
  EXPECT_FALSE(Signal() == s);
  copy.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.Fired());
}

TEST(SignalTest, WaitForTimesOutOnAnOpenSignal) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(1ms));
  EXPECT_FALSE(s.WaitUntil(std::chrono::steady_clock::now()));
  s.Fire();
  EXPECT_TRUE(s.WaitFor(0ms));
}

TEST(SignalTest, CallbacksRunOnceInOrderOnTheFiringThread) {
  Signal s;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::vector<Subscription> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(s.OnFire([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
  }
  EXPECT_EQ(s.PendingCallbacks(), 3u);
  s.Fire();
  s.Fire();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(s.PendingCallbacks(), 0u);
}

TEST(SignalTest, ConcurrentFiresRunEachCallbackExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    Signal s;
    std::atomic<int> runs = 0;
    std::vector<Subscription> subs;
    for (int i = 0; i < 20; ++i) subs.push_back(s.OnFire([&] { ++runs; }));
    std::vector<std::thread> firers;
    for (int i = 0; i < 4; ++i) firers.emplace_back([&] { s.Fire(); });
    // Registrations racing with the fires run either from Fire or at once, never twice.
    for (int i = 0; i < 20; ++i) subs.push_back(s.OnFire([&] { ++runs; }));
    for (auto& t : firers) t.join();
    ASSERT_EQ(runs, 40);
  }
}

TEST(SignalTest, CallbackRegisteredAfterFiringRunsAtOnceOnTheCaller) {
  Signal s;
  s.Fire();
  std::thread::id ran_on;
  Subscription sub = s.OnFire([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(s.PendingCallbacks(), 0u);
  sub.Cancel();  // nothing left to cancel
}

TEST(SignalTest, CancelledOrDroppedSubscriptionsDoNotRun) {
  Signal s;
  int runs = 0;
  Subscription cancelled = s.OnFire([&] { ++runs; });
  {
    Subscription dropped = s.OnFire([&] { ++runs; });
  }
  Subscription kept = s.OnFire([&] { runs += 10; });
  cancelled.Cancel();
  cancelled.Cancel();
  EXPECT_EQ(s.PendingCallbacks(), 1u);
  s.Fire();
  EXPECT_EQ(runs, 10);
}

TEST(SignalTest, MovingASubscriptionMovesTheRegistration) {
  Signal s;
  int a = 0, b = 0;
  Subscription first = s.OnFire([&] { ++a; });
  Subscription moved(std::move(first));
  first.Cancel();  // the moved-from handle no longer owns anything
  Subscription target = s.OnFire([&] { ++b; });
  target = std::move(moved);  // drops b's callback, takes a's
  EXPECT_EQ(s.PendingCallbacks(), 1u);
  s.Fire();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
}

TEST(SignalTest, SubscriptionOutlivingItsSignalIsHarmless) {
  Subscription sub;
  {
    Signal s;
    sub = s.OnFire([] {});
  }
  sub.Cancel();
}

TEST(SignalTest, CallbackMayCancelItsOwnSubscription) {
  Signal s;
  auto sub = std::make_shared<Subscription>();
  bool ran = false;
  *sub = s.OnFire([&] {
    sub->Cancel();
    ran = true;
  });
  s.Fire();
  EXPECT_TRUE(ran);
}

TEST(SignalTest, CallbackMayCancelALaterSubscription) {
  Signal s;
  bool later_ran = false;
  Subscription later;
  Subscription first = s.OnFire([&] { later.Cancel(); });
  later = s.OnFire([&] { later_ran = true; });
  s.Fire();
  EXPECT_FALSE(later_ran);
}

TEST(SignalTest, CallbackMayUseTheSignalItRunsFor) {
  Signal s;
  int inner = 0;
  Subscription sub = s.OnFire([&] {
    s.Fire();                                  // no-op, must not deadlock
    EXPECT_TRUE(s.Fired());                    // must not deadlock
    auto nested = s.OnFire([&] { ++inner; });  // runs at once
  });
  s.Fire();
  EXPECT_EQ(inner, 1);
}

TEST(SignalTest, DroppingACallbackThatHoldsASubscriptionOnTheSameSignal) {
  // The dropped callback's captures cancel another registration of the same signal: the signal
  // must not be locked while they are destroyed.
  Signal s;
  auto inner = std::make_shared<Subscription>(s.OnFire([] {}));
  Subscription outer = s.OnFire([inner] {});
  inner.reset();
  outer.Cancel();
  EXPECT_EQ(s.PendingCallbacks(), 0u);
}

TEST(SignalTest, CallbackMayDestroyTheSignalBeingFired) {
  // The only handle on the signal goes away inside Fire; the remaining callbacks still run.
  auto s = std::make_unique<Signal>();
  int runs = 0;
  Subscription first = s->OnFire([&] {
    s.reset();
    ++runs;
  });
  Subscription second = s->OnFire([&] { ++runs; });
  s->Fire();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(s, nullptr);
}

TEST(SignalTest, CancelFromAnotherThreadWaitsForTheRunningCallback) {
  for (int round = 0; round < 20; ++round) {
    Signal s, entered, release;
    std::atomic<bool> finished = false;
    Subscription sub = s.OnFire([&] {
      entered.Fire();
      release.Wait();
      finished = true;
    });
    std::thread firer([&] { s.Fire(); });
    ASSERT_TRUE(entered.WaitFor(kBound));
    Signal cancelling;
    bool finished_when_cancel_returned = false;
    std::thread canceller([&] {
      cancelling.Fire();
      sub.Cancel();
      finished_when_cancel_returned = finished;
    });
    ASSERT_TRUE(cancelling.WaitFor(kBound));
    release.Fire();
    canceller.join();
    firer.join();
    ASSERT_TRUE(finished_when_cancel_returned);
  }
}

}  // namespace
}  // namespace base
