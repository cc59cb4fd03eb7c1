// WaitGroup, Once, TaskGroup, BoundedTaskGroup and BesideTask: the small concurrency kit next to Chan and
// Context.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// WaitGroup waits for a counted set of tasks to finish.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Wait until the count is zero or ctx ends; ctx's error in the second case.
  Error Wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

// Once runs a function exactly once; later calls wait for the first to finish.
class Once {
 public:
  void Do(const std::function<void()>& fn) { std::call_once(flag_, fn); }

 private:
  std::once_flag flag_;
};

// TaskGroup runs each task on a thread of the process's task pool while it runs (one that earlier
// tasks of any group left waiting, else a new one up to the machine's bound: a thread a core and
// 64 more; past it a task waits for a thread), under the group's context (a child of the one it
// was made with). A pool task never waits for a task queued behind it: it runs such work itself
// (BesideTask), makes the wait a continuation, or is started with GoOwnThread. As a last resort
// the oldest queued task gets a thread of its own once it has waited 100 ms, one each 100 ms.
// Wait waits for them all; Close refuses new tasks, cancels the context and waits; the destructor
// closes. A finished task's thread takes the next waiting task, of this group or another, or
// waits for one (10 s at most).
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Close(); }

  // Go hands fn to the task pool; false, and fn is dropped unrun, once the group is closed.
  bool Go(std::function<void()> fn);
  bool Go(std::function<void(const Context&)> fn);
  // GoOwnThread starts fn on a thread of its own, off the pool: for a long task that waits for
  // work it hands to the pool (an agent's run waiting for its consumer), which a pool thread
  // would hold from the tasks queued behind it. Wait and Close join it like the others; a thread
  // that ended while nobody waits is joined by the pool at once, so that a group kept idle does
  // not keep the stacks of the threads its tasks ran on.
  bool GoOwnThread(std::function<void(const Context&)> fn);
  // TryGo hands fn to a thread of the pool only when one takes it at once (one waiting for work,
  // or a new one within the bound); false, and fn is dropped unrun, when none does or the group is
  // closed. For work the caller would only wait for: past the bound it runs the work itself rather
  // than wait on a task queued behind the tasks the pool runs.
  bool TryGo(std::function<void(const Context&)> fn);
  // Ctx is the context the tasks run under; it ends at Close or with the parent.
  const Context& Ctx() const { return s_->ctx; }
  // Wait joins every task, those started meanwhile too. A task whose own thread ends up waiting
  // for its group (it dropped the last reference to the group's owner) is not waited for: it is
  // on its way out, and what it still touches of the group is shared with it.
  void Wait();
  void Close();

 private:
  struct State {
    Context ctx;
    CancelFunc cancel;
    std::mutex mu;
    bool closed = false;
    // A task's list node stands for it in threads_ while it runs (its thread handle stays empty:
    // the pool owns the thread) and is moved to finished_ by the task on its way out.
    std::list<std::thread> threads_;
    std::list<std::thread> finished_;
    // Threads taken out of the lists and being joined by some Wait; other Waits wait for them too.
    std::condition_variable joined_;
    size_t joining_ = 0;
    // Own threads whose task ended and that the pool is joining: Wait waits for them as well.
    size_t reaping_ = 0;
    std::vector<std::thread> takeFinishedLocked();
  };
  static void join(std::vector<std::thread>& threads);
  enum class startOn { pool, ownThread, freePoolThread };
  bool start(std::function<void(const Context&)> fn, startOn where);

  std::shared_ptr<State> s_;
};

namespace internal {
// TaskPoolBound is the number of tasks the process's pool runs at once; past it tasks queue.
int TaskPoolBound();
// TaskPoolRoom is how many tasks more the pool would start at once now.
int TaskPoolRoom();
// HoldQueuedTasks(true) keeps queued tasks queued until a running task ends (the last resort
// above is off): for tests that show that no task waits for one queued behind it.
void HoldQueuedTasks(bool hold);
// RunOnTaskPool hands job to the process's task pool in no group (BesideTask's own pool).
void RunOnTaskPool(std::function<void()> job);
}  // namespace internal

