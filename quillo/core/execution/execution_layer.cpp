#include "quillo/core/execution/execution_layer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "base/free_memory.h"
#include "base/thread_name.h"

namespace quillo::core::execution {

const base::Error ErrBarrierActive = base::New("account transition requires closed persistence admission");

size_t ExecutionLayer::DefaultMaxWorkers() {
  // The machine's cores, and an allowance for handlers that wait on the client, the store or the
  // backend; work beyond it queues.
  size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
  return hw + kBlockingAllowance;
}

ExecutionLayer::ExecutionLayer(size_t maxWorkers) : maxWorkers_(std::max<size_t>(1, maxWorkers)) {}

ExecutionLayer::~ExecutionLayer() { Shutdown(); }

// keyOf names a scope: kinds are this file's constants, none with a NUL, so no two (kind, id)
// pairs share a key.
std::string ExecutionLayer::keyOf(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind).push_back('\0');
  key.append(id);
  return key;
}

// newQueueLocked opens the queue of a scope, reusing a retired one when there is one: a session
// that sends one request at a time opens and retires its queue with every request.
ExecutionLayer::queueMap::iterator ExecutionLayer::newQueueLocked(std::string key, bool account) {
  if (spare_.empty()) {
    auto q = std::make_unique<executionQueue>();
    q->key = key;
    q->account = account;
    return queues_.emplace(std::move(key), std::move(q)).first;
  }
  queueMap::node_type node = std::move(spare_.back());
  spare_.pop_back();
  node.key() = std::move(key);
  node.mapped()->key = node.key();
  node.mapped()->account = account;
  return queues_.insert(std::move(node)).position;
}

void ExecutionLayer::retireQueueLocked(executionQueue* q) {
  // Extracted by position: the key dies with the entry.
  queueMap::node_type node = queues_.extract(queues_.find(q->key));
  // A few spares serve the sessions that send one request at a time. More would only be kept
  // after a burst of new scopes: each some 600 bytes in four blocks, left standing among what
  // the burst freed, where they keep the allocator from giving its pages back.
  constexpr size_t kMaxSpare = 8;
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(node));
}

bool ExecutionLayer::pushReadyLocked(ready r) {
  ready_.push_back(std::move(r));
  readyCount_.store(ready_.size(), std::memory_order_release);
  return wakeOneLocked();
}

// wakeOneLocked sees that every ready entry has a pool thread on its way: a spinning one, one
// already woken, an idle one woken now, or a new one while the pool may grow. Handlers mostly
// wait, and ready work must not wait for them. True when an idle thread is to be notified, which
// the caller does once it has released the lock, so that the thread does not wake only to wait
// for the lock.
bool ExecutionLayer::wakeOneLocked() {
  if (ready_.size() <= spinning_ + wakesPending_) return false;
  if (idle_ > wakesPending_) {
    ++wakesPending_;
    return true;
  }
  if (threads_.size() < maxWorkers_)
    threads_.emplace_back([this] {
      base::SetThreadName("exec-pool");
      workerLoop();
    });
  // Otherwise every pool thread is busy; the first to finish takes the ready work.
  return false;
}

// spinForWorkLocked: a pool thread that found no ready work looks again for a short while before
// it sleeps, without the lock, so that work arriving in a burst of requests is taken without a
// wake-up call from the thread that accepts it (which would make the accepting thread, the one
// everything waits for, pay a system call per scope). A quarter of the machine's cores at most,
// and never more than two threads, spin at a time; none on a machine of fewer than four cores,
// where a spinning thread would take the core the accepting thread needs. True when ready work
// has come.
bool ExecutionLayer::spinForWorkLocked(std::unique_lock<std::mutex>& lk) {
  static const size_t maxSpinning = std::min<size_t>(2, std::thread::hardware_concurrency() / 4);
  constexpr auto kSpin = std::chrono::microseconds(100);
  if (spinning_ >= maxSpinning || stopWorkers_) return false;
  ++spinning_;
  lk.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (unsigned i = 0;; ++i) {
    if (readyCount_.load(std::memory_order_acquire) > 0) break;
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lk.lock();
  --spinning_;
  return !ready_.empty();
}

bool ExecutionLayer::Enqueue(std::string_view kind, std::string_view id, std::function<void()> fn) {
  std::string key = keyOf(kind, id);
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    const bool account = kind == ScopeAccount;
    queuedTask t{nextSeq_++, account, std::move(fn)};
    auto it = queues_.find(key);
    if (it == queues_.end()) {
      it = newQueueLocked(std::move(key), account);
      ++outstanding_;
      wake = pushReadyLocked(ready{it->second.get(), {}});
    }
    it->second->pending.push_back(std::move(t));
  }
  // The layer outlives this call: Shutdown waits for the task just accepted.
  if (wake) work_.notify_one();
  return true;
}

