// The lifecycle of a worker: its snapshot and events, pings, idle reaps, process stops and the
// background reaps of killed processes with their bounded wait at close.
#include <nlohmann/json.hpp>

#include "adk/sandbox/pyworker/worker.h"
#include "adk/sandbox/pyworker/worker_internal.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::sandbox::pyworker {

using namespace std::chrono_literals;
using internal::pythonProcess;

namespace {
constexpr base::Duration kCloseWait = 3s;
}

void PythonWorker::SetLifecycleObserver(PythonLifecycleObserver observer) {
  std::lock_guard g(mu_);
  lifecycle_.observer = std::move(observer);
}

PythonWorkerSnapshot PythonWorker::LifecycleSnapshot() {
  std::lock_guard g(mu_);
  return snapshotLocked();
}

PythonWorkerSnapshot PythonWorker::snapshotLocked() const {
  PythonWorkerSnapshot s{.Activity = lifecycle_.activity,
                         .LastActivityAt = lifecycle_.lastActivityAt,
                         .LastPingAt = lifecycle_.lastPingAt,
                         .FailureCategory = lifecycle_.failureCategory,
                         .RestartCount = lifecycle_.restartCount,
                         .IdleReapCount = lifecycle_.idleReapCount,
                         .LastRestartReason = lifecycle_.lastRestartReason,
                         .LastReapReason = lifecycle_.lastReapReason,
                         .TerminationUnconfirmed = terminationUnconfirmed_};
  if (closed_) {
    s.State = "closed";
    return s;
  }
  if (opts_.PythonExe.empty() || opts_.RuntimeRoot.empty()) {
    s.State = "unavailable";
    return s;
  }
  const bool attached = process_ && process_->hasRuntime();
  if (!lifecycle_.activity.empty()) {
    s.State = "busy";
  } else if (running_ && attached) {
    s.State = "idle";
  } else {
    s.State = "stopped";
  }
  if (attached) s.PID = process_->PID();
  return s;
}

void PythonWorker::emit(const PythonLifecycleObserver& obs, std::string type, std::string reason,
                        PythonWorkerSnapshot snap, base::Duration d) {
  if (!obs) return;
  obs(PythonLifecycleEvent{.Type = std::move(type), .Reason = std::move(reason), .Snapshot = std::move(snap), .Duration = d});
}

void PythonWorker::beginActivity(const std::string& activity) {
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      lifecycle_.activity = activity;
      if (activity != "ping") lifecycle_.lastActivityAt = clock_->Now();
    }
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  emit(obs, "activity_started", activity, std::move(snap));
}

