// ExecutionLayer decides when request work runs: one first-in-first-out queue per scope (a
// session, the configuration, the account), unscoped work at once, and a barrier with which an
// account transition waits for the work accepted before it. Work runs on a bounded pool of
// threads: a scope with queued work takes one pool thread for one task at a time, so idle scopes
// cost nothing and a burst of requests does not start a thread per request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::execution {

inline constexpr std::string_view ScopeSession = "session";
inline constexpr std::string_view ScopeConfig = "config";
inline constexpr std::string_view ScopeAccount = "account";
inline constexpr std::string_view ScopeGlobal = "global";

// ErrBarrierActive: a second DrainQueued while one is in force.
extern const base::Error ErrBarrierActive;

class ExecutionLayer {
 public:
  // DefaultMaxWorkers bounds the pool: the cores and kBlockingAllowance more; work beyond it
  // waits for a free thread in acceptance order. A thread idle for kIdleLimit ends.
  static size_t DefaultMaxWorkers();
  static constexpr size_t kBlockingAllowance = 32;
  static constexpr auto kIdleLimit = std::chrono::seconds(10);

  explicit ExecutionLayer(size_t maxWorkers = DefaultMaxWorkers());
  ~ExecutionLayer();
  ExecutionLayer(const ExecutionLayer&) = delete;
  ExecutionLayer& operator=(const ExecutionLayer&) = delete;

  // Enqueue appends work to the queue of the scope (kind, id); false once shut down.
  bool Enqueue(std::string_view kind, std::string_view id, std::function<void()> fn);
  // Go runs work outside every scope; false once shut down.
  bool Go(std::function<void()> fn);
  // DrainQueued waits until every piece of work accepted before the call, outside the account
  // scope, has finished, or ctx ends (its error). Work accepted later is not waited for.
  base::Error DrainQueued(const base::Context& ctx);
  // AccountBusy: login or logout work waits or runs.
  bool AccountBusy();
  // Shutdown refuses new work and waits for all accepted work. Never call it from the layer's work.
  void Shutdown();

  // Destroy shuts the layer down and frees it. Called from one of the layer's own tasks (the
  // owner's last reference may go away there) it cannot wait for itself: the shutdown is then
  // handed to a process-wide reaper thread and Destroy returns at once.
  static void Destroy(std::unique_ptr<ExecutionLayer> layer);
  // OnWorkerThread: the caller runs inside this layer's work.
  bool OnWorkerThread() const;

  // ScopeActive: the scope has a queue (work waiting or running); for diagnostics and tests.
  bool ScopeActive(std::string_view kind, std::string_view id);
  // BarrierActive: a DrainQueued is in force; for diagnostics and tests.
  bool BarrierActive();
  // WaitBarrierActive waits until a DrainQueued is in force (true) or ctx ends (false); for tests
  // that act while a barrier stands.
  bool WaitBarrierActive(const base::Context& ctx);

 private:
  struct queuedTask {
    uint64_t seq = 0;
    bool account = false;  // of the account scope: the barrier does not wait for it
    std::function<void()> fn;
  };
  // One scope's queue; it lives while the scope has work waiting or running.
  struct executionQueue {
    std::string key;  // kind, NUL, id
    bool account = false;
    std::deque<queuedTask> pending;
  };
  // One entry of the pool's ready list: a scope whose next task may run, or one unscoped task.
  struct ready {
    executionQueue* scope = nullptr;
    queuedTask task;  // unscoped only
  };

  using queueMap = std::unordered_map<std::string, std::unique_ptr<executionQueue>>;

  static std::string keyOf(std::string_view kind, std::string_view id);
  queueMap::iterator newQueueLocked(std::string key, bool account);
  void retireQueueLocked(executionQueue* q);
  bool pushReadyLocked(ready r);
  void workerLoop();
  bool retireLocked();
  void finishLocked(const queuedTask& t, executionQueue* scope);
  bool wakeOneLocked();
  bool spinForWorkLocked(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  std::condition_variable cond_;      // barrier waiters, and WaitBarrierActive
  std::condition_variable work_;      // idle pool threads
  std::condition_variable finished_;  // Shutdown waiting for outstanding work
  queueMap queues_;
  std::vector<queueMap::node_type> spare_;  // retired queues, kept for reuse
  std::deque<ready> ready_;
  size_t counted_ = 0;         // accepted unscoped tasks and running scoped ones, outside the account scope
  size_t accountRunning_ = 0;  // running tasks of the account scope
  size_t outstanding_ = 0;     // scope queues plus unscoped tasks not yet finished
  bool closed_ = false;
  uint64_t nextSeq_ = 0;
  uint64_t barrierSeq_ = 0;
  int64_t barrierPending_ = 0;
  bool barrierActive_ = false;
  uint64_t barrierGen_ = 0;

  const size_t maxWorkers_;
  size_t idle_ = 0;
  size_t wakesPending_ = 0;  // idle threads notified that have not looked yet
  size_t spinning_ = 0;      // threads looking for ready work without the lock
  std::atomic<size_t> readyCount_{0};  // ready_.size(), for the spinning threads
  bool stopWorkers_ = false;
  std::vector<std::thread> threads_;
  std::mutex joinMu_;
};

}  // namespace quillo::core::execution
