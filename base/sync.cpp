#include "base/sync.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

#include "base/free_memory.h"
#include "base/thread_name.h"

namespace base {

void WaitGroup::Add(int64_t n) {
  std::lock_guard g(mu_);
  n_ += n;
  if (n_ < 0) {
    // A Done without its Add: the count can no longer be trusted, as in Go this is fatal.
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (n_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0; });
}

Error WaitGroup::Wait(const Context& ctx) {
  {
    std::lock_guard g(mu_);
    if (n_ == 0) return {};
  }
  if (auto err = ctx.Err()) return err;
  // Registered without the lock and released after it (see Chan::Send).
  Subscription sub = ctx.Done().OnFire([this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return n_ == 0 || ctx.Done().Fired(); });
  if (n_ == 0) return {};
  return ctx.Err();
}

TaskGroup::TaskGroup(const Context& parent) : s_(std::make_shared<State>()) {
  std::tie(s_->ctx, s_->cancel) = WithCancel(parent);
}

bool TaskGroup::Go(std::function<void()> fn) {
  return Go([fn = std::move(fn)](const Context&) { fn(); });
}

namespace {

// The threads the task groups run their tasks on. A task goes to a thread waiting for work (the
// one that began to wait last), else to a new one while fewer than the machine's bound (its cores
// and kBlockingAllowance) run tasks; past it, a task waits in a queue for the next thread to
// finish. No task of this code base waits for one queued behind it (see TaskGroup); as a last
// resort against one that does, the oldest queued task that has waited kStartAfter gets a thread
// of its own all the same, one each kStartAfter, so that such a chain slows down but never stops;
// a BesideTask's, which its caller runs itself if no thread has taken it, is left for a pool
// thread or its caller. A thread whose task ended takes the next queued one, else waits for work,
// and ends itself when enough others already wait or it waited kIdle for nothing. A thread kept
// for the next task spares the start of a new one (its stack, its thread-local storage, the
// scheduler's first placement) and the return of its stack to the system when it ends, both on
// the path of whoever waits for the task.
class taskThreads {
 public:
  static taskThreads& get() {
    // Never destroyed: threads still waiting at exit touch it.
    static taskThreads* pool = new taskThreads;
    return *pool;
  }

  int limit() const { return limit_; }
  int room() {
    std::lock_guard g(mu_);
    return static_cast<int>(idle_.size()) + std::max(0, limit_ - live_);
  }
  void holdQueued(bool hold) {
    std::lock_guard g(mu_);
    hold_ = hold;
    starterWake_.notify_all();
  }

  // tryRun starts job on a pool thread at once, as run does within the bound; past it, false, and
  // job is not queued (its caller runs it itself).
  bool tryRun(std::function<void()>& job) {
    taken how;
    {
      std::lock_guard g(mu_);
      how = takeLocked(job);
    }
    if (how == taken::none) return false;
    if (how == taken::newThread) startThread(std::move(job));
    return true;
  }

  // run starts job on a pool thread, or queues it past the bound. A beside job is one whose caller
  // runs it itself when no pool thread has taken it by then (BesideTask): it never needs a thread
  // of its own, and the starter passes it over.
  void run(std::function<void()> job, bool beside = false) {
    {
      std::lock_guard g(mu_);
      const taken how = takeLocked(job);
      if (how == taken::waitingThread) return;
      if (how == taken::none) {
        queued_.push_back(queuedJob{std::chrono::steady_clock::now(), std::move(job), beside});
        if (!starterRunning_) {
          starterRunning_ = true;
          std::thread([this] { starter(); }).detach();
        } else if (!beside) {
          starterWake_.notify_one();
        }
        return;
      }
    }
    startThread(std::move(job));
  }

 private:
  // How a job is taken on: by a thread waiting for work (the job handed to it), by a new thread
  // within the bound (counted live; the caller starts it), or by none (the job left with the caller).
  enum class taken { waitingThread, newThread, none };
  taken takeLocked(std::function<void()>& job) {
    if (!idle_.empty()) {
      // The thread that waited least takes it: its stack and its allocator's cache are warm, and
      // the ones that have waited longest end at kIdle instead of each being kept warm in turn
      // by tasks that need fewer threads than wait.
      idler* w = idle_.back();
      idle_.pop_back();
      w->job = std::move(job);
      w->handed = true;
      w->wake.notify_one();
      return taken::waitingThread;
    }
    if (live_ >= limit_) return taken::none;
    ++live_;
    return taken::newThread;
  }

  static constexpr int kMaxWaiting = 32;
  // Threads beyond the cores, for tasks that wait (a backend call, a file): with the runs' own
  // threads (bounded by the run slots) and the request pool's, a burst of turns stays within what
  // the machine runs.
  static constexpr int kBlockingAllowance = 64;
  static constexpr auto kIdle = std::chrono::seconds(10);
  static constexpr auto kStartAfter = std::chrono::milliseconds(100);

  struct queuedJob {
    std::chrono::steady_clock::time_point since;
    std::function<void()> job;
    bool beside = false;
  };

