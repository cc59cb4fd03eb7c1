#include "quillo/core/runs/run_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "quillo/internal/errors/errors.h"

namespace quillo::core::runs {

size_t RunSlotsFor(int64_t configured) {
  if (configured > 0) return static_cast<size_t>(configured);
  struct rlimit lim {};
  // No limit (or none known): what the largest usual hard limit carries.
  int64_t soft = 1 << 16;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    soft = static_cast<int64_t>(std::min<rlim_t>(lim.rlim_cur, rlim_t{1} << 24));
  return static_cast<size_t>(
      std::max<int64_t>(1, std::min(TurnsAtOnce(soft), static_cast<int64_t>(kRunThreads))));
}

struct RunSlots::state {
  state(size_t b, RunSlotLimits l)
      : bound(std::max<size_t>(1, b)), waitingBound(l.Waiting), descriptors(std::move(l.Descriptors)) {}
  // waiting is a task queued for a slot; ended is the watch on its context's end.
  struct waiting {
    uint64_t id = 0;
    base::TaskGroup* tasks = nullptr;
    std::function<void()> task;
    DropFunc drop;
    base::Subscription ended;
  };
  const size_t bound;
  const size_t waitingBound;
  const std::function<DescriptorCount()> descriptors;
  mutable std::mutex mu;
  size_t running = 0;
  uint64_t nextID = 0;
  std::list<waiting> queue;  // in the order the tasks came

  // count is what the process holds now; counted with no lock held (it lists the descriptors).
  DescriptorCount count() const { return descriptors ? descriptors() : DescriptorCount{}; }
};

namespace {

using slotState = std::shared_ptr<RunSlots::state>;

void admitWaiting(const slotState& s);

// giveBack frees the slot of a task that ended and lets the waiting ones have it.
void giveBack(const slotState& s) {
  {
    std::lock_guard g(s->mu);
    --s->running;
  }
  admitWaiting(s);
}

// launchInSlot starts task on a thread of its own of tasks, holding a slot it gives back at its end.
bool launchInSlot(const slotState& s, base::TaskGroup& tasks, std::function<void()> task) {
  return tasks.GoOwnThread([s, task = std::move(task)](const base::Context&) mutable {
    task();
    task = nullptr;  // what the task holds goes before its slot is given back
    giveBack(s);
  });
}

// admitWaiting starts the waiting tasks, first come first, while a slot is free and the open files
// leave room for one more turn beside the running ones (their descriptors counted anew for each,
// as an ended run's are closed by now). The first one they cannot carry waits for a running one to
// end; with none running nothing would free a descriptor for it, and it is refused with the cause.
void admitWaiting(const slotState& s) {
  for (;;) {
    const DescriptorCount count = s->count();
    std::optional<RunSlots::state::waiting> next;
    base::Error refused;
    {
      std::lock_guard g(s->mu);
      if (s->queue.empty() || s->running >= s->bound) return;
      refused = CheckTurnDescriptors(count, s->running);
      if (refused && s->running > 0) return;
      next = std::move(s->queue.front());
      s->queue.pop_front();
      if (!refused) ++s->running;
    }
    next->ended.Cancel();  // it left the queue: its context's end is its own task's to see now
    if (refused) {
      next->drop(refused);
      continue;
    }
    if (launchInSlot(s, *next->tasks, std::move(next->task))) continue;
    {
      std::lock_guard g(s->mu);
      --s->running;
    }
    next->drop({});
  }
}

}  // namespace

RunSlots::RunSlots(size_t bound, RunSlotLimits limits) : s_(std::make_shared<state>(bound, std::move(limits))) {}

RunSlots::~RunSlots() {
  std::list<state::waiting> left;
  {
    std::lock_guard g(s_->mu);
    left.swap(s_->queue);
  }
  for (auto& w : left) {
    w.ended.Cancel();
    w.drop({});
  }
}

RunSlots::Admission RunSlots::Start(base::TaskGroup& tasks, const base::Context& ctx, std::function<void()> task,
                                    DropFunc drop) {
  const DescriptorCount count = s_->count();
  uint64_t id = 0;
  base::Error refused;
  bool nothingRuns = false;
  {
    std::lock_guard g(s_->mu);
    // Those that came first go first: a free slot is theirs while any waits.
    const base::Error room = CheckTurnDescriptors(count, s_->running);
    if (s_->queue.empty() && s_->running < s_->bound && !room) {
      ++s_->running;
    } else if (s_->queue.empty() && s_->running == 0) {
      refused = room;  // nothing runs whose end would free a descriptor
    } else if (s_->queue.size() >= s_->waitingBound) {
      refused = base::Errorf("start run: %d runs wait for a slot already: %w", static_cast<int64_t>(s_->waitingBound),
                             ::quillo::internal::errors::ErrTooManyRunsWaiting);
    } else {
      id = ++s_->nextID;
      s_->queue.push_back({.id = id, .tasks = &tasks, .task = std::move(task), .drop = std::move(drop)});
      nothingRuns = s_->running == 0;
    }
  }
  if (refused) {
    drop(refused);
    return Admission::Refused;
  }
  if (id == 0) {
    if (launchInSlot(s_, tasks, std::move(task))) return Admission::Started;
    giveBack(s_);
    drop({});
    return Admission::Dropped;
  }
  // A waiting task whose context ends leaves the queue and runs on the task pool, to see it ended.
  // (At once, on this thread, when it has ended already.) The ones behind it may then start.
  base::Subscription ended = base::AfterFunc(ctx, [w = std::weak_ptr<state>(s_), id] {
    auto s = w.lock();
    if (!s) return;
    std::optional<state::waiting> gone;
    {
      std::lock_guard g(s->mu);
      auto it = std::find_if(s->queue.begin(), s->queue.end(), [id](const state::waiting& e) { return e.id == id; });
      if (it == s->queue.end()) return;
      gone = std::move(*it);
      s->queue.erase(it);
    }
    // Its watch is this callback's own, released on this thread.
    if (!gone->tasks->Go([task = std::move(gone->task)]() mutable { task(); })) gone->drop({});
    admitWaiting(s);
  });
  {
    std::lock_guard g(s_->mu);
    for (auto& e : s_->queue) {
      if (e.id == id) {
        e.ended = std::move(ended);
        break;
      }
    }
  }
  // A task that left the queue meanwhile has its watch released here, with no lock held (the
  // release waits for a callback under way on another thread). One queued while nothing ran (the
  // last run ended as it came) is looked at again: no run's end will.
  if (nothingRuns) admitWaiting(s_);
  return Admission::Waiting;
}

size_t RunSlots::Bound() const { return s_->bound; }

size_t RunSlots::Running() const {
  std::lock_guard g(s_->mu);
  return s_->running;
}

size_t RunSlots::Waiting() const {
  std::lock_guard g(s_->mu);
  return s_->queue.size();
}

}  // namespace quillo::core::runs
