// RunSlots: the bounded set agent runs start from. Each run's agent runs on a thread of its own (it
// waits for work it hands to the task pool); at most Bound() of them run at once, and only while
// the process's open files leave one more turn room. A run past either bound waits, in the order
// the runs came, for a running one to end, and holds no thread and no descriptor while it waits; a
// waiting run whose context ends leaves the queue at once and is ended on the task pool. A run the
// open files cannot carry first has idle holders end what they keep (FreeKept). Only a run the
// queue cannot hold (past its own bound), or one the open files cannot carry while nothing runs to
// free any, is refused, with its cause.
//
//   RunSlots slots(RunSlotsFor(cfg.Agent.MaxConcurrentRuns), {.Descriptors = CountOwnDescriptors});
//   slots.Start(tasks, runCtx, [task] { task(); }, [run](const base::Error& why) { run.End(why); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/runs/descriptors.h"

namespace quillo::core::runs {

// kRunsWaitingBound is how many runs may wait for a slot at once: far more than a burst of turns
// brings (each session has one run at most), few enough that what waiting runs keep in memory
// (their turns, their sessions' histories) stays bounded.
inline constexpr size_t kRunsWaitingBound = 4096;

// RunSlotsFor is the bound of runs at once: configured when above 0, else the fewer of the turns
// the process's soft limit of open files carries (TurnsAtOnce) and kRunThreads, the two resources
// every running turn holds; at least one.
size_t RunSlotsFor(int64_t configured);
// kRunThreads is how many runs, each on a thread of its own and mostly waiting for its model or
// its tools, run at once by default: with the task pool's threads (the cores and 64 more) and the
// request pool's (the cores and 32 more), a burst stays within some 400 threads on a desktop's
// cores, and the runs past it wait for one to end.
inline constexpr size_t kRunThreads = 208;

// RunSlotLimits are what a run waits for besides a free slot.
struct RunSlotLimits {
  // Waiting is how many runs may wait at once; the next is refused (errors::ErrTooManyRunsWaiting).
  size_t Waiting = kRunsWaitingBound;
  // Descriptors counts what the process holds of its open files as a run would take a slot: a run
  // whose turn they cannot carry beside the running ones (CheckTurnDescriptors) waits for one of
  // them to end, and is refused with that cause when none runs. Null: not counted.
  std::function<DescriptorCount()> Descriptors;
  // FreeKept, when set, is asked first when a run's turn does not fit: it ends what idle holders
  // keep (the idle sessions' confined helpers, those idle longest first, then their idle Python
  // workers) until at least want descriptors are freed or nothing idle is left, and tells how many
  // it freed. The run is admitted once the count says it fits, and waits or is refused only when
  // that does not free enough. Called with no lock of the slots held.
  std::function<int64_t(int64_t want)> FreeKept;
};

class RunSlots {
 public:
  explicit RunSlots(size_t bound, RunSlotLimits limits = {});
  ~RunSlots();
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Start runs task on a thread of its own of tasks, now while a slot is free, else once one comes
  // to it. A task whose ctx ends while it waits runs on the task pool (it sees its context ended).
  // A task that tasks refuses (the group closed) is dropped unrun: drop is called instead, with no
  // error, on the thread that found it refused. A task refused a place (Refused, now or while it
  // waits), or one no thread could be made for, is not run either: drop is called with the cause.
  enum class Admission { Started, Waiting, Dropped, Refused };
  using DropFunc = std::function<void(const base::Error& refused)>;
  Admission Start(base::TaskGroup& tasks, const base::Context& ctx, std::function<void()> task, DropFunc drop);

  size_t Bound() const;
  // Running counts the tasks holding a slot, Waiting those queued for one.
  size_t Running() const;
  size_t Waiting() const;

  // state is what the slots share with their running tasks (run_slots.cpp).
  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace quillo::core::runs