// BoundedTaskGroup runs tasks under one shared context (a child of the one it was made with), at
// most limit of them at a time, and keeps the first error a task returns; that error also cancels
// the shared context, so the other tasks can stop early. Wait joins every task, ends the context
// and returns the first error. The destructor cancels and joins.
//
//   base::BoundedTaskGroup g(ctx, 3);
//   for (auto& q : queries) g.Go([&](const base::Context& c) { return search(c, q); });
//   base::Error first = g.Wait();
class BoundedTaskGroup {
 public:
  // limit < 1: no bound.
  explicit BoundedTaskGroup(const Context& parent, int limit = 0);
  BoundedTaskGroup(const BoundedTaskGroup&) = delete;
  BoundedTaskGroup& operator=(const BoundedTaskGroup&) = delete;
  ~BoundedTaskGroup();

  // Go blocks until fewer than limit tasks run, then hands fn to the task pool to run under Ctx().
  // The slot is taken before the task starts, so a limit the task sets itself (a time-out) starts
  // with its slot. A task started after Wait runs under the ended context.
  void Go(std::function<Error(const Context&)> fn);
  const Context& Ctx() const { return ctx_; }
  // Wait joins every task started so far, cancels Ctx() and returns the first error.
  Error Wait();

 private:
  struct Slots {
    std::mutex mu;
    std::condition_variable freed;
    int running = 0;
    Error first;
  };
  int limit_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Slots> slots_ = std::make_shared<Slots>();
  TaskGroup tasks_;
};

// BesideTask runs one short function beside its caller, on a pool the caller names (go: true when
// the pool took the task), and Join gives its result. When no pool thread has started it by the
// time of Join (a full pool, a refused task, no pool at all), Join runs it on the caller's thread:
// a caller waiting for a pool it runs on never waits for itself. A task dropped unjoined that
// has not started never runs; one that runs finishes on its own, owning what it captured.
// Without a pool it goes to the process's task pool in no group: what the pool holds of it is
// only its shared state, so nobody need wait for a pool task whose function Join already took
// (a group's Wait would wait for that task to leave the queue, on a full pool until a thread
// frees).
//
//   base::BesideTask<Model> model(pool, [=] { return resolve(ctx, ref); });
//   auto detail = read(ctx, id);    // meanwhile
//   auto m = model.Join();
template <class T>
class BesideTask {
 public:
  using Pool = std::function<bool(std::function<void()>)>;

  BesideTask(const Pool& go, std::function<T()> fn) : s_(std::make_shared<state>()) {
    s_->fn = std::move(fn);
    if (go) (void)go([s = s_] { s->runIfUnclaimed(); });
  }
  explicit BesideTask(std::function<T()> fn) : s_(std::make_shared<state>()) {
    s_->fn = std::move(fn);
    internal::RunOnTaskPool([s = s_] { s->runIfUnclaimed(); });
  }
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;
  ~BesideTask() {
    if (s_) (void)s_->claim();
  }

  // Join waits for the result (once: the result is moved out).
  T Join() {
    if (s_->claim()) return s_->fn();
    std::unique_lock lk(s_->mu);
    s_->finished.wait(lk, [&] { return s_->result.has_value(); });
    return std::move(*s_->result);
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable finished;
    bool claimed = false;
    std::function<T()> fn;
    std::optional<T> result;

    bool claim() {
      std::lock_guard g(mu);
      return !std::exchange(claimed, true);
    }
    void runIfUnclaimed() {
      if (!claim()) return;
      T got = fn();
      std::lock_guard g(mu);
      result.emplace(std::move(got));
      finished.notify_all();
    }
  };
  std::shared_ptr<state> s_;
};

}  // namespace base