  taskThreads()
      : limit_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency())) + kBlockingAllowance) {}

  void startThread(std::function<void()> job) {
    try {
      std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
    } catch (...) {
      std::lock_guard g(mu_);
      --live_;
      throw;
    }
  }

  void work(std::function<void()> job) {
    for (;;) {
      SetThreadName("task");  // a task that names its thread names it for itself only
      job();
      job = nullptr;
      std::unique_lock lk(mu_);
      if (!queued_.empty()) {
        job = std::move(queued_.front().job);
        queued_.pop_front();
        continue;
      }
      if (idle_.size() >= size_t{kMaxWaiting}) {
        --live_;
        return;
      }
      // A job is handed to a waiting thread by the one who takes it off idle_ (under the lock):
      // a thread that timed out while still listed was handed none.
      idler me;
      idle_.push_back(&me);
      if (!me.wake.wait_for(lk, kIdle, [&] { return me.handed; })) {
        std::erase(idle_, &me);
        --live_;
        const bool last = idle_.empty();
        lk.unlock();
        if (last) ReleaseFreeMemory();  // the last idle thread: the burst is over
        return;
      }
      job = std::move(me.job);
    }
  }

  // starter gives a thread of its own to every queued task that waited kStartAfter.
  void starter() {
    SetThreadName("task-starter");
    std::unique_lock lk(mu_);
    for (;;) {
      // The oldest queued task that may wait for one queued behind it (not a beside job).
      auto oldest =
          std::find_if(queued_.begin(), queued_.end(), [](const queuedJob& q) { return !q.beside; });
      if (oldest == queued_.end() || hold_) {
        starterWake_.wait(lk);
        continue;
      }
      const auto due = oldest->since + kStartAfter;
      if (std::chrono::steady_clock::now() < due) {
        starterWake_.wait_until(lk, due);
        continue;
      }
      std::function<void()> job = std::move(oldest->job);
      queued_.erase(oldest);
      ++live_;
      lk.unlock();
      startThread(std::move(job));
      lk.lock();
      // One thread past the bound each kStartAfter at most: enough for a task that waits for one
      // queued behind it to get going, not a thread for every task of a burst.
      const auto next = std::chrono::steady_clock::now() + kStartAfter;
      while (std::chrono::steady_clock::now() < next) starterWake_.wait_until(lk, next);
    }
  }

  // idler is a thread waiting for work, on its own stack; it is handed its next job in place.
  struct idler {
    std::condition_variable wake;
    std::function<void()> job;
    bool handed = false;
  };

  std::mutex mu_;
  std::condition_variable starterWake_;
  std::vector<idler*> idle_;  // the waiting threads, the one that began to wait last at the back
  std::deque<queuedJob> queued_;
  int live_ = 0;  // threads running a task or waiting for one
  const int limit_;
  bool starterRunning_ = false;
  bool hold_ = false;
};

// ownThreadJoiner joins the own threads of tasks that ended, on a thread of its own: not on the
// pool, whose threads may all be waiting for those joins. The thread is made with the first own
// thread and stays, waiting for work: made by the first own thread to end, it could be made while
// the process exits, beside the exit's own work on every thread.
class ownThreadJoiner {
 public:
  static ownThreadJoiner& get() {
    static auto* joiner = new ownThreadJoiner;  // never destroyed: threads may end during exit
    return *joiner;
  }

  // Start makes the thread, once.
  void Start() {
    std::lock_guard g(mu_);
    if (running_) return;
    std::thread([this] { loop(); }).detach();
    running_ = true;
  }

  void add(std::function<void()> join) {
    std::lock_guard g(mu_);
    joins_.push_back(std::move(join));
    more_.notify_one();
  }

