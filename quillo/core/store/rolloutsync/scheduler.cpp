// Queues, hand-outs and delay timers of the syncer.
#include "quillo/core/store/rolloutsync/scheduler.h"

#include <algorithm>

namespace quillo::core::store::rolloutsync::internal {

syncWorkerPtr scheduler::findLocked(const std::string& sessionID) const {
  auto it = workers.find(sessionID);
  return it == workers.end() ? nullptr : it->second;
}

void scheduler::unlinkLocked(syncWorker& w) {
  if (w.element && w.queue) w.queue->erase(*w.element);
  w.element.reset();
  w.queue = nullptr;
  w.queued = false;
}

base::Result<syncWorkerPtr> scheduler::wake(const std::string& sessionID, bool high,
                                            std::shared_ptr<flushWaiter> waiter) {
  std::lock_guard lk(mu);
  if (!started) return std::unexpected(base::New("syncer is not started"));
  if (closed) return std::unexpected(base::New("syncer is closed"));
  syncWorkerPtr w = findLocked(sessionID);
  if (!w) {
    w = std::make_shared<syncWorker>(sessionID);
    workers.emplace(sessionID, w);
  }
  bool wasHigh = w->high;
  w->high = wasHigh || high;
  if (waiter) w->waiters.push_back(std::move(waiter));
  w->wake = true;
  // A live wake-up cuts a pacing pause short; a failure backoff runs its course.
  if (high && w->retryScheduled && !w->retryFailure) {
    w->retryScheduled = false;
    ++w->retryGeneration;
  }
  if (w->queued && !wasHigh && w->high) {
    unlinkLocked(*w);
    w->element = highQueue.insert(highQueue.end(), w);
    w->queue = &highQueue;
    w->queued = true;
  } else {
    enqueueLocked(w);
  }
  workerCond.notify_all();
  return w;
}

void scheduler::enqueueLocked(const syncWorkerPtr& w) {
  if (w->queued || w->running || w->retryScheduled) return;
  sessionQueue& q = w->high ? highQueue : normalQueue;
  w->element = q.insert(q.end(), w);
  w->queue = &q;
  w->queued = true;
  wantWorkersLocked();
  workerCond.notify_one();
}

void scheduler::wantWorkersLocked() {
  const size_t queued = highQueue.size() + normalQueue.size();
  while (!closed && spawn && liveWorkers < maxWorkers && static_cast<size_t>(waitingWorkers) < queued) {
    ++liveWorkers;
    ++waitingWorkers;
    if (!spawn()) {
      --liveWorkers;
      --waitingWorkers;
      return;
    }
  }
}

syncWorkerPtr scheduler::takeWorkerLocked() {
  bool normal =
      normalRunning == 0 && !normalQueue.empty() && (highQueue.empty() || highBurst >= kHighBurstLimit);
  if (!normal && highQueue.empty()) return nullptr;
  syncWorkerPtr w = normal ? normalQueue.front() : highQueue.front();
  unlinkLocked(*w);
  w->running = true;
  w->more = false;
  w->passErr = {};
  w->wake = false;
  w->handedNormal = normal;
  if (normal) {
    ++normalRunning;
    highBurst = 0;
  } else {
    highBurst = std::min(highBurst + 1, kHighBurstLimit);
  }
  return w;
}

void scheduler::finishPassLocked(const syncWorkerPtr& w, bool stopping) {
  w->running = false;
  if (w->handedNormal) {
    --normalRunning;
    w->handedNormal = false;
  }
  auto drop = [&] {
    auto it = workers.find(w->sessionID);
    if (it != workers.end() && it->second == w) workers.erase(it);
  };
  if (stopping) {
    drop();
  } else if (!w->retryScheduled && (w->more || w->wake)) {
    enqueueLocked(w);
  } else if (!w->retryScheduled && !w->fileRetryScheduled) {
    drop();
  }
  workerCond.notify_all();
}

bool scheduler::armDelay(const std::string& sessionID, base::Duration delay, bool failure, bool file,
                         const AfterFunc& afterFunc) {
  std::weak_ptr<syncWorker> rec;
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu);
    syncWorkerPtr w = findLocked(sessionID);
    if (!w || closed) return false;
    if (file) {
      if (w->fileRetryScheduled) return false;
      w->fileRetryScheduled = true;
      generation = ++w->fileRetryGeneration;
    } else {
      if (w->retryScheduled) return false;
      w->retryScheduled = true;
      w->retryFailure = failure;
      generation = ++w->retryGeneration;
    }
    rec = w;
  }
  std::weak_ptr<scheduler> self = weak_from_this();
  afterFunc(delay, [self, sessionID, rec, generation, file] {
    if (auto s = self.lock()) s->timerFired(sessionID, rec, generation, file);
  });
  return true;
}

void scheduler::timerFired(const std::string& sessionID, const std::weak_ptr<syncWorker>& rec,
                           uint64_t generation, bool file) {
  std::lock_guard lk(mu);
  syncWorkerPtr w = rec.lock();
  if (closed || !w || findLocked(sessionID) != w) return;
  if (file) {
    if (w->fileRetryGeneration != generation) return;
    w->fileRetryScheduled = false;
  } else {
    if (w->retryGeneration != generation) return;
    w->retryScheduled = false;
  }
  w->more = true;
  enqueueLocked(w);
}

void scheduler::resetLocked() {
  workers.clear();
  highQueue.clear();
  normalQueue.clear();
}

}  // namespace quillo::core::store::rolloutsync::internal
