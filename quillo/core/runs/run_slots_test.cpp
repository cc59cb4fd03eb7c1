// The bounded set agent runs start from: how many run at once, the order the others start in, a
// waiting run that is ended, a runner that closes with runs waiting, and what the open files and
// the queue's own bound let in.
#include "quillo/core/runs/run_slots.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "quillo/core/runs/descriptors.h"
#include "quillo/internal/errors/errors.h"
#include "testsupport/gate.h"
#include "testsupport/wait.h"

namespace quillo::core::runs {
namespace {

// slotRecord is what the test's tasks did: the order they started in, with their contexts' state.
class slotRecord {
 public:
  void started(int i, bool ended) {
    std::lock_guard g(mu_);
    order_.push_back(i);
    if (ended) endedSeen_.push_back(i);
    cv_.notify_all();
  }
  void dropped(int i, const base::Error& why = {}) {
    std::lock_guard g(mu_);
    dropped_.push_back(i);
    if (why) refused_[i] = why;
    cv_.notify_all();
  }
  // refusal is the cause a dropped task was given (none: dropped as its runner closed).
  base::Error refusal(int i) {
    std::lock_guard g(mu_);
    auto it = refused_.find(i);
    return it == refused_.end() ? base::Error() : it->second;
  }
  // waitStarted waits until n tasks have started; their order.
  std::vector<int> waitStarted(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, testsupport::kWaitBound, [&] { return order_.size() >= n; });
    return order_;
  }
  // waitDropped waits until n tasks were dropped; which, in ascending order.
  std::vector<int> waitDropped(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, testsupport::kWaitBound, [&] { return dropped_.size() >= n; });
    std::vector<int> out = dropped_;
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<int> endedSeen() {
    std::lock_guard g(mu_);
    return endedSeen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> order_, endedSeen_, dropped_;
  std::map<int, base::Error> refused_;
};

// dropInto records a drop of task i with its cause.
RunSlots::DropFunc dropInto(slotRecord& rec, int i) {
  return [&rec, i](const base::Error& why) { rec.dropped(i, why); };
}

TEST(RunSlotsTest, PastTheBoundRunsWaitAndStartInTheOrderTheyCameAsRunningOnesEnd) {
  base::TaskGroup tasks(base::Context::Background());
  RunSlots slots(2);
  slotRecord rec;
  std::array<testsupport::Gate, 5> ends;
  std::vector<RunSlots::Admission> admitted;
  for (int i = 0; i < 5; ++i) {
    admitted.push_back(slots.Start(
        tasks, base::Context::Background(),
        [&, i] {
          rec.started(i, false);
          ASSERT_TRUE(ends[i].Wait());
        },
        dropInto(rec, i)));
  }
  using A = RunSlots::Admission;
  EXPECT_EQ(admitted, (std::vector<A>{A::Started, A::Started, A::Waiting, A::Waiting, A::Waiting}));
  // The first two start at once, in either order; the others in the order they came.
  auto started = [&](size_t n) {
    std::vector<int> got = rec.waitStarted(n);
    std::sort(got.begin(), got.begin() + std::min<size_t>(2, got.size()));
    return got;
  };
  EXPECT_EQ(started(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(slots.Running(), 2u);
  EXPECT_EQ(slots.Waiting(), 3u);
  // Each end starts the first one waiting, whichever run ended.
  ends[1].Open();
  EXPECT_EQ(started(3), (std::vector<int>{0, 1, 2}));
  ends[0].Open();
  EXPECT_EQ(started(4), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(slots.Running(), 2u);
  EXPECT_EQ(slots.Waiting(), 1u);
  for (auto& e : ends) e.Open();
  EXPECT_EQ(started(5), (std::vector<int>{0, 1, 2, 3, 4}));
  tasks.Wait();
  EXPECT_EQ(slots.Running(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
  EXPECT_TRUE(rec.waitDropped(0).empty());
}

// A waiting run that is interrupted ends at once, without waiting for a slot, and takes none: the
// next run waiting gets the first one freed.
TEST(RunSlotsTest, AWaitingRunWhoseContextEndsLeavesTheQueueAtOnceAndTakesNoSlot) {
  base::TaskGroup tasks(base::Context::Background());
  RunSlots slots(1);
  slotRecord rec;
  testsupport::Gate firstEnds;
  auto task = [&](int i, const base::Context& ctx) {
    return [&, i, ctx] {
      rec.started(i, static_cast<bool>(ctx.Err()));
      if (i == 0) {
        ASSERT_TRUE(firstEnds.Wait());
      }
    };
  };
  auto [interrupted, interrupt] = base::WithCancel(base::Context::Background());
  const base::Context plain = base::Context::Background();
  ASSERT_EQ(slots.Start(tasks, plain, task(0, plain), [](const base::Error&) {}), RunSlots::Admission::Started);
  ASSERT_EQ(rec.waitStarted(1), std::vector<int>{0});
  ASSERT_EQ(slots.Start(tasks, interrupted, task(1, interrupted), [](const base::Error&) {}), RunSlots::Admission::Waiting);
  ASSERT_EQ(slots.Start(tasks, plain, task(2, plain), [](const base::Error&) {}), RunSlots::Admission::Waiting);
  interrupt();
  EXPECT_EQ(rec.waitStarted(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(rec.endedSeen(), std::vector<int>{1});
  EXPECT_EQ(slots.Running(), 1u);
  EXPECT_EQ(slots.Waiting(), 1u);
  // One already ended waits for no slot either.
  auto [ended, end] = base::WithCancel(base::Context::Background());
  end();
  EXPECT_EQ(slots.Start(tasks, ended, task(3, ended), [](const base::Error&) {}), RunSlots::Admission::Waiting);
  EXPECT_EQ(rec.waitStarted(3), (std::vector<int>{0, 1, 3}));
  firstEnds.Open();
  EXPECT_EQ(rec.waitStarted(4), (std::vector<int>{0, 1, 3, 2}));
  tasks.Wait();
  EXPECT_EQ(slots.Running(), 0u);
}

// The runner closes with a run under way and others waiting: those waiting are dropped unrun
// (their runs ended by the drop, without a cause), the slot comes free, and a start after the close
// is dropped too. Whether the waiting runs' own contexts end with the runner (they leave the queue
// as they end) or not (the slot the ended run gives back finds the runner refusing them), none is
// left in the queue.
TEST(RunSlotsTest, RunsWaitingWhenTheRunnerClosesAreDroppedUnrun) {
  for (const bool ownContexts : {false, true}) {
    SCOPED_TRACE(ownContexts ? "contexts of their own" : "the runner's context");
    auto tasks = std::make_unique<base::TaskGroup>(base::Context::Background());
    RunSlots slots(1);
    slotRecord rec;
    const base::Context group = tasks->Ctx();
    const base::Context waiting = ownContexts ? base::Context::Background() : group;
    auto run = [&](int i) {
      return [&, i, group] {
        rec.started(i, false);
        group.Done().Wait();  // a run ends with its runner
      };
    };
    auto drop = [&](int i) { return dropInto(rec, i); };
    ASSERT_EQ(slots.Start(*tasks, group, run(0), drop(0)), RunSlots::Admission::Started);
    ASSERT_EQ(slots.Start(*tasks, waiting, run(1), drop(1)), RunSlots::Admission::Waiting);
    ASSERT_EQ(slots.Start(*tasks, waiting, run(2), drop(2)), RunSlots::Admission::Waiting);
    ASSERT_EQ(rec.waitStarted(1), std::vector<int>{0});
    tasks->Close();
    EXPECT_EQ(rec.waitDropped(2), (std::vector<int>{1, 2}));
    EXPECT_EQ(rec.waitStarted(1), std::vector<int>{0});
    EXPECT_FALSE(rec.refusal(1));
    EXPECT_EQ(slots.Running(), 0u);
    EXPECT_EQ(slots.Waiting(), 0u);
    EXPECT_EQ(slots.Start(*tasks, waiting, run(3), drop(3)), RunSlots::Admission::Dropped);
    EXPECT_EQ(rec.waitDropped(3), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(slots.Running(), 0u);
  }
}

// fakeDescriptors is what the process holds of its open files, as the test sets it.
class fakeDescriptors {
 public:
  explicit fakeDescriptors(DescriptorCount c) : c_(c) {}
  void set(int64_t open) {
    std::lock_guard g(mu_);
    c_.Open = open;
  }
  std::function<DescriptorCount()> counter() {
    return [this] {
      std::lock_guard g(mu_);
      return c_;
    };
  }

 private:
  std::mutex mu_;
  DescriptorCount c_;
};

// The open files leave room for two turns: a third waits (it is not refused) and starts, in order,
// when a running one ends. Descriptors held elsewhere keep the next waiting; once nothing runs
// whose end would free one, it is refused with the cause, told as too many open files, and so is a
// start while nothing runs; with room again a run starts at once.
TEST(RunSlotsTest, ARunTheOpenFilesCannotCarryWaitsForARunningOneToEnd) {
  const int64_t soft = kDescriptorsAtRest + 2 * kDescriptorsPerTurn;
  fakeDescriptors fds({.Open = 20, .Soft = soft});
  base::TaskGroup tasks(base::Context::Background());
  RunSlots slots(10, {.Descriptors = fds.counter()});
  slotRecord rec;
  std::array<testsupport::Gate, 5> ends;
  auto run = [&](int i) {
    return [&, i] {
      rec.started(i, false);
      ASSERT_TRUE(ends[i].Wait());
    };
  };
  const base::Context bg = base::Context::Background();
  using A = RunSlots::Admission;
  ASSERT_EQ(slots.Start(tasks, bg, run(0), dropInto(rec, 0)), A::Started);
  ASSERT_EQ(slots.Start(tasks, bg, run(1), dropInto(rec, 1)), A::Started);
  EXPECT_EQ(slots.Start(tasks, bg, run(2), dropInto(rec, 2)), A::Waiting);
  EXPECT_EQ(slots.Start(tasks, bg, run(3), dropInto(rec, 3)), A::Waiting);
  ASSERT_EQ(rec.waitStarted(2).size(), 2u);
  ends[0].Open();
  EXPECT_EQ(rec.waitStarted(3).back(), 2);
  EXPECT_EQ(slots.Running(), 2u);
  EXPECT_EQ(slots.Waiting(), 1u);

  fds.set(soft);  // held by something else than the runs
  ends[1].Open();
  ends[2].Open();
  EXPECT_EQ(rec.waitDropped(1), std::vector<int>{3});
  const base::Error why = rec.refusal(3);
  EXPECT_TRUE(base::Is(why, base::Errno(EMFILE))) << why.Text();
  EXPECT_EQ(::quillo::internal::errors::BusinessErrorDataFor(why).Result, "TooManyOpenFiles");
  EXPECT_EQ(rec.waitStarted(3).size(), 3u) << "the refused run ran";
  EXPECT_EQ(slots.Start(tasks, bg, run(4), dropInto(rec, 4)), A::Refused);
  EXPECT_TRUE(base::Is(rec.refusal(4), base::Errno(EMFILE)));

  fds.set(20);
  EXPECT_EQ(slots.Start(tasks, bg, run(4), [](const base::Error&) {}), A::Started);
  EXPECT_EQ(rec.waitStarted(4).back(), 4);
  ends[4].Open();
  tasks.Wait();
  EXPECT_EQ(slots.Running(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}

// keptHolders are idle holders of descriptors, as the test sets them: what they keep is open and
// counted as kept, and they end what they keep when asked, up to what they may free.
class keptHolders {
 public:
  void set(int64_t kept, int64_t freeable) {
    std::lock_guard g(mu_);
    c_ = {.Open = kDescriptorsAtRest + kept, .Soft = 1024, .Kept = kept};
    freeable_ = freeable;
  }
  std::function<DescriptorCount()> counter() {
    return [this] {
      std::lock_guard g(mu_);
      return c_;
    };
  }
  std::function<int64_t(int64_t)> freer() {
    return [this](int64_t want) {
      std::lock_guard g(mu_);
      asked_.push_back(want);
      const int64_t n = std::min(want, freeable_);
      freeable_ -= n;
      c_.Open -= n;
      c_.Kept -= n;
      return n;
    };
  }
  std::vector<int64_t> asked() {
    std::lock_guard g(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  DescriptorCount c_{.Open = kDescriptorsAtRest, .Soft = 1024};
  int64_t freeable_ = 0;
  std::vector<int64_t> asked_;
};

// A run whose turn the open files cannot carry because idle holders keep them has the holders end
// what they keep, exactly what it falls short by, and starts at once (it does not wait for a
// running run to end); where they cannot free enough it waits, or with nothing running is refused
// as too many open files. A run that waits for a slot anyway asks nothing of them.
TEST(RunSlotsTest, ARunThatDoesNotFitHasIdleHoldersEndWhatTheyKeepFirst) {
  // Under 1,024: 64 at rest, what is kept, 8 a running turn and 8 for the new one.
  struct Case {
    const char* name;
    size_t bound, running;
    int64_t kept, freeable;
    RunSlots::Admission admitted;
    std::vector<int64_t> asked;
  } cases[] = {
      {"it fits: nothing asked", 10, 0, 950, 100, RunSlots::Admission::Started, {}},
      {"short by 20, enough idle", 10, 0, 972, 100, RunSlots::Admission::Started, {20}},
      {"short by 20 beside two running, enough idle", 10, 2, 956, 100, RunSlots::Admission::Started, {20}},
      {"short by 20, 5 idle, nothing running", 10, 0, 972, 5, RunSlots::Admission::Refused, {20, 15}},
      {"short by 20, 5 idle, one running", 10, 1, 964, 5, RunSlots::Admission::Waiting, {20, 15}},
      {"no free slot", 1, 1, 972, 100, RunSlots::Admission::Waiting, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keptHolders holders;
    base::TaskGroup tasks(base::Context::Background());
    slotRecord rec;
    testsupport::Gate end;
    auto run = [&](int i) {
      return [&, i] {
        rec.started(i, false);
        ASSERT_TRUE(end.Wait());
      };
    };
    const base::Context bg = base::Context::Background();
    RunSlots slots(c.bound, {.Descriptors = holders.counter(), .FreeKept = holders.freer()});
    for (size_t i = 0; i < c.running; ++i)
      ASSERT_EQ(slots.Start(tasks, bg, run(int(i)), dropInto(rec, int(i))), RunSlots::Admission::Started);
    holders.set(c.kept, c.freeable);
    EXPECT_EQ(slots.Start(tasks, bg, run(9), dropInto(rec, 9)), c.admitted);
    EXPECT_EQ(holders.asked(), c.asked);
    if (c.admitted == RunSlots::Admission::Started) {
      // Each on a thread of its own: they start in any order.
      const std::vector<int> started = rec.waitStarted(c.running + 1);
      EXPECT_NE(std::find(started.begin(), started.end(), 9), started.end());
    }
    if (c.admitted == RunSlots::Admission::Refused) {
      EXPECT_TRUE(base::Is(rec.refusal(9), base::Errno(EMFILE))) << rec.refusal(9).Text();
    }
    holders.set(0, 0);  // the waiting run starts once a running one ends
    end.Open();
    tasks.Wait();
    EXPECT_EQ(slots.Running(), 0u);
    EXPECT_EQ(slots.Waiting(), 0u);
  }
}

// Past its own bound the queue refuses a run, with the cause (told as too many runs waiting), and
// takes one again once a place in it is free.
TEST(RunSlotsTest, PastItsOwnBoundTheQueueRefusesARunWithTheCause) {
  base::TaskGroup tasks(base::Context::Background());
  RunSlots slots(1, {.Waiting = 2});
  slotRecord rec;
  std::array<testsupport::Gate, 5> ends;
  auto run = [&](int i) {
    return [&, i] {
      rec.started(i, false);
      ASSERT_TRUE(ends[i].Wait());
    };
  };
  const base::Context bg = base::Context::Background();
  using A = RunSlots::Admission;
  ASSERT_EQ(slots.Start(tasks, bg, run(0), dropInto(rec, 0)), A::Started);
  ASSERT_EQ(slots.Start(tasks, bg, run(1), dropInto(rec, 1)), A::Waiting);
  ASSERT_EQ(slots.Start(tasks, bg, run(2), dropInto(rec, 2)), A::Waiting);
  EXPECT_EQ(slots.Start(tasks, bg, run(3), dropInto(rec, 3)), A::Refused);
  EXPECT_EQ(rec.waitDropped(1), std::vector<int>{3});
  EXPECT_TRUE(base::Is(rec.refusal(3), ::quillo::internal::errors::ErrTooManyRunsWaiting)) << rec.refusal(3).Text();
  EXPECT_EQ(rec.refusal(3).Text(), "start run: 2 runs wait for a slot already: too many runs wait to start");
  ends[0].Open();
  ASSERT_EQ(rec.waitStarted(2), (std::vector<int>{0, 1}));
  EXPECT_EQ(slots.Start(tasks, bg, run(4), dropInto(rec, 4)), A::Waiting);
  for (auto& e : ends) e.Open();
  EXPECT_EQ(rec.waitStarted(4), (std::vector<int>{0, 1, 2, 4}));
  tasks.Wait();
  EXPECT_EQ(slots.Waiting(), 0u);
}

TEST(RunSlotsTest, TheBoundIsTheSettingOrWhatTheOpenFileLimitAndTheThreadsCarry) {
  EXPECT_EQ(RunSlotsFor(3), 3u);
  EXPECT_EQ(RunSlotsFor(5000), 5000u) << "a setting is not bounded by the threads";
  EXPECT_EQ(RunSlots(0).Bound(), 1u);
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur <= (rlim_t{1} << 24)) {
    const int64_t files = std::max<int64_t>(1, TurnsAtOnce(static_cast<int64_t>(lim.rlim_cur)));
    EXPECT_EQ(RunSlotsFor(0), std::min<size_t>(files, kRunThreads));
  }
}

}  // namespace
}  // namespace quillo::core::runs