 private:
  void loop() {
    SetThreadName("task-joiner");
    std::unique_lock lk(mu_);
    for (;;) {
      more_.wait(lk, [&] { return !joins_.empty(); });
      auto join = std::move(joins_.front());
      joins_.pop_front();
      lk.unlock();
      join();
      join = nullptr;
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::function<void()>> joins_;
  bool running_ = false;
};

// The list node of the task the current thread runs, if any: a Wait of that task's own group does
// not wait for it.
thread_local const std::thread* currentTask = nullptr;

}  // namespace

bool TaskGroup::Go(std::function<void(const Context&)> fn) { return start(std::move(fn), startOn::pool); }

bool TaskGroup::GoOwnThread(std::function<void(const Context&)> fn) {
  return start(std::move(fn), startOn::ownThread);
}

bool TaskGroup::TryGo(std::function<void(const Context&)> fn) {
  return start(std::move(fn), startOn::freePoolThread);
}

bool TaskGroup::start(std::function<void(const Context&)> fn, startOn where) {
  std::list<std::thread>::iterator it;
  std::vector<std::thread> done;
  {
    std::lock_guard g(s_->mu);
    if (s_->closed) return false;
    done = s_->takeFinishedLocked();
    // The node stands for the running task (its thread handle stays empty) until the task moves it
    // to finished_; that needs the lock, held here.
    it = s_->threads_.emplace(s_->threads_.end());
  }
  auto job = [st = s_, it, fn = std::move(fn)]() mutable {
    currentTask = &*it;
    fn(st->ctx);
    // fn's captures are released before the task counts as finished, as the thread of a task of
    // its own released them before it could be joined; they may own the group's owner, and so
    // the group, whose Wait then passes over this task.
    fn = nullptr;
    currentTask = nullptr;
    std::unique_lock g2(st->mu);
    if (!it->joinable()) {
      // A pool task, or an own thread some Wait took to join.
      st->finished_.splice(st->finished_.end(), st->threads_, it);
      st->joined_.notify_all();
      return;
    }
    // This task's own thread, which nobody joins yet: the pool joins it as soon as it has ended.
    // Left in finished_ until the group's next start or Wait, the ended threads of a burst of
    // runs would keep their stacks mapped (and partly resident) while the group sits idle.
    auto self = std::make_shared<std::thread>(std::move(*it));
    st->threads_.erase(it);
    ++st->reaping_;
    g2.unlock();
    ownThreadJoiner::get().add([st, self] {
      self->join();
      std::lock_guard g3(st->mu);
      --st->reaping_;
      st->joined_.notify_all();
    });
  };
  try {
    if (where == startOn::freePoolThread) {
      std::function<void()> pooled = std::move(job);
      if (!taskThreads::get().tryRun(pooled)) {
        {
          std::lock_guard g(s_->mu);
          s_->threads_.erase(it);
        }
        join(done);
        return false;
      }
    } else if (where == startOn::ownThread) {
      // The thread that joins it once it ends is there before it starts.
      ownThreadJoiner::get().Start();
      // The handle goes into the node under the lock the task takes to finish: Wait joins it.
      std::lock_guard g(s_->mu);
      *it = std::thread([job = std::move(job)]() mutable {
        SetThreadName("task-own");
        job();
      });
    } else {
      taskThreads::get().run(std::move(job));
    }
  } catch (...) {
    std::lock_guard g(s_->mu);
    s_->threads_.erase(it);
    throw;
  }
  join(done);
  return true;
}

std::vector<std::thread> TaskGroup::State::takeFinishedLocked() {
  std::vector<std::thread> out;
  for (auto& t : finished_) {
    if (t.joinable()) out.push_back(std::move(t));
  }
  finished_.clear();
  return out;
}

void TaskGroup::join(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // see Wait: this task is returning and needs nothing of the group but State
    } else {
      t.join();
    }
  }
}

void TaskGroup::Wait() {
  // Tasks may start more tasks while we wait, and another Wait may be joining threads: return only
  // when no task is left and no thread is being joined.
  auto st = s_;
  std::unique_lock lk(st->mu);
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> batch = st->takeFinishedLocked();
    bool running = false;
    for (auto& t : st->threads_) {
      if (&t == currentTask) continue;  // a task waiting for its own group would wait for itself
      if (!t.joinable()) {
        running = true;
      } else if (t.get_id() == self) {
        t.detach();
      } else {
        batch.push_back(std::move(t));
      }
    }
    if (batch.empty()) {
      if (st->joining_ == 0 && st->reaping_ == 0 && !running) return;
      st->joined_.wait(lk);
      continue;
    }
    st->joining_ += batch.size();
    lk.unlock();
    join(batch);
    lk.lock();
    st->joining_ -= batch.size();
    st->joined_.notify_all();
  }
}

void TaskGroup::Close() {
  {
    std::lock_guard g(s_->mu);
    s_->closed = true;
  }
  s_->cancel();
  Wait();
}

namespace internal {
int TaskPoolBound() { return taskThreads::get().limit(); }
int TaskPoolRoom() { return taskThreads::get().room(); }
void HoldQueuedTasks(bool hold) { taskThreads::get().holdQueued(hold); }
void RunOnTaskPool(std::function<void()> job) { taskThreads::get().run(std::move(job), true); }
}  // namespace internal

BoundedTaskGroup::BoundedTaskGroup(const Context& parent, int limit) : limit_(limit), tasks_(parent) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

BoundedTaskGroup::~BoundedTaskGroup() {
  cancel_();
  tasks_.Close();
}

void BoundedTaskGroup::Go(std::function<Error(const Context&)> fn) {
  {
    std::unique_lock lk(slots_->mu);
    if (limit_ > 0) slots_->freed.wait(lk, [&] { return slots_->running < limit_; });
    ++slots_->running;
  }
  auto finish = [sl = slots_, cancel = cancel_](Error err) {
    bool first = false;
    if (err) {
      std::lock_guard g(sl->mu);
      if (!sl->first) {
        sl->first = std::move(err);
        first = true;
      }
    }
    // The first failure ends the context before its slot frees: a task that the slot lets start
    // sees the failure from its first step.
    if (first) cancel();
    std::lock_guard g(sl->mu);
    --sl->running;
    sl->freed.notify_one();
  };
  // The tasks run under ctx_, not under the task group's own context: only Close ends that one.
  if (!tasks_.Go([ctx = ctx_, fn = std::move(fn), finish] { finish(fn(ctx)); })) finish({});
}

Error BoundedTaskGroup::Wait() {
  tasks_.Wait();
  cancel_();
  std::lock_guard g(slots_->mu);
  return slots_->first;
}

}  // namespace base
