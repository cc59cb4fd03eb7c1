#include "base/sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "testsupport/full_pool.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/poll.h"
#include "testsupport/wait.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(WaitGroupTest, WaitReturnsOnceEveryTaskIsDone) {
  WaitGroup wg;
  wg.Wait();  // zero: at once
  std::atomic<int> finished = 0;
  std::vector<std::thread> threads;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      ++finished;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(finished, 4);
  for (auto& t : threads) t.join();
}

TEST(WaitGroupTest, WaitWithAContext) {
  WaitGroup wg;
  EXPECT_FALSE(wg.Wait(Context::Background())) << "zero: at once";

  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal waiting;
  Error waited = New("not yet");
  std::thread waiter([&, &ctx = ctx] {
    waiting.Fire();
    waited = wg.Wait(ctx);
  });
  ASSERT_TRUE(waiting.WaitFor(testsupport::kWaitBound));
  cancel();
  waiter.join();
  EXPECT_EQ(waited, Canceled);
  EXPECT_EQ(wg.Wait(ctx), Canceled);

  std::thread finisher([&] { wg.Done(); });
  EXPECT_OK(wg.Wait(Context::Background()));
  finisher.join();
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        WaitGroup wg;
        wg.Add(1);
        wg.Add(-2);
      },
      "sync: negative WaitGroup counter");
}

TEST(OnceTest, RunsOnceAndLaterCallersWaitForIt) {
  Once once;
  std::atomic<int> runs = 0;
  std::atomic<bool> finished = false;
  std::vector<std::thread> threads;
  std::atomic<int> saw_unfinished = 0;
  // The first caller finishes only once every caller has come, so the others call while it runs.
  std::latch arrived(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      arrived.count_down();
      once.Do([&] {
        ++runs;
        arrived.wait();
        finished = true;
      });
      if (!finished) ++saw_unfinished;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(saw_unfinished, 0);
}

TEST(TaskGroupTest, WaitJoinsTasksStartedWhileWaiting) {
  std::atomic<int> ran = 0;
  TaskGroup group(Context::Background());
  Signal release;
  group.Go([&] {
    // Starts more work only once the owner is (most likely) waiting.
    release.Wait();
    group.Go([&] {
      group.Go([&] { ++ran; });
      ++ran;
    });
    ++ran;
  });
  std::thread releaser([&] { release.Fire(); });
  group.Wait();
  EXPECT_EQ(ran, 3);
  releaser.join();
  group.Wait();  // nothing left: at once
}

TEST(TaskGroupTest, ConcurrentWaitsBothSeeEveryTaskJoined) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> ran = 0;
    TaskGroup group(Context::Background());
    for (int i = 0; i < 4; ++i) group.Go([&] { ++ran; });
    std::atomic<int> saw = 0;
    std::thread other([&] {
      group.Wait();
      saw += ran;
    });
    group.Wait();
    saw += ran;
    other.join();
    ASSERT_EQ(saw, 8);
  }
}

TEST(TaskGroupTest, DestructorJoins) {
  std::atomic<int> ran = 0;
  {
    TaskGroup group(Context::Background());
    for (int i = 0; i < 3; ++i) group.Go([&] { ++ran; });
  }
  EXPECT_EQ(ran, 3);
}

TEST(TaskGroupTest, CloseCancelsTheTasksContextJoinsAndRefusesNewTasks) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup group(parent);
  std::atomic<int> ended = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(group.Go([&](const Context& ctx) {
      ctx.Done().Wait();
      ++ended;
    }));
  }
  group.Close();
  EXPECT_EQ(ended, 3);
  EXPECT_EQ(group.Ctx().Err(), Canceled);
  EXPECT_FALSE(parent.Err());  // only the group's own context
  bool ran = false;
  EXPECT_FALSE(group.Go([&] { ran = true; }));
  group.Wait();
  EXPECT_FALSE(ran);
  cancelParent();
}

TEST(TaskGroupTest, TasksEndWithTheParentContext) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  TaskGroup group(parent);
  Signal ended;
  group.Go([&](const Context& ctx) {
    ctx.Done().Wait();
    ended.Fire();
  });
  cancelParent();
  EXPECT_TRUE(ended.WaitFor(std::chrono::seconds(30)));
}

// The owner of a group may be freed by one of its own tasks, inside the task or as the task's
// captures are released; the group's close then does not wait for that task.
TEST(TaskGroupTest, ATaskMayDropTheLastReferenceToItsGroupsOwner) {
  struct FireOnDestroy {
    Signal s;
    ~FireOnDestroy() { s.Fire(); }
  };
  struct Owner {
    FireOnDestroy gone;  // destroyed after the group
    TaskGroup group{Context::Background()};
  };
  for (bool insideTheTask : {true, false}) {
    SCOPED_TRACE(insideTheTask);
    auto owner = std::make_shared<Owner>();
    Signal gone = owner->gone.s;
    Signal release;
    owner->group.Go([owner, release, insideTheTask]() mutable {
      release.Wait();
      if (insideTheTask) owner.reset();
    });
    owner.reset();
    release.Fire();
    EXPECT_TRUE(gone.WaitFor(std::chrono::seconds(30)));
  }
}

