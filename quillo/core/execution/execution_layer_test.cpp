#include "quillo/core/execution/execution_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include "testsupport/gate.h"
#include "testsupport/ok.h"

namespace quillo::core::execution {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
using ::testsupport::Gate;

// Log records the order in which tasks ran.
class Log {
 public:
  void Add(int v) {
    std::lock_guard g(mu_);
    v_.push_back(v);
  }
  std::vector<int> Get() {
    std::lock_guard g(mu_);
    return v_;
  }

 private:
  std::mutex mu_;
  std::vector<int> v_;
};

TEST(ExecutionLayerTest, TasksOfOneScopeRunInEnqueueOrderAndScopesOverlap) {
  ExecutionLayer layer;
  Log log;
  Gate firstStarted, release, otherScopeRan;
  ASSERT_TRUE(layer.Enqueue("session", "a", [&] {
    firstStarted.Open();
    release.Wait();
    log.Add(1);
  }));
  ASSERT_TRUE(layer.Enqueue("session", "a", [&] { log.Add(2); }));
  ASSERT_TRUE(layer.Enqueue("session", "a", [&] { log.Add(3); }));
  // Another scope runs while the first one is held.
  ASSERT_TRUE(layer.Enqueue("session", "b", [&] { otherScopeRan.Open(); }));
  ASSERT_TRUE(firstStarted.Wait());
  ASSERT_TRUE(otherScopeRan.Wait());
  EXPECT_TRUE(log.Get().empty());
  release.Open();
  layer.Shutdown();
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 3}));
}

TEST(ExecutionLayerTest, IdleScopeIsRetiredAndRestartedByLaterWork) {
  // One pool thread, so work handed in while the scope's last task runs starts only after it.
  ExecutionLayer layer(1);
  Gate hold, ran1, after, ran2;
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    hold.Wait();
    ran1.Open();
  }));
  EXPECT_TRUE(layer.ScopeActive("session", "s"));
  ASSERT_TRUE(layer.Go([&] { after.Open(); }));
  hold.Open();
  ASSERT_TRUE(ran1.Wait());
  // The worker retires the scope right after its last task, before it takes other work.
  ASSERT_TRUE(after.Wait());
  EXPECT_FALSE(layer.ScopeActive("session", "s"));
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] { ran2.Open(); }));
  EXPECT_TRUE(ran2.Wait());
  layer.Shutdown();
}

TEST(ExecutionLayerTest, GoStartsWhileScopesAreBusy) {
  ExecutionLayer layer;
  Gate release, ran;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(layer.Enqueue("session", std::to_string(i), [&] { release.Wait(); }));
  }
  ASSERT_TRUE(layer.Enqueue("config", "global", [&] { release.Wait(); }));
  ASSERT_TRUE(layer.Go([&] { ran.Open(); }));
  EXPECT_TRUE(ran.Wait());
  release.Open();
  layer.Shutdown();
}

TEST(ExecutionLayerTest, PoolBoundsConcurrencyAndStillRunsEverything) {
  ExecutionLayer layer(2);
  std::atomic<int> current{0}, peak{0}, done{0};
  Gate bothBusy, release;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(layer.Go([&] {
      int now = ++current;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      if (now == 2) bothBusy.Open();
      release.Wait();
      --current;
      ++done;
    }));
  }
  ASSERT_TRUE(bothBusy.Wait());
  release.Open();
  layer.Shutdown();
  EXPECT_EQ(done.load(), 50);
  EXPECT_EQ(peak.load(), 2);
}

TEST(ExecutionLayerTest, DrainQueuedWithoutEarlierWorkReturnsAtOnce) {
  ExecutionLayer layer;
  EXPECT_OK(layer.DrainQueued(base::Context::Background()));
}

