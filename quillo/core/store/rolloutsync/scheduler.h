// The syncer's scheduling state: one record per session with work pending, the high and the
// normal queue, and the hand-out rule that lets a normal session through after at most eight high
// ones. Guarded by mu; timer callbacks reach it through a weak reference, so that a timer firing
// after the syncer is gone does nothing. Internal to the package; exported for its tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::core::store::rolloutsync::internal {

// The most high-priority hand-outs between two normal-priority ones.
inline constexpr int kHighBurstLimit = 8;

// flushWaiter is a FlushGroup call waiting for its group; done takes one result (none: success),
// or then, for a caller that does not wait (FlushGroupThen). Answer hands the one result on.
struct flushWaiter {
  explicit flushWaiter(int64_t g) : groupID(g) {}
  int64_t groupID;
  base::Chan<base::Error> done{1};
  std::function<void(base::Error)> then;
  // The ends of the caller's context and of the syncer's, which answer a waiter no pass has.
  base::Subscription callerEnded, syncerEnded;
  std::atomic<bool> answered{false};

  void answer(base::Error result) {
    if (answered.exchange(true)) return;
    if (then) {
      then(std::move(result));
    } else {
      (void)done.TrySend(std::move(result));  // one slot, one answer: never full
    }
  }
};

struct syncWorker;
using syncWorkerPtr = std::shared_ptr<syncWorker>;
using sessionQueue = std::list<syncWorkerPtr>;

struct syncWorker {
  explicit syncWorker(std::string id) : sessionID(std::move(id)) {}
  std::string sessionID;
  bool wake = false;  // a wake-up arrived that no hand-out has consumed yet
  bool queued = false;
  bool running = false;
  bool high = false;          // sticky for the life of the record
  bool handedNormal = false;  // the running pass was handed out from the normal queue
  std::optional<sessionQueue::iterator> element;
  sessionQueue* queue = nullptr;
  std::vector<std::shared_ptr<flushWaiter>> waiters;
  bool more = false;
  base::Error passErr;
  bool retryScheduled = false;
  bool retryFailure = false;
  uint64_t retryGeneration = 0;
  bool fileRetryScheduled = false;
  uint64_t fileRetryGeneration = 0;
  int64_t fileCursor = 0;
};

// AfterFunc runs a callback once after a delay.
using AfterFunc = std::function<void(base::Duration, std::function<void()>)>;

class scheduler : public std::enable_shared_from_this<scheduler> {
 public:
  std::mutex mu;
  std::condition_variable workerCond;
  bool started = false;
  bool closed = false;
  std::unordered_map<std::string, syncWorkerPtr> workers;
  sessionQueue highQueue;
  sessionQueue normalQueue;
  int normalRunning = 0;
  int highBurst = 0;
  // The workers: up to maxWorkers live, started by spawn (with mu held; false when none could
  // start) as records are queued beyond those waiting; one that waited its idle time for nothing
  // ends, so an idle syncer holds no thread. A new worker counts as waiting until it takes a record.
  int maxWorkers = 0;
  int liveWorkers = 0;
  int waitingWorkers = 0;
  std::function<bool()> spawn;

  // wake finds or makes the session's record, raises it to high priority when asked, adds the
  // waiter, and queues it: "syncer is not started", "syncer is closed".
  base::Result<syncWorkerPtr> wake(const std::string& sessionID, bool high,
                                   std::shared_ptr<flushWaiter> waiter = nullptr);
  // enqueueLocked queues an idle record at the back of its queue.
  void enqueueLocked(const syncWorkerPtr& w);
  // takeWorkerLocked hands out the next record, or none.
  syncWorkerPtr takeWorkerLocked();
  // finishPassLocked puts a record back after its pass: queued again, kept for a timer or dropped.
  void finishPassLocked(const syncWorkerPtr& w, bool stopping);
  // armDelay arranges the session's delay (failure backoff or pacing pause) or file-drop retry
  // through afterFunc; nothing when the session has no record, the scheduler is closed or such a
  // timer is already pending. True when a timer was armed.
  bool armDelay(const std::string& sessionID, base::Duration delay, bool failure, bool file,
                const AfterFunc& afterFunc);
  // wantWorkersLocked starts workers while records queued outnumber the workers waiting.
  void wantWorkersLocked();
  // resetLocked empties the records and the queues.
  void resetLocked();

  syncWorkerPtr findLocked(const std::string& sessionID) const;

 private:
  void unlinkLocked(syncWorker& w);
  void timerFired(const std::string& sessionID, const std::weak_ptr<syncWorker>& rec, uint64_t generation,
                  bool file);
};

}  // namespace quillo::core::store::rolloutsync::internal
