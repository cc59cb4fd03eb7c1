#include "quillo/core/store/rolloutsync/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace quillo::core::store::rolloutsync::internal {

namespace {

// schedTimers keeps the callbacks armed through armDelay.
struct schedTimers {
  std::vector<std::function<void()>> fns;
  AfterFunc Func() {
    return [this](base::Duration, std::function<void()> fn) { fns.push_back(std::move(fn)); };
  }
};

std::shared_ptr<scheduler> startedScheduler() {
  auto s = std::make_shared<scheduler>();
  s->started = true;
  return s;
}

// takeAll hands out every queued record, ending each pass at once, and names them in order.
std::vector<std::string> takeAll(scheduler& s) {
  std::vector<std::string> order;
  std::lock_guard lk(s.mu);
  while (auto w = s.takeWorkerLocked()) {
    order.push_back(w->sessionID);
    s.finishPassLocked(w, false);
  }
  return order;
}

}  // namespace

TEST(RolloutSyncScheduler, RefusesWakeUpsBeforeStartAndAfterClose) {
  scheduler s;
  auto w = s.wake("a", true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "syncer is not started");
  s.started = true;
  s.closed = true;
  w = s.wake("a", true);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "syncer is closed");
}

TEST(RolloutSyncScheduler, HandsANormalSessionOutAfterAtMostEightHighOnes) {
  auto s = startedScheduler();
  ASSERT_OK(s->wake("normal", false));
  for (int i = 0; i < 10; ++i) ASSERT_OK(s->wake("h" + std::to_string(i), true));
  std::vector<std::string> want = {"h0", "h1", "h2", "h3", "h4", "h5", "h6", "h7", "normal", "h8", "h9"};
  // With no normal pass running, the normal session is the ninth hand-out.
  std::vector<std::string> order;
  {
    std::lock_guard lk(s->mu);
    while (auto w = s->takeWorkerLocked()) order.push_back(w->sessionID);  // passes keep running
  }
  EXPECT_EQ(order, want);
  EXPECT_EQ(s->normalRunning, 1);
}

TEST(RolloutSyncScheduler, RunsOneNormalPassAtATime) {
  auto s = startedScheduler();
  ASSERT_OK(s->wake("n1", false));
  ASSERT_OK(s->wake("n2", false));
  std::lock_guard lk(s->mu);
  auto first = s->takeWorkerLocked();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sessionID, "n1");
  EXPECT_FALSE(s->takeWorkerLocked()) << "a second normal pass while one runs";
  s->finishPassLocked(first, false);
  auto second = s->takeWorkerLocked();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sessionID, "n2");
}

TEST(RolloutSyncScheduler, ANewNormalSessionGoesNextAfterEightHighHandOuts) {
  auto s = startedScheduler();
  for (int i = 0; i < 10; ++i) ASSERT_OK(s->wake("h" + std::to_string(i), true));
  {
    std::lock_guard lk(s->mu);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(s->takeWorkerLocked());
  }
  ASSERT_OK(s->wake("normal", false));
  std::lock_guard lk(s->mu);
  auto next = s->takeWorkerLocked();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->sessionID, "normal");
  EXPECT_EQ(s->highBurst, 0);
}

TEST(RolloutSyncScheduler, ALiveWakeUpMovesAQueuedNormalSessionToTheHighQueue) {
  auto s = startedScheduler();
  ASSERT_OK(s->wake("recovered", false));
  ASSERT_OK(s->wake("live", true));
  ASSERT_OK(s->wake("recovered", true));
  {
    std::lock_guard lk(s->mu);
    EXPECT_TRUE(s->normalQueue.empty());
    ASSERT_EQ(s->highQueue.size(), 2u);
    EXPECT_EQ(s->highQueue.back()->sessionID, "recovered");
  }
  EXPECT_EQ(takeAll(*s), (std::vector<std::string>{"live", "recovered"}));
}

TEST(RolloutSyncScheduler, AWakeUpDuringAPassRunsTheSessionAgainAfterIt) {
  auto s = startedScheduler();
  ASSERT_OK(s->wake("a", true));
  std::unique_lock lk(s->mu);
  auto w = s->takeWorkerLocked();
  lk.unlock();
  ASSERT_OK(s->wake("a", true));
  lk.lock();
  EXPECT_FALSE(w->queued) << "queued while running";
  s->finishPassLocked(w, false);
  EXPECT_TRUE(w->queued);
  auto again = s->takeWorkerLocked();
  ASSERT_EQ(again, w);
  s->finishPassLocked(again, false);
  EXPECT_TRUE(s->workers.empty()) << "a record with nothing pending is discarded";
}

TEST(RolloutSyncScheduler, AHighWakeUpCutsAPacingPauseButNotAFailureBackoff) {
  for (bool failure : {false, true}) {
    SCOPED_TRACE(failure ? "failure backoff" : "pacing pause");
    auto s = startedScheduler();
    schedTimers timers;
    ASSERT_OK(s->wake("a", true));
    syncWorkerPtr w;
    {
      std::lock_guard lk(s->mu);
      w = s->takeWorkerLocked();
    }
    ASSERT_TRUE(s->armDelay("a", std::chrono::milliseconds(500), failure, false, timers.Func()));
    {
      std::lock_guard lk(s->mu);
      s->finishPassLocked(w, false);
      EXPECT_FALSE(w->queued);
      EXPECT_EQ(s->workers.size(), 1u) << "kept for its timer";
    }
    ASSERT_OK(s->wake("a", true));
    {
      std::lock_guard lk(s->mu);
      EXPECT_EQ(w->queued, !failure);
    }
    ASSERT_EQ(timers.fns.size(), 1u);
    if (!failure) {
      // The late callback of the cut pause does nothing: the session is handed out once.
      timers.fns[0]();
      EXPECT_EQ(takeAll(*s), std::vector<std::string>{"a"});
    } else {
      timers.fns[0]();
      std::lock_guard lk(s->mu);
      EXPECT_TRUE(w->queued) << "queued when the backoff ends";
      EXPECT_TRUE(w->more);
    }
  }
}

TEST(RolloutSyncScheduler, ATimerOfADiscardedRecordDoesNothing) {
  auto s = startedScheduler();
  schedTimers timers;
  ASSERT_OK(s->wake("a", true));
  ASSERT_TRUE(s->armDelay("a", std::chrono::seconds(1), true, false, timers.Func()));
  EXPECT_FALSE(s->armDelay("a", std::chrono::seconds(1), true, false, timers.Func()))
      << "one delay at a time";
  {
    std::lock_guard lk(s->mu);
    s->resetLocked();
  }
  ASSERT_OK(s->wake("a", true));  // a new record for the same session
  timers.fns[0]();
  std::lock_guard lk(s->mu);
  EXPECT_FALSE(s->workers.at("a")->more);
}

TEST(RolloutSyncScheduler, ATimerFiringAfterTheSchedulerIsGoneDoesNothing) {
  auto s = startedScheduler();
  schedTimers timers;
  ASSERT_OK(s->wake("a", true));
  ASSERT_TRUE(s->armDelay("a", std::chrono::seconds(1), false, true, timers.Func()));
  s.reset();
  timers.fns[0]();  // must not touch freed state (the sanitizer build checks)
}

}  // namespace quillo::core::store::rolloutsync::internal
