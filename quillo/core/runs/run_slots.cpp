#include "quillo/core/runs/run_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "quillo/core/runs/descriptors.h"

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
  explicit state(size_t b) : bound(std::max<size_t>(1, b)) {}
  // waiting is a task queued for a slot; ended is the watch on its context's end.
  struct waiting {
    uint64_t id = 0;
    base::TaskGroup* tasks = nullptr;
    std::function<void()> task;
    std::function<void()> drop;
    base::Subscription ended;
  };
  const size_t bound;
  mutable std::mutex mu;
  size_t running = 0;
  uint64_t nextID = 0;
  std::list<waiting> queue;  // in the order the tasks came
};

namespace {

using slotState = std::shared_ptr<RunSlots::state>;

void passSlot(const slotState& s);

// launchInSlot starts task on a thread of its own of tasks, holding a slot it passes on at its end.
bool launchInSlot(const slotState& s, base::TaskGroup& tasks, std::function<void()> task) {
  return tasks.GoOwnThread([s, task = std::move(task)](const base::Context&) mutable {
    task();
    task = nullptr;  // what the task holds goes before its slot is passed on
    passSlot(s);
  });
}

// passSlot hands a slot that was given up to the first waiting task (dropping those their group
// refuses), or frees it.
void passSlot(const slotState& s) {
  for (;;) {
    std::optional<RunSlots::state::waiting> next;
    {
      std::lock_guard g(s->mu);
      if (s->queue.empty()) {
        --s->running;
        return;
      }
      next = std::move(s->queue.front());
      s->queue.pop_front();
    }
    next->ended.Cancel();  // it left the queue: its context's end is its own task's to see now
    if (launchInSlot(s, *next->tasks, std::move(next->task))) return;
    next->drop();
  }
}

}  // namespace

RunSlots::RunSlots(size_t bound) : s_(std::make_shared<state>(bound)) {}

RunSlots::~RunSlots() {
  std::list<state::waiting> left;
  {
    std::lock_guard g(s_->mu);
    left.swap(s_->queue);
  }
  for (auto& w : left) {
    w.ended.Cancel();
    w.drop();
  }
}

RunSlots::Admission RunSlots::Start(base::TaskGroup& tasks, const base::Context& ctx, std::function<void()> task,
                                    std::function<void()> drop) {
  uint64_t id = 0;
  {
    std::lock_guard g(s_->mu);
    if (s_->running < s_->bound) {
      ++s_->running;
    } else {
      id = ++s_->nextID;
      s_->queue.push_back({.id = id, .tasks = &tasks, .task = std::move(task), .drop = std::move(drop)});
    }
  }
  if (id == 0) {
    if (launchInSlot(s_, tasks, std::move(task))) return Admission::Started;
    passSlot(s_);
    drop();
    return Admission::Dropped;
  }
  // A waiting task whose context ends leaves the queue and runs on the task pool, to see it ended.
  // (At once, on this thread, when it has ended already.)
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
    if (!gone->tasks->Go([task = std::move(gone->task)]() mutable { task(); })) gone->drop();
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
  // release waits for a callback under way on another thread).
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
