#include "quillo/core/execution/execution_layer.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace quillo::core::execution {

const base::Error ErrBarrierActive = base::New("account transition requires closed persistence admission");

size_t ExecutionLayer::DefaultMaxWorkers() {
  // Handlers mostly wait on the client, the store or the backend, so the pool is wider than the
  // machine; it still bounds a flood of requests.
  size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::max<size_t>(64, hw * 8);
}

ExecutionLayer::ExecutionLayer(size_t maxWorkers) : maxWorkers_(std::max<size_t>(1, maxWorkers)) {}

ExecutionLayer::~ExecutionLayer() { Shutdown(); }

void ExecutionLayer::pushReadyLocked(ready r) {
  ready_.push_back(std::move(r));
  wakeOneLocked();
}

// wakeOneLocked brings a pool thread to the ready list: an idle one, or a new one while the pool
// may grow. Every ready entry wakes one: handlers mostly wait, and ready work must not wait for
// them.
void ExecutionLayer::wakeOneLocked() {
  if (idle_ > wakesPending_) {
    ++wakesPending_;
    work_.notify_one();
  } else if (threads_.size() < maxWorkers_) {
    threads_.emplace_back([this] { workerLoop(); });
  }
  // Otherwise every pool thread is busy; the first to finish takes the ready work.
}

bool ExecutionLayer::Enqueue(std::string_view kind, std::string_view id, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  ScopeKey key{std::string(kind), std::string(id)};
  uint64_t seq = nextSeq_++;
  auto [it, created] = queues_.try_emplace(key);
  it->second.pending.push_back(queuedTask{key, seq, std::move(fn)});
  if (created) {
    ++outstanding_;
    pushReadyLocked(ready{true, key, {}});
  }
  return true;
}

bool ExecutionLayer::Go(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  uint64_t seq = nextSeq_++;
  running_.emplace(seq, ScopeKey{});
  ++outstanding_;
  pushReadyLocked(ready{false, {}, queuedTask{{}, seq, std::move(fn)}});
  return true;
}

namespace {
thread_local const ExecutionLayer* tlsLayer = nullptr;
}  // namespace

bool ExecutionLayer::OnWorkerThread() const { return tlsLayer == this; }

