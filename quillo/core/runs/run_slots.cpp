#include "quillo/core/runs/run_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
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
      : bound(std::max<size_t>(1, b)),
        waitingBound(l.Waiting),
        descriptors(std::move(l.Descriptors)),
        freeKept(std::move(l.FreeKept)) {}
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
  const std::function<int64_t(int64_t)> freeKept;
  mutable std::mutex mu;
  size_t running = 0;
  uint64_t nextID = 0;
  std::list<waiting> queue;  // in the order the tasks came

  // count is what the process holds now; counted with no lock held (it lists the descriptors).
  DescriptorCount count() const { return descriptors ? descriptors() : DescriptorCount{}; }
  // roomyCount is what the process holds once idle holders ended what they keep for one more turn
  // beside running ones, as far as they could; counted with no lock held.
  DescriptorCount roomyCount(size_t running) const {
    DescriptorCount c = count();
    if (!freeKept) return c;
    // A few rounds at most: each ends what the last count fell short by, and what another thread
    // opened meanwhile is asked for again, not chased without end.
    for (int round = 0; round < 4; ++round) {
      const int64_t want = TurnDescriptorShortfall(c, running);
      if (want == 0 || freeKept(want) <= 0) break;
      c = count();
    }
    return c;
  }
  // wouldAdmit tells whether a run could take a slot now, but for the open files: the first in the
  // queue (or a new one, when none waits) and a free slot.
  bool wouldAdmit(bool queued) const {
    std::lock_guard g(mu);
    return running < bound && (queued ? !queue.empty() : queue.empty());
  }
  size_t runningNow() const {
    std::lock_guard g(mu);
    return running;
  }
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

// launchInSlot starts task on a thread of its own of tasks, holding a slot it gives back at its end:
// false when tasks refuses it (the group closed), an error when no thread could be made for it
// (the process's threads or memory ran out). Either way the caller still holds the slot.
base::Result<bool> launchInSlot(const slotState& s, base::TaskGroup& tasks, std::function<void()> task) {
  try {
    return tasks.GoOwnThread([s, task = std::move(task)](const base::Context&) mutable {
      task();
      task = nullptr;  // what the task holds goes before its slot is given back
      giveBack(s);
    });
  } catch (const std::system_error& e) {
    // Told as the run's refusal: an escaped exception would leave the slot taken and the run
    // without its end.
    return std::unexpected(
        base::Errorf("start run: no thread for the run: %w", base::Errno(e.code().value())));
  }
}

// admitWaiting starts the waiting tasks, first come first, while a slot is free and the open files
// leave room for one more turn beside the running ones (their descriptors counted anew for each,
// as an ended run's are closed by now), once idle holders ended what they keep for it. The first
// one they cannot carry waits for a running one to end; with none running nothing would free a
// descriptor for it, and it is refused with the cause.
void admitWaiting(const slotState& s) {
  for (;;) {
    if (!s->wouldAdmit(true)) return;
    const DescriptorCount count = s->roomyCount(s->runningNow());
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
    const base::Result<bool> launched = launchInSlot(s, *next->tasks, std::move(next->task));
    if (launched && *launched) continue;
    {
      std::lock_guard g(s->mu);
      --s->running;
    }
    next->drop(launched ? base::Error() : launched.error());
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

RunSlots::Admission RunSlots::Start(base::TaskGroup& tasks, const base::Context& ctx,
                                    std::function<void()> task, DropFunc drop) {
  // Idle holders end what they keep only for a run that would take a slot now.
  const DescriptorCount count = s_->wouldAdmit(false) ? s_->roomyCount(s_->runningNow()) : s_->count();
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
    const base::Result<bool> launched = launchInSlot(s_, tasks, std::move(task));
    if (launched && *launched) return Admission::Started;
    giveBack(s_);
    drop(launched ? base::Error() : launched.error());
    return launched ? Admission::Dropped : Admission::Refused;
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
