// RunSlots: the bounded set agent runs start from. Each run's agent runs on a thread of its own (it
// waits for work it hands to the task pool); at most Bound() of them run at once. A run past the
// bound waits, in the order the runs came, for a running one to end, and holds no thread while it
// waits; a waiting run whose context ends leaves the queue at once and is ended on the task pool.
//
//   RunSlots slots(RunSlotsFor(cfg.Agent.MaxConcurrentRuns));
//   if (slots.Start(tasks, runCtx, [task] { task(); }, [run] { run.End(); }) == RunSlots::Admission::Waiting) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/sync.h"

namespace quillo::core::runs {

// RunSlotsFor is the bound of runs at once: configured when above 0, else the fewer of the turns
// the process's soft limit of open files carries (TurnsAtOnce) and kRunThreads, the two resources
// every running turn holds; at least one.
size_t RunSlotsFor(int64_t configured);
// kRunThreads is how many runs, each on a thread of its own and mostly waiting for its model or
// its tools, run at once by default: with the task pool's threads (the cores and 64 more) and the
// request pool's (the cores and 32 more), a burst stays within some 400 threads on a desktop's
// cores, and the runs past it wait for one to end.
inline constexpr size_t kRunThreads = 208;

class RunSlots {
 public:
  explicit RunSlots(size_t bound);
  ~RunSlots();
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // Start runs task on a thread of its own of tasks, now while fewer than the bound run, else once
  // a slot comes to it. A task whose ctx ends while it waits runs on the task pool (it sees its
  // context ended). A task that tasks refuses (the group closed) is dropped unrun and drop is
  // called instead, on the thread that found it refused.
  enum class Admission { Started, Waiting, Dropped };
  Admission Start(base::TaskGroup& tasks, const base::Context& ctx, std::function<void()> task,
                  std::function<void()> drop);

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