// Tasks run on threads kept from earlier tasks: however many there are, they all run at once, and
// a Wait returns only once each task's captures are released. Several rounds, so that the later
// ones run on threads the earlier ones left.
TEST(TaskGroupTest, TasksAllRunAtOnceAndWaitSeesTheirCapturesReleased) {
  struct Flag {
    explicit Flag(std::atomic<int>* r) : released(r) {}
    ~Flag() { ++*released; }
    std::atomic<int>* released;
  };
  constexpr int kTasks = 80;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> released = 0;
    std::latch all(kTasks);
    {
      TaskGroup group(Context::Background());
      for (int i = 0; i < kTasks; ++i) {
        auto flag = std::make_shared<Flag>(&released);
        // Each task waits for all the others to have started: a bound on the running tasks would
        // leave this waiting for ever.
        ASSERT_TRUE(group.Go([flag, &all] { all.arrive_and_wait(); }));
      }
      group.Wait();
      EXPECT_EQ(released, kTasks);
    }
  }
}

TEST(TaskGroupTest, TasksPastTheMachinesBoundThatTheRunningOnesWaitForStillRun) {
  // More tasks than the pool runs at once, each waiting for all the others: the queued ones must
  // get threads of their own all the same, or this never ends.
  // The pool's bound is a thread a core and 64 more.
  const int tasks = static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + 64 + 16;
  std::latch all(tasks);
  std::atomic<int> ran = 0;
  TaskGroup group(Context::Background());
  for (int i = 0; i < tasks; ++i) {
    ASSERT_TRUE(group.Go([&] {
      all.arrive_and_wait();
      ++ran;
    }));
  }
  group.Wait();
  EXPECT_EQ(ran, tasks);
}

// A task started on a thread of its own runs while every pool thread is taken (a pool task queued
// meanwhile does not), and Wait joins it.
TEST(TaskGroupTest, ATaskOnAThreadOfItsOwnRunsWhileThePoolIsFull) {
  testsupport::FullTaskPool pool;
  TaskGroup group(Context::Background());
  testsupport::Gate own, finish, pooled;
  std::atomic<bool> ended = false;
  ASSERT_TRUE(group.GoOwnThread([&](const Context&) {
    own.Open();
    (void)finish.Wait();
    ended = true;
  }));
  ASSERT_TRUE(group.Go([&] { pooled.Open(); }));
  EXPECT_TRUE(own.Wait());
  EXPECT_FALSE(pooled.IsOpen());
  finish.Open();
  pool.Release();
  group.Wait();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(pooled.IsOpen());
  group.Close();
  EXPECT_FALSE(group.GoOwnThread([](const Context&) {}));
}

// The mappings of the process: an ended thread that nobody joined keeps its stack (and its guard
// page) mapped.
static size_t mappingCount() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

// A group kept idle after a burst of tasks on threads of their own (the runs of a burst, whose
// group starts nothing until the next run) does not keep the stacks of those threads: each is
// joined once it ends, with no start or Wait of the group to do it. The process keeps a few
// joined stacks for reuse, far fewer than the burst's.
TEST(TaskGroupTest, AnEndedOwnThreadIsJoinedWhileItsGroupSitsIdle) {
  constexpr int kTasks = 48;
  TaskGroup group(Context::Background());
  const size_t before = mappingCount();
  std::atomic<int> ended = 0;
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(group.GoOwnThread([&](const Context&) { ++ended; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ended == kTasks; }));
  EXPECT_TRUE(
      testsupport::WaitUntil([&] { return mappingCount() <= before + kTasks / 2; }, std::chrono::seconds(5)))
      << "mappings before " << before << ", now " << mappingCount();
  group.Wait();
}

// exitMark counts a thread off when the thread ends, after its task has returned.
struct exitMark {
  std::atomic<int>* count = nullptr;
  ~exitMark() {
    if (count) --*count;
  }
};
thread_local exitMark mark;

// Wait waits for an ended own thread that is still being joined: what the thread touches on its
// way out (its thread-local values) is done with when Wait returns.
TEST(TaskGroupTest, WaitReturnsOnlyOnceEveryOwnThreadIsJoined) {
  for (int round = 0; round < 20; ++round) {
    auto group = std::make_unique<TaskGroup>(Context::Background());
    std::atomic<int> leftBehind = 0;
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(group->GoOwnThread([&](const Context&) {
        ++leftBehind;
        mark.count = &leftBehind;
      }));
    }
    group.reset();  // closes and waits
    EXPECT_EQ(leftBehind, 0) << "round " << round;
  }
}