TEST(ExecutionLayerTest, DrainQueuedWaitsOnlyForWorkAcceptedBeforeIt) {
  ExecutionLayer layer;
  Gate runningStarted, releaseRunning, releaseLater;
  Log log;
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    runningStarted.Open();
    releaseRunning.Wait();
    log.Add(1);
  }));
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] { log.Add(2); }));  // queued behind, before the barrier
  ASSERT_TRUE(runningStarted.Wait());

  std::promise<base::Error> drained;
  auto drainedF = drained.get_future();
  std::thread drainer([&] { drained.set_value(layer.DrainQueued(base::Context::Background())); });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    EXPECT_TRUE(layer.WaitBarrierActive(ctx));
    cancel();
  }
  ASSERT_TRUE(layer.BarrierActive());
  // A second barrier is refused while one is in force.
  base::Error second = layer.DrainQueued(base::Context::Background());
  ASSERT_TRUE(base::Is(second, ErrBarrierActive));
  EXPECT_EQ(second.Text(), "account transition requires closed persistence admission");

  // Work accepted after the barrier, in the same session, is not waited for.
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    releaseLater.Wait();
    log.Add(3);
  }));
  EXPECT_EQ(drainedF.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  releaseRunning.Open();
  ASSERT_EQ(drainedF.wait_for(kBound), std::future_status::ready);
  EXPECT_OK(drainedF.get());
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2}));
  releaseLater.Open();
  drainer.join();
  layer.Shutdown();
  EXPECT_EQ(log.Get(), (std::vector<int>{1, 2, 3}));
}

TEST(ExecutionLayerTest, ARetiredQueueServesTheNextScopeAsThatScope) {
  // Queues are reused once their scope is idle: an account queue reused by a session must count
  // for the barrier, and a session queue reused by the account must not. With one pool thread,
  // unscoped work accepted after a scope's last task runs once that scope is retired.
  ExecutionLayer layer(1);
  Gate accountRetired;
  ASSERT_TRUE(layer.Enqueue("account", "global", [] {}));
  ASSERT_TRUE(layer.Go([&] { accountRetired.Open(); }));
  ASSERT_TRUE(accountRetired.Wait());

  // The session's second task waits in the queue when the barrier is set: the barrier counts it.
  Gate sessionStarted, releaseSession, secondStarted, releaseSecond;
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    sessionStarted.Open();
    releaseSession.Wait();
  }));
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    secondStarted.Open();
    releaseSecond.Wait();
  }));
  ASSERT_TRUE(sessionStarted.Wait());
  EXPECT_FALSE(layer.AccountBusy());
  auto drained = std::async(std::launch::async, [&] { return layer.DrainQueued(base::Context::Background()); });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kBound);
    EXPECT_TRUE(layer.WaitBarrierActive(ctx));
    cancel();
  }
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  releaseSession.Open();
  ASSERT_TRUE(secondStarted.Wait());
  // A barrier that missed the queued task would be free by now.
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  releaseSecond.Open();
  ASSERT_EQ(drained.wait_for(kBound), std::future_status::ready);
  EXPECT_OK(drained.get());  // and, its work finished, the session's queue is retired

  // Now a session queue is free for the account: queued account work is not waited for.
  Gate accountStarted, releaseAccount;
  ASSERT_TRUE(layer.Enqueue("account", "global", [&] {
    accountStarted.Open();
    releaseAccount.Wait();
  }));
  ASSERT_TRUE(layer.Enqueue("account", "global", [] {}));
  ASSERT_TRUE(accountStarted.Wait());
  EXPECT_TRUE(layer.AccountBusy());
  EXPECT_FALSE(layer.ScopeActive("session", "s"));
  auto accountDrain = std::async(std::launch::async, [&] { return layer.DrainQueued(base::Context::Background()); });
  ASSERT_EQ(accountDrain.wait_for(kBound), std::future_status::ready);
  EXPECT_OK(accountDrain.get());
  releaseAccount.Open();
  layer.Shutdown();
  EXPECT_FALSE(layer.AccountBusy());
}

TEST(ExecutionLayerTest, ManySessionsKeepTheirOwnOrderWhileTheirQueuesComeAndGo) {
  ExecutionLayer layer(4);
  constexpr int kSessions = 50, kPerSession = 40;
  std::vector<Log> logs(kSessions);
  for (int i = 0; i < kPerSession; ++i) {
    for (int s = 0; s < kSessions; ++s) {
      ASSERT_TRUE(layer.Enqueue("session", "s" + std::to_string(s), [&logs, s, i] { logs[s].Add(i); }));
    }
  }
  layer.Shutdown();
  std::vector<int> want(kPerSession);
  for (int i = 0; i < kPerSession; ++i) want[i] = i;
  for (int s = 0; s < kSessions; ++s) EXPECT_EQ(logs[s].Get(), want) << "session " << s;
}