namespace {

// reaper does, on one long-lived thread that the program joins at exit, what a layer's own work
// cannot do itself: shut down and free the layer, or join the pool thread that the work runs on.
class reaper {
 public:
  reaper() : thread_([this] { loop(); }) {}
  ~reaper() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void Put(std::move_only_function<void()> job) {
    {
      std::lock_guard g(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_all();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job();
      job = nullptr;  // what it owns goes before the next job starts
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

reaper& theReaper() {
  static reaper r;
  return r;
}

}  // namespace

void ExecutionLayer::Destroy(std::unique_ptr<ExecutionLayer> layer) {
  if (!layer) return;
  if (layer->OnWorkerThread()) {
    theReaper().Put([layer = std::move(layer)]() mutable {
      layer->Shutdown();
      layer.reset();
    });
    return;
  }
  layer->Shutdown();
}

void ExecutionLayer::workerLoop() {
  tlsLayer = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (stopWorkers_) return;
      ++idle_;
      work_.wait(lk);
      --idle_;
      if (wakesPending_ > 0) --wakesPending_;
      continue;
    }
    // The lock is taken twice a task: to start it and to finish it and pick the next.
    ready r = std::move(ready_.front());
    ready_.pop_front();
    queuedTask t;
    if (r.scoped) {
      auto it = queues_.find(r.key);
      t = std::move(it->second.pending.front());
      it->second.pending.pop_front();
      running_.emplace(t.seq, r.key);
    } else {
      t = std::move(r.task);
    }
    lk.unlock();
    t.fn();
    t.fn = nullptr;  // release captures before the work counts as finished
    lk.lock();
    finishLocked(t.seq, r.scoped ? &r.key : nullptr);
  }
}

// finishLocked ends a task: it leaves the running set (and the barrier's count), and a scope with
// more work goes back to the ready list (behind other ready work, so one busy session does not
// starve the rest; this thread takes ready work next itself, so nobody needs waking) while an
// empty one is retired.
void ExecutionLayer::finishLocked(uint64_t seq, const ScopeKey* scope) {
  auto it = running_.find(seq);
  // Only work the barrier counted may uncount it: account work below the barrier was never counted.
  const bool counted = it != running_.end() && it->second.Kind != ScopeAccount;
  if (it != running_.end()) running_.erase(it);
  if (barrierActive_ && counted && seq < barrierSeq_) {
    if (barrierPending_ > 0) --barrierPending_;
    if (barrierPending_ == 0) cond_.notify_all();
  }
  if (scope) {
    auto q = queues_.find(*scope);
    if (!q->second.pending.empty()) {
      ready_.push_back(ready{true, *scope, {}});
      return;
    }
    queues_.erase(q);
  }
  if (--outstanding_ == 0) finished_.notify_all();
}

base::Error ExecutionLayer::DrainQueued(const base::Context& ctx) {
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu_);
    if (barrierActive_) return ErrBarrierActive;
    if (closed_) return {};
    gen = ++barrierGen_;
    barrierActive_ = true;
    cond_.notify_all();  // for WaitBarrierActive
    barrierSeq_ = nextSeq_;
    barrierPending_ = 0;
    for (const auto& [key, q] : queues_) {
      if (key.Kind == ScopeAccount) continue;
      for (const auto& t : q.pending) {
        if (t.seq < barrierSeq_) ++barrierPending_;
      }
    }
    for (const auto& [seq, key] : running_) {
      if (key.Kind != ScopeAccount && seq < barrierSeq_) ++barrierPending_;
    }
  }
  // The watcher clears this barrier when ctx ends first; registered without the lock because it
  // runs at once when ctx has already ended.
  base::Subscription watcher = base::AfterFunc(ctx, [this, gen] {
    std::lock_guard lk(mu_);
    if (barrierActive_ && barrierGen_ == gen) {
      barrierActive_ = false;
      barrierSeq_ = 0;
      cond_.notify_all();
    }
  });
  base::Error err;
  {
    std::unique_lock lk(mu_);
    cond_.wait(lk, [&] { return !barrierActive_ || barrierGen_ != gen || barrierPending_ <= 0; });
    if (barrierActive_ && barrierGen_ == gen) {
      barrierActive_ = false;
      barrierSeq_ = 0;
      barrierPending_ = 0;
      cond_.notify_all();
    }
    err = ctx.Err();
  }
  watcher.Cancel();
  return err;
}

bool ExecutionLayer::AccountBusy() {
  std::lock_guard lk(mu_);
  if (queues_.contains(ScopeKey{std::string(ScopeAccount), std::string(ScopeGlobal)})) return true;
  return std::any_of(running_.begin(), running_.end(),
                     [](const auto& e) { return e.second.Kind == ScopeAccount; });
}

bool ExecutionLayer::ScopeActive(std::string_view kind, std::string_view id) {
  std::lock_guard lk(mu_);
  return queues_.contains(ScopeKey{std::string(kind), std::string(id)});
}

bool ExecutionLayer::BarrierActive() {
  std::lock_guard lk(mu_);
  return barrierActive_;
}

bool ExecutionLayer::WaitBarrierActive(const base::Context& ctx) {
  // Registered without the lock: it runs at once when ctx has already ended.
  base::Subscription watcher = base::AfterFunc(ctx, [this] {
    std::lock_guard lk(mu_);
    cond_.notify_all();
  });
  std::unique_lock lk(mu_);
  cond_.wait(lk, [&] { return barrierActive_ || ctx.Err(); });
  return barrierActive_;
}

void ExecutionLayer::Shutdown() {
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    finished_.wait(lk, [&] { return outstanding_ == 0; });
  }
  // One caller joins the pool; a concurrent caller waits here until it has.
  std::lock_guard jg(joinMu_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopWorkers_ = true;
    work_.notify_all();
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // Not reached from the layer's own work in use (Destroy hands that shutdown to the reaper,
      // and Shutdown waits for the work above); should a pool thread get here all the same, it
      // cannot join itself, so the reaper joins it once it has returned.
      theReaper().Put([t = std::move(t)]() mutable { t.join(); });
    } else {
      t.join();
    }
  }
}

}  // namespace quillo::core::execution