bool ExecutionLayer::Go(std::function<void()> fn) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++counted_;
    ++outstanding_;
    wake = pushReadyLocked(ready{nullptr, queuedTask{nextSeq_++, false, std::move(fn)}});
  }
  if (wake) work_.notify_one();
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

// retireLocked lets an idle pool thread go (an idle server keeps none): its handle goes to the
// reaper, which joins it once it has returned. True when the thread is to return.
bool ExecutionLayer::retireLocked() {
  const auto self = std::this_thread::get_id();
  auto it = std::find_if(threads_.begin(), threads_.end(),
                         [&](const std::thread& t) { return t.get_id() == self; });
  if (it == threads_.end()) return false;
  std::thread mine = std::move(*it);
  threads_.erase(it);
  theReaper().Put([t = std::move(mine), last = threads_.empty()]() mutable {
    t.join();
    if (last) base::ReleaseFreeMemory();  // an idle layer gives the memory its work freed back
  });
  return true;
}

void ExecutionLayer::workerLoop() {
  tlsLayer = this;
  std::unique_lock lk(mu_);
  for (;;) {
    if (ready_.empty()) {
      if (stopWorkers_) return;
      if (spinForWorkLocked(lk)) continue;
      if (!ready_.empty() || stopWorkers_) continue;
      ++idle_;
      const bool woken = work_.wait_for(lk, kIdleLimit) == std::cv_status::no_timeout;
      --idle_;
      if (wakesPending_ > 0) --wakesPending_;
      if (!woken && ready_.empty() && !stopWorkers_ && retireLocked()) return;
      continue;
    }
    // The lock is taken twice a task: to start it and to finish it and pick the next.
    ready r = std::move(ready_.front());
    ready_.pop_front();
    readyCount_.store(ready_.size(), std::memory_order_release);
    queuedTask t;
    if (r.scope) {
      t = std::move(r.scope->pending.front());
      r.scope->pending.pop_front();
      ++(t.account ? accountRunning_ : counted_);
    } else {
      t = std::move(r.task);
    }
    lk.unlock();
    t.fn();
    t.fn = nullptr;  // release captures before the work counts as finished
    lk.lock();
    finishLocked(t, r.scope);
  }
}

// finishLocked ends a task: it leaves the running count (and the barrier's), and a scope with
// more work goes back to the ready list (behind other ready work, so one busy session does not
// starve the rest; this thread takes ready work next itself, so nobody needs waking) while an
// empty one is retired.
void ExecutionLayer::finishLocked(const queuedTask& t, executionQueue* scope) {
  if (t.account) {
    --accountRunning_;
  } else {
    --counted_;
    // Only work the barrier counted may uncount it: account work was never counted.
    if (barrierActive_ && t.seq < barrierSeq_) {
      if (barrierPending_ > 0) --barrierPending_;
      if (barrierPending_ == 0) cond_.notify_all();
    }
  }
  if (scope) {
    if (!scope->pending.empty()) {
      ready_.push_back(ready{scope, {}});
      readyCount_.store(ready_.size(), std::memory_order_release);
      return;
    }
    retireQueueLocked(scope);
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
    // Everything accepted so far is below the barrier: the queued tasks and the counted ones.
    barrierSeq_ = nextSeq_;
    barrierPending_ = static_cast<int64_t>(counted_);
    for (const auto& [key, q] : queues_) {
      if (!q->account) barrierPending_ += static_cast<int64_t>(q->pending.size());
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
  return accountRunning_ > 0 || queues_.contains(keyOf(ScopeAccount, ScopeGlobal));
}

bool ExecutionLayer::ScopeActive(std::string_view kind, std::string_view id) {
  std::lock_guard lk(mu_);
  return queues_.contains(keyOf(kind, id));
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