void PythonWorker::finishActivity(const std::string& activity, const std::string& category) {
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  {
    std::lock_guard g(mu_);
    if (lifecycle_.activity == activity) lifecycle_.activity.clear();
    if (!closed_ && activity != "ping") {
      lifecycle_.lastActivityAt = clock_->Now();
      lifecycle_.failureCategory = category;
    }
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  emit(obs, "activity_result", category.empty() ? "success" : "failure", std::move(snap));
}

void PythonWorker::recordFailure(const std::string& category) {
  if (category.empty()) return;
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  {
    std::lock_guard g(mu_);
    if (!closed_) lifecycle_.failureCategory = category;
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  emit(obs, "activity_result", "failure", std::move(snap));
}

std::string PythonWorker::workerStartedLocked() {
  std::string reason = "initial_start";
  if (lifecycle_.started) {
    ++lifecycle_.restartCount;
    reason = lifecycle_.pendingRestart.empty() ? "restart" : lifecycle_.pendingRestart;
  }
  lifecycle_.started = true;
  lifecycle_.pendingRestart.clear();
  lifecycle_.lastRestartReason = reason;
  if (lifecycle_.lastActivityAt == base::Time{}) lifecycle_.lastActivityAt = clock_->Now();
  return reason;
}

void PythonWorker::workerStoppedLocked() {
  if (closed_) return;
  lifecycle_.activity.clear();
  lifecycle_.pendingRestart = "process_exit";
  lifecycle_.failureCategory = "transport";
}

bool PythonWorker::clearProcessLocked(const procPtr& proc) {
  if (!proc || process_ != proc) return false;
  running_ = false;
  process_.reset();
  stdout_.reset();
  return true;
}

void PythonWorker::stopProcess(const procPtr& proc) {
  if (!proc) return;
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  bool detached;
  {
    std::lock_guard g(mu_);
    detached = clearProcessLocked(proc);
    if (detached) {
      workerStoppedLocked();
      snap = snapshotLocked();
      obs = lifecycle_.observer;
    }
  }
  if (detached) emit(obs, "worker_stopped", "process_exit", std::move(snap));
  (void)proc->killAndWait();
}

void PythonWorker::discardProcess(const procPtr& proc) {
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  bool detached;
  {
    std::lock_guard g(mu_);
    detached = clearProcessLocked(proc);
    if (detached) {
      workerStoppedLocked();
      snap = snapshotLocked();
      obs = lifecycle_.observer;
    }
  }
  if (!detached) return;  // whoever replaced it stops it
  emit(obs, "worker_stopped", "process_exit", std::move(snap));
  startDetachedReap(proc);
}

void PythonWorker::startDetachedReap(const procPtr& proc) {
  if (!proc) return;
  {
    std::lock_guard g(mu_);
    if (detachedReaps_.contains(proc)) return;
    if (detachedReaps_.empty()) detachedReapsDone_ = std::make_shared<base::Signal>();
    detachedReaps_.insert(proc);
  }
  tasks_.Go([this, proc] {
    (void)proc->killAndWait();
    std::shared_ptr<base::Signal> done;
    {
      std::lock_guard g(mu_);
      detachedReaps_.erase(proc);
      if (detachedReaps_.empty() && detachedReapsDone_) {
        done = std::move(detachedReapsDone_);
        detachedReapsDone_.reset();
        terminationUnconfirmed_ = false;
      }
    }
    if (done) done->Fire();
  });
}

base::Error PythonWorker::joinDetachedReaps(base::Duration limit) {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard g(mu_);
    done = detachedReapsDone_;
    if (!done) {
      terminationUnconfirmed_ = false;
      return {};
    }
  }
  auto timedOut = std::make_shared<base::Signal>();
  base::Timer timer = clock_->AfterFunc(limit, [timedOut] { timedOut->Fire(); });
  std::mutex m;
  std::condition_variable cv;
  bool woke = false;
  auto wake = [&] {
    std::lock_guard g(m);
    woke = true;
    cv.notify_all();
  };
  {
    base::Subscription a = done->OnFire(wake);
    base::Subscription b = timedOut->OnFire(wake);
    std::unique_lock l(m);
    cv.wait(l, [&] { return woke; });
  }
  timer.Stop();
  if (done->Fired()) return {};
  bool outstanding;
  std::string state;
  {
    std::lock_guard g(mu_);
    outstanding = detachedReapsDone_ != nullptr;
    if (outstanding) terminationUnconfirmed_ = true;
    state = snapshotLocked().State;
  }
  if (outstanding) {
    emitRuntimeDiagnostic({.Event = "python.worker.termination.unconfirmed",
                           .Reason = "shutdown_reap_timeout",
                           .Duration = limit,
                           .State = state});
  }
  return ErrPythonWorkerTerminationUnconfirmed;
}

std::string PythonWorker::failureForOperation(const base::Context& ctx, const std::string& activity,
                                              const base::Result<Json>& r) const {
  const bool deadlinePassed = base::Is(ctx.Err(), base::DeadlineExceeded);
  const bool cancelled = base::Is(ctx.Err(), base::Canceled);
  if (!r) {
    if (deadlinePassed) return "timeout";
    if (cancelled) return "canceled";
    if (base::Is(r.error(), ErrManagedPythonUnavailable)) return "unavailable";
    if (activity == "control") return "control";
    return "transport";
  }
  if (base::json::TextMember(*r, "err").empty()) return "";
  if (deadlinePassed) return "timeout";
  if (cancelled) return "canceled";
  if (activity == "control") return "control";
  if (activity == "pip_install") return "pip";
  if (activity == "ping") return "transport";
  return "python";
}

base::Error PythonWorker::Close() {
  bool wasClosed;
  procPtr proc;
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  {
    std::lock_guard g(mu_);
    wasClosed = closed_;
    closed_ = true;
    proc = process_;
    running_ = false;
    process_.reset();
    stdout_.reset();
    lifecycle_.activity.clear();
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  if (!wasClosed) emit(obs, "worker_closed", "close", std::move(snap));
  startDetachedReap(proc);
  if (joinDetachedReaps(kCloseWait)) {
    reportDiagnostic("python worker termination unconfirmed after bounded shutdown reap");
    return ErrPythonWorkerTerminationUnconfirmed;
  }
  return {};
}

// ---- ping and idle reap

PythonPingResult PythonWorker::TryPing(const base::Context& ctx) {
  std::unique_lock r(requestMu_, std::try_to_lock);
  if (!r.owns_lock()) {
    PythonWorkerSnapshot snap;
    PythonLifecycleObserver obs;
    {
      std::lock_guard g(mu_);
      snap = snapshotLocked();
      obs = lifecycle_.observer;
    }
    emit(obs, "ping", "busy", snap);
    return {.Skipped = true, .Reason = "busy", .Snapshot = std::move(snap)};
  }
  int64_t id = 0;
  {
    std::string reason;
    PythonWorkerSnapshot snap;
    PythonLifecycleObserver obs;
    {
      std::lock_guard g(mu_);
      if (closed_) {
        reason = "close";
      } else if (opts_.PythonExe.empty() || opts_.RuntimeRoot.empty()) {
        reason = "unavailable";
      } else if (!lifecycle_.activity.empty()) {
        reason = "busy";
      } else if (!(running_ && process_ && process_->stdinWriter() && stdout_)) {
        reason = "stopped";
      }
      if (reason.empty()) {
        id = ++reqSeq_;
      } else {
        snap = snapshotLocked();
        obs = lifecycle_.observer;
      }
    }
    if (!reason.empty()) {
      emit(obs, "ping", reason, snap);
      return {.Skipped = true, .Reason = reason, .Snapshot = std::move(snap)};
    }
  }
  beginActivity("ping");
  const base::Time began = clock_->Now();
  auto reply = sendPing(ctx, id);
  finishActivity("ping", failureForOperation(ctx, "ping", reply));
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  if (!reply) {
    {
      std::lock_guard g(mu_);
      snap = snapshotLocked();
      obs = lifecycle_.observer;
    }
    emit(obs, "ping", "failure", snap);
    const base::Error& err = reply.error();
    if (!base::Is(err, base::Canceled)) {
      const bool timeout = base::Is(err, base::DeadlineExceeded) || base::Is(ctx.Err(), base::DeadlineExceeded);
      emitRuntimeDiagnostic({.Event = "python.worker.ping.failed",
                             .Reason = timeout ? "ping_timeout" : "ping_transport_failure",
                             .Duration = clock_->Now() - began,
                             .State = snap.State});
    }
    return {.Responded = false, .Skipped = false, .Reason = "failure", .Snapshot = std::move(snap), .Err = err};
  }
  {
    std::lock_guard g(mu_);
    if (!closed_) lifecycle_.lastPingAt = clock_->Now();
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  emit(obs, "ping", "pong", snap);
  return {.Responded = true, .Skipped = false, .Reason = "pong", .Snapshot = std::move(snap)};
}

base::Result<Json> PythonWorker::sendPing(const base::Context& ctx, int64_t id) {
  requestLine sent = writeRequestLine(base::json::Marshal(Json{{"id", id}, {"type", "ping"}}));
  const procPtr proc = sent.Proc;
  const std::shared_ptr<internal::replyReader> replies = sent.Out;
  if (!proc) return std::unexpected(base::New("python ping transport unavailable"));
  if (sent.Err) {
    discardProcess(proc);
    return std::unexpected(base::Errorf("write python ping: %w", sent.Err));
  }
  auto wait = std::make_shared<internal::requestWait>();
  internal::listening listen(replies, wait);
  base::Subscription sub = ctx.Done().OnFire([wait] { wait->notify(); });
  base::Error err;
  for (;;) {
    {
      std::unique_lock l(wait->mu);
      wait->cv.wait(l, [&] { return ctx.Done().Fired() || replies->Ready(); });
    }
    if (ctx.Done().Fired()) {
      err = ctx.Err();
      break;
    }
    auto next = replies->Take();
    if (!next) continue;
    if (!*next) {
      err = base::Errorf("read python ping: %w", next->error());
      break;
    }
    auto m = internal::parseObject(base::TrimSpace(**next));
    if (!m || base::json::TextMember(*m, "type") != "pong") continue;
    const Json* mid = base::json::FindMember(*m, "id");
    if (!mid || !mid->is_number() || internal::idOf(*m) != id) continue;
    return std::move(*m);
  }
  discardProcess(proc);
  return std::unexpected(err);
}

PythonIdleReapResult PythonWorker::ReapIdle(base::Duration idleLimit) { return ReapIdleAt(clock_->Now(), idleLimit); }

PythonIdleReapResult PythonWorker::ReapIdleAt(base::Time now, base::Duration idleLimit) {
  std::unique_lock r(requestMu_, std::try_to_lock);
  PythonWorkerSnapshot snap;
  PythonLifecycleObserver obs;
  if (!r.owns_lock()) {
    {
      std::lock_guard g(mu_);
      snap = snapshotLocked();
      obs = lifecycle_.observer;
    }
    emit(obs, "worker_reaped", "busy", snap);
    return {.Skipped = true, .Reason = "busy", .Snapshot = std::move(snap)};
  }
  if (idleLimit < base::Duration::zero()) idleLimit = base::Duration::zero();
  std::string reason;
  procPtr proc;
  base::Duration idleFor{};
  uint64_t reaps = 0;
  {
    std::lock_guard g(mu_);
    const base::Time last = lifecycle_.lastActivityAt;
    if (closed_) {
      reason = "close";
    } else if (opts_.PythonExe.empty() || opts_.RuntimeRoot.empty()) {
      reason = "unavailable";
    } else if (!lifecycle_.activity.empty()) {
      reason = "busy";
    } else if (!running_ || !process_) {
      reason = "stopped";
    } else if (last == base::Time{} || now < last || now - last < idleLimit) {
      reason = "not_idle";
    }
    if (reason.empty()) {
      idleFor = now - last;
      proc = process_;
      clearProcessLocked(proc);
      lifecycle_.activity.clear();
      lifecycle_.pendingRestart = "idle_reap";
      reaps = ++lifecycle_.idleReapCount;
      lifecycle_.lastReapReason = "idle_reap";
    }
    snap = snapshotLocked();
    obs = lifecycle_.observer;
  }
  if (!reason.empty()) {
    emit(obs, "worker_reaped", reason, snap);
    return {.Skipped = true, .Reason = reason, .Snapshot = std::move(snap)};
  }
  (void)proc->killAndWait();
  emit(obs, "worker_reaped", "idle_reap", snap);
  emitRuntimeDiagnostic({.Event = "python.worker.idle_reaped",
                         .Reason = "idle_timeout",
                         .Duration = idleFor,
                         .State = snap.State,
                         .Count = reaps});
  return {.Reaped = true, .Skipped = false, .Reason = "idle_reap", .Snapshot = LifecycleSnapshot()};
}

}  // namespace adk::sandbox::pyworker