TEST(ExecutionLayerTest, DrainQueuedIgnoresAccountWork) {
  ExecutionLayer layer;
  Gate release, started;
  ASSERT_TRUE(layer.Enqueue("account", "global", [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  EXPECT_OK(layer.DrainQueued(base::Context::Background()));
  release.Open();
  layer.Shutdown();
}

TEST(ExecutionLayerTest, DrainQueuedFromInsideTheAccountScopeWaitsForOtherScopes) {
  // The account transition runs in the account scope: its barrier must not wait for itself.
  ExecutionLayer layer;
  Gate sessionStarted, releaseSession, drained;
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    sessionStarted.Open();
    releaseSession.Wait();
  }));
  ASSERT_TRUE(sessionStarted.Wait());
  ASSERT_TRUE(layer.Enqueue("account", "global", [&] {
    if (!layer.DrainQueued(base::Context::Background())) drained.Open();
  }));
  EXPECT_FALSE(drained.IsOpen());
  releaseSession.Open();
  EXPECT_TRUE(drained.Wait());
  layer.Shutdown();
}

TEST(ExecutionLayerTest, CancelledDrainReturnsContextErrorAndFreesTheBarrier) {
  ExecutionLayer layer;
  Gate started, release;
  ASSERT_TRUE(layer.Go([&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Error> res;
  auto f = res.get_future();
  std::thread t([&, c = ctx] { res.set_value(layer.DrainQueued(c)); });
  cancel();
  ASSERT_EQ(f.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(base::Is(f.get(), base::Canceled));
  t.join();
  // A new barrier may start; it waits for the still running task.
  std::promise<base::Error> res2;
  auto f2 = res2.get_future();
  std::thread t2([&] { res2.set_value(layer.DrainQueued(base::Context::Background())); });
  release.Open();
  ASSERT_EQ(f2.wait_for(kBound), std::future_status::ready);
  EXPECT_OK(f2.get());
  t2.join();
  layer.Shutdown();
}

TEST(ExecutionLayerTest, AccountBusyWhileAccountWorkWaitsOrRuns) {
  ExecutionLayer layer;
  EXPECT_FALSE(layer.AccountBusy());
  Gate started, release, done;
  ASSERT_TRUE(layer.Enqueue("account", "global", [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(layer.AccountBusy());
  release.Open();
  layer.Shutdown();
  EXPECT_FALSE(layer.AccountBusy());
}

TEST(ExecutionLayerTest, ShutdownRunsAcceptedWorkAndRefusesNewWork) {
  ExecutionLayer layer;
  Gate release;
  std::atomic<int> ran{0};
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] {
    release.Wait();
    ++ran;
  }));
  ASSERT_TRUE(layer.Enqueue("session", "s", [&] { ++ran; }));
  ASSERT_TRUE(layer.Go([&] { ++ran; }));
  std::thread opener([&] { release.Open(); });
  layer.Shutdown();
  opener.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(layer.Enqueue("session", "s", [&] { ++ran; }));
  EXPECT_FALSE(layer.Go([&] { ++ran; }));
  EXPECT_EQ(ran.load(), 3);
  EXPECT_OK(layer.DrainQueued(base::Context::Background()));
}

TEST(ExecutionLayerTest, DestroyFromInsideItsOwnWorkDoesNotWaitForItself) {
  auto holder = std::make_shared<std::unique_ptr<ExecutionLayer>>(std::make_unique<ExecutionLayer>());
  Gate destroyed;
  ExecutionLayer* layer = holder->get();
  ASSERT_TRUE(layer->Enqueue("session", "s", [holder, &destroyed] {
    EXPECT_TRUE((*holder)->OnWorkerThread());
    ExecutionLayer::Destroy(std::move(*holder));
    destroyed.Open();
  }));
  ASSERT_TRUE(destroyed.Wait());
}

TEST(ExecutionLayerTest, DestroyFromOutsideWaitsForAcceptedWork) {
  auto layer = std::make_unique<ExecutionLayer>();
  EXPECT_FALSE(layer->OnWorkerThread());
  std::atomic<int> ran{0};
  Gate started, release;
  ASSERT_TRUE(layer->Go([&] {
    started.Open();
    release.Wait();
    ++ran;
  }));
  ASSERT_TRUE(started.Wait());
  std::thread opener([&] { release.Open(); });
  ExecutionLayer::Destroy(std::move(layer));
  opener.join();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace quillo::core::execution