TEST(BoundedTaskGroupTest, RunsAtMostLimitTasksAtOnceAndAllOfThem) {
  BoundedTaskGroup group(Context::Background(), 2);
  std::mutex mu;
  int running = 0, most = 0, ran = 0;
  std::atomic<int> started = 0;
  testsupport::Gate twoRunning, twoReturned, release;
  std::atomic<int> goReturned = 0;
  // Go blocks while both slots are taken, so the tasks are started from a thread of their own.
  std::thread feeder([&] {
    for (int i = 0; i < 5; ++i) {
      group.Go([&](const Context&) -> Error {
        {
          std::lock_guard g(mu);
          most = std::max(most, ++running);
        }
        if (++started == 2) twoRunning.Open();
        release.Wait();
        std::lock_guard g(mu);
        --running;
        ++ran;
        return {};
      });
      if (++goReturned == 2) twoReturned.Open();
    }
  });
  ASSERT_TRUE(twoRunning.Wait());
  // The second Go has started its task but may not have returned to the feeder yet.
  ASSERT_TRUE(twoReturned.Wait());
  EXPECT_EQ(goReturned.load(), 2) << "the third Go waits for a slot";
  release.Open();
  feeder.join();
  EXPECT_OK(group.Wait());
  EXPECT_EQ(ran, 5);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(group.Ctx().Err(), Canceled) << "Wait ends the shared context";
}

TEST(BoundedTaskGroupTest, TheFirstErrorCancelsTheOthersAndIsReturned) {
  BoundedTaskGroup group(Context::Background(), 3);
  Signal waiting;
  group.Go([&](const Context& ctx) -> Error {
    waiting.Fire();
    ctx.Done().Wait();
    return Errorf("stopped: %w", ctx.Err());
  });
  ASSERT_TRUE(waiting.WaitFor(testsupport::kWaitBound));
  const Error first = New("first");
  group.Go([&](const Context&) { return first; });
  EXPECT_EQ(group.Wait(), first);
}

// A task that a failed task's slot lets start sees the failure at once: the context ends before
// the slot frees, so work queued behind a failure never begins (many rounds, as the order of the
// two was a race).
TEST(BoundedTaskGroupTest, ATaskStartedInAFailedTasksSlotSeesTheFailure) {
  for (int round = 0; round < 200; ++round) {
    BoundedTaskGroup group(Context::Background(), 1);
    const Error failed = New("failed");
    group.Go([&](const Context&) { return failed; });
    std::atomic<bool> sawFailure = false;
    group.Go([&](const Context& ctx) -> Error {
      sawFailure = bool(ctx.Err());
      return {};
    });
    EXPECT_EQ(group.Wait(), failed);
    ASSERT_TRUE(sawFailure.load()) << "round " << round;
  }
}

TEST(BoundedTaskGroupTest, TheDestructorCancelsAndJoins) {
  std::atomic<bool> ended = false;
  {
    BoundedTaskGroup group(Context::Background());
    Signal waiting;
    group.Go([&](const Context& ctx) -> Error {
      waiting.Fire();
      ctx.Done().Wait();
      ended = true;
      return ctx.Err();
    });
    ASSERT_TRUE(waiting.WaitFor(testsupport::kWaitBound));
  }
  EXPECT_TRUE(ended);
}

// BesideTask over a pool of one held task: the tests hand the queued task to a thread when they
// want it run, or never.
struct heldPool {
  std::vector<std::function<void()>> queued;
  bool accept = true;
  BesideTask<int>::Pool go() {
    return [this](std::function<void()> fn) {
      if (!accept) return false;
      queued.push_back(std::move(fn));
      return true;
    };
  }
};

TEST(BesideTaskTest, RunsOnThePoolBesideTheCallerAndJoinWaitsForIt) {
  heldPool pool;
  Signal started, release;
  std::thread::id ranOn;
  BesideTask<int> task(pool.go(), [&] {
    ranOn = std::this_thread::get_id();
    started.Fire();
    release.Wait();
    return 7;
  });
  ASSERT_EQ(pool.queued.size(), 1u);
  std::thread worker(pool.queued[0]);
  const std::thread::id workerID = worker.get_id();
  EXPECT_TRUE(started.WaitFor(testsupport::kWaitBound));
  std::atomic<int> got = 0;
  std::thread joiner([&] { got = task.Join(); });
  release.Fire();
  joiner.join();
  worker.join();
  EXPECT_EQ(got.load(), 7);
  EXPECT_EQ(ranOn, workerID) << "the pool's thread ran it, the caller waited";
}

TEST(BesideTaskTest, JoinRunsOnTheCallersThreadWhatNoPoolThreadTook) {
  struct caseOf {
    const char* name;
    bool havePool;
    bool accept;
  };
  for (const caseOf c : {caseOf{"pool busy", true, true}, caseOf{"pool refuses", true, false},
                         caseOf{"no pool", false, true}}) {
    SCOPED_TRACE(c.name);
    heldPool pool;
    pool.accept = c.accept;
    int runs = 0;
    std::thread::id ranOn;
    {
      BesideTask<int> task(c.havePool ? pool.go() : BesideTask<int>::Pool{}, [&] {
        ++runs;
        ranOn = std::this_thread::get_id();
        return 3;
      });
      EXPECT_EQ(task.Join(), 3);
    }
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    for (auto& fn : pool.queued) fn();  // the pool gets to it late: nothing runs twice
    EXPECT_EQ(runs, 1);
  }
}

// On the process's own pool, full: the caller runs the task at Join and nothing holds it after
// (a group of the caller's would wait for the pool's queued task to leave the queue); that task,
// run once the pool frees, finds the function taken.
TEST(BesideTaskTest, OnTheProcessPoolAFullPoolLeavesTheCallerNothingToWaitFor) {
  std::atomic<int> runs = 0;
  std::thread::id ranOn;
  {
    testsupport::FullTaskPool full;
    BesideTask<int> task([&] {
      ++runs;
      ranOn = std::this_thread::get_id();
      return 5;
    });
    EXPECT_EQ(task.Join(), 5);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
  }
  EXPECT_EQ(runs.load(), 1);
}

// Past the pool's bound, the last resort's thread goes to the oldest queued task that may wait for
// one queued behind it, not to a BesideTask queued before it, which its caller runs at Join: a
// burst of turns whose tool calls queue so does not start a thread for each of them.
TEST(BesideTaskTest, ThePoolsLastResortPassesOverABesideTaskItsCallerRuns) {
  testsupport::FullTaskPool full;
  std::atomic<bool> besideRan = false;
  BesideTask<int> beside([&] {
    besideRan = true;
    return 7;
  });
  bool ranFirst = false;
  testsupport::Gate started;
  TaskGroup group(Context::Background());
  ASSERT_TRUE(group.Go([&] {
    ranFirst = !besideRan;
    started.Open();
  }));
  internal::HoldQueuedTasks(false);  // the last resort may act: the group's task gets its thread
  ASSERT_TRUE(started.Wait());
  EXPECT_TRUE(ranFirst) << "the beside task was given a thread first";
  EXPECT_EQ(beside.Join(), 7);
  group.Wait();
}

TEST(TaskGroupTest, TasksOneAtATimeAfterABurstRunOnTheThreadsThatWaitedLeast) {
  // A burst leaves many threads waiting; tasks that then come one at a time are taken by the
  // thread that began to wait last, not by each waiting thread in turn (which would keep them all,
  // and their caches, for as long as the tasks keep coming).
  constexpr int kBurst = 8;
  {
    TaskGroup group(Context::Background());
    std::latch all(kBurst);
    for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(group.Go([&all] { all.arrive_and_wait(); }));
    group.Wait();
  }
  std::set<std::thread::id> ranOn;
  TaskGroup group(Context::Background());
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(group.Go([&] { ranOn.insert(std::this_thread::get_id()); }));
    group.Wait();
  }
  // The thread that ran a task may not be waiting yet when the next one comes: two or three
  // threads take turns, never the burst's eight.
  EXPECT_LE(ranOn.size(), 3u);
}

// TryGo hands a task to a thread of the pool only when one takes it at once: with room it runs on
// another thread and Wait joins it; on a full pool it is refused, not queued, and never runs (its
// caller runs the work itself), so nothing waits for a thread the pool may give it later.
TEST(TaskGroupTest, TryGoRunsOnAFreeThreadAndIsRefusedByAFullPool) {
  TaskGroup group(Context::Background());
  std::thread::id ranOn;
  ASSERT_TRUE(group.TryGo([&](const Context&) { ranOn = std::this_thread::get_id(); }));
  group.Wait();
  EXPECT_NE(ranOn, std::thread::id());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  std::atomic<bool> ran = false;
  {
    testsupport::FullTaskPool full;
    EXPECT_FALSE(group.TryGo([&](const Context&) { ran = true; }));
    group.Wait();  // holds nothing: the refused task is not the group's
  }
  group.Close();
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(group.TryGo([&](const Context&) { ran = true; })) << "a closed group refuses";
  EXPECT_FALSE(ran.load());
}

TEST(BesideTaskTest, ATaskDroppedBeforeItStartedNeverRuns) {
  heldPool pool;
  bool ran = false;
  {
    BesideTask<int> task(pool.go(), [&] {
      ran = true;
      return 1;
    });
  }
  ASSERT_EQ(pool.queued.size(), 1u);
  pool.queued[0]();
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace base
