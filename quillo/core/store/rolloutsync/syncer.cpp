// The syncer's life: start-up recovery, the workers, Close, waking sessions, FlushGroup and the
// counting of failures.
#include "quillo/core/store/rolloutsync/syncer.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <random>
#include <tuple>

#include "base/detached.h"
#include "base/fmt.h"
#include "quillo/core/store/rolloutsync/failure.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/qvoclients/errors/errors.h"

namespace quillo::core::store::rolloutsync {

namespace {

telemetry::NoopRecorder& noopSyncRecorder() {
  static telemetry::NoopRecorder noop;
  return noop;
}

double defaultJitterRand() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// parseFlushGroupID reads a base-10 signed 64-bit number, an optional sign first.
std::optional<int64_t> parseFlushGroupID(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// refuseSessionID: the store refuses every operation on an id outside its rule, so a pass of one
// could only fail and re-arm for ever; such an id is never woken.
base::Error refuseSessionID(const std::string& sessionID) {
  if (rollout::ValidSessionID(sessionID)) return {};
  return base::Errorf("%w: invalid session id %q", rollout::ErrInvalidArgument, sessionID);
}

}  // namespace

namespace internal {

uploadFailureClass classifyUploadFailure(const base::Error& err) {
  if (!err) return uploadFailureClass::none;
  std::string code = rer_over::qvoclients::errors::ParseError(err).Code();
  if (code == "SessionNotExisted") return uploadFailureClass::sessionMissing;
  if (code == "ChunkUploadInProgress") return uploadFailureClass::conflict;
  return uploadFailureClass::other;
}

std::string syncMetricFailureReason(const base::Error& err, bool storage) {
  if (base::Is(err, rollout::ErrInvalidArgument)) return "invalid_argument";
  if (base::Is(err, rollout::ErrDuplicateAppend)) return "duplicate_append";
  if (base::Is(err, rollout::ErrInvalidCursor)) return "invalid_cursor";
  if (base::Is(err, rollout::ErrCorruptData)) return "corrupt_data";
  if (base::Is(err, rollout::ErrBackendUnavailable)) return "backend_unavailable";
  if (base::Is(err, rollout::ErrPermissionDenied)) return "permission_denied";
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  if (base::Is(err, base::Canceled)) return "canceled";
  std::string code = rer_over::qvoclients::errors::ParseError(err).Code();
  if (code == "Timeout" || code == "ContextDeadlineExceeded") return "timeout";
  if (code == "ContextCanceled") return "canceled";
  switch (classifyUploadFailure(err)) {
    case uploadFailureClass::conflict:
      return "conflict";
    case uploadFailureClass::sessionMissing:
      return "session_not_existed";
    default:
      break;
  }
  return storage ? "storage" : "network";
}

std::string syncFailureReason(const base::Error& err) {
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  if (base::Is(err, base::Canceled)) return "canceled";
  switch (classifyUploadFailure(err)) {
    case uploadFailureClass::conflict:
      return "conflict";
    case uploadFailureClass::sessionMissing:
      return "session_missing";
    default:
      return "request_failed";
  }
}

}  // namespace internal

Syncer::Syncer(rollout::SyncSource* source, std::shared_ptr<ChunkClient> client, Options opts)
    : source_(source),
      client_(std::move(client)),
      opts_(std::move(opts)),
      sched_(std::make_shared<internal::scheduler>()),
      telemetry_(&noopSyncRecorder()),
      loopEnd_(std::make_shared<loopEnd>(loopEnd{.fn = opts_.LoopEnded})),
      tasks_(opts_.Lifetime) {
  if (opts_.RetryMinimum <= base::Duration::zero()) opts_.RetryMinimum = std::chrono::seconds(1);
  if (opts_.RetryMaximum < opts_.RetryMinimum) opts_.RetryMaximum = opts_.RetryMinimum;
  if (opts_.ConflictBackoff <= base::Duration::zero()) opts_.ConflictBackoff = std::chrono::seconds(3);
  if (opts_.UploadTimeout <= base::Duration::zero()) opts_.UploadTimeout = std::chrono::seconds(60);
  if (opts_.Concurrency < 1) opts_.Concurrency = 5;
  if (opts_.WorkerIdle <= base::Duration::zero()) opts_.WorkerIdle = std::chrono::seconds(5);
  if (!opts_.Now) opts_.Now = [] { return base::RealClock().Now(); };
  if (!opts_.AfterFunc) {
    opts_.AfterFunc = [](base::Duration d, std::function<void()> fn) {
      (void)base::RealClock().AfterFunc(
          d, std::move(fn));  // the handle is not needed: a late callback finds nothing to do
    };
  }
  if (!opts_.JitterRand) opts_.JitterRand = defaultJitterRand;
  // The syncer's own context, never the caller's of Start; made here so that it never changes
  // while MarkBackfilled or a FlushGroup reads it.
  std::tie(ctx_, cancel_) = base::WithCancel(opts_.Lifetime);
  // The workers wait for work on the scheduler's condition: the end of the lifetime, as much as
  // Close, must wake them for them to stop.
  // No worker may be live then (an idle syncer holds none): then its end is told here.
  ctxEnded_ = base::AfterFunc(ctx_, [sched = sched_, end = loopEnd_] {
    bool tell = false;
    {
      std::lock_guard lk(sched->mu);
      sched->workerCond.notify_all();
      tell = sched->started && sched->liveWorkers == 0 && !end->told;
      if (tell) end->told = true;
    }
    if (tell && end->fn) end->fn("sync workers", {});
  });
}

std::unique_ptr<Syncer> NewSyncer(rollout::SyncSource* source, std::shared_ptr<ChunkClient> client,
                                  Options opts) {
  return std::make_unique<Syncer>(source, std::move(client), std::move(opts));
}

Syncer::~Syncer() { (void)Close(); }  // Close never fails

void Syncer::SetTelemetryRecorder(telemetry::Recorder* recorder) {
  std::lock_guard lk(sched_->mu);
  telemetry_ = recorder ? recorder : &noopSyncRecorder();
}

base::Error Syncer::Start(const base::Context& ctx) {
  if (!source_ || !client_) return base::New("rollout syncer is not configured");
  {
    std::lock_guard lk(sched_->mu);
    if (sched_->closed) return base::New("syncer is closed");
    if (sched_->started) return base::New("syncer is already started");
    sched_->started = true;
  }
  auto ids = source_->SessionIDs(ctx);
  if (!ids) {
    recordSyncFailure("recovery", ids.error(), true);
    (void)Close();  // Close never fails
    return base::Errorf("recover pending sessions: %w", ids.error());
  }
  std::lock_guard lk(sched_->mu);
  if (sched_->closed) return base::New("syncer is closed");
  // Workers start as sessions are queued, up to Concurrency, and end once idle.
  sched_->maxWorkers = opts_.Concurrency;
  sched_->spawn = [this] {
    return tasks_.Go([this] {
      runWorker();
      workerStopped();
    });
  };
  sched_->wantWorkersLocked();
  tasks_.Go([this, ids = std::move(*ids)]() mutable { recoverSessions(std::move(ids)); });
  return {};
}

void Syncer::recoverSessions(std::vector<std::string> sessionIDs) {
  for (const std::string& id : sessionIDs) {
    if (ctx_.Err()) return;
    if (refuseSessionID(id)) continue;  // the local store lists none; another source might
    auto w = sched_->wake(id, false);
    if (w) continue;
    if (ctx_.Err()) return;
    recordSyncFailure("recovery", w.error(), false);
    rer_over::pkg::logs::WithFields({"session_id", id})
        ->WithError(w.error())
        ->Warn("rollout recovery notify failed; continuing with next session");
  }
}

base::Error Syncer::Close() {
  {
    std::unique_lock lk(sched_->mu);
    if (sched_->closed) {
      base::Signal done = closeDone_;
      lk.unlock();
      done.Wait();
      return {};
    }
    sched_->closed = true;
  }
  cancel_();
  {
    std::lock_guard lk(sched_->mu);
    sched_->workerCond.notify_all();
  }
  tasks_.Wait();
  {
    std::lock_guard lk(sched_->mu);
    sched_->resetLocked();
  }
  closeDone_.Fire();
  return {};
}

void Syncer::runWorker() {
  // The worker counts as waiting (sched_->waitingWorkers) from its start and between passes.
  std::unique_lock lk(sched_->mu);
  for (;;) {
    internal::syncWorkerPtr w;
    const auto idleUntil = std::chrono::steady_clock::now() + opts_.WorkerIdle;
    for (;;) {
      if (sched_->closed || ctx_.Err()) break;
      w = sched_->takeWorkerLocked();
      if (w) break;
      if (sched_->workerCond.wait_until(lk, idleUntil) == std::cv_status::timeout) {
        w = sched_->takeWorkerLocked();
        break;  // with the record that came at the last moment, or to end
      }
    }
    --sched_->waitingWorkers;
    if (!w) return;  // idle for WorkerIdle, or stopping: a new worker starts with new work
    lk.unlock();
    synchronizeSessionPass(w->sessionID);
    completeFlushWaiters(w);
    releaseGroupIDs(w->sessionID);
    lk.lock();
    ++sched_->waitingWorkers;  // before the record is queued again: no new worker for it
    sched_->finishPassLocked(w, sched_->closed || ctx_.Err());
  }
}

int Syncer::Workers() const {
  std::lock_guard lk(sched_->mu);
  return sched_->liveWorkers;
}

void Syncer::workerStopped() {
  bool tell = false;
  {
    std::lock_guard lk(sched_->mu);
    --sched_->liveWorkers;
    tell = sched_->liveWorkers == 0 && (sched_->closed || ctx_.Err()) && !loopEnd_->told;
    if (tell) loopEnd_->told = true;
  }
  if (tell && loopEnd_->fn) loopEnd_->fn("sync workers", {});
}

void Syncer::releaseGroupIDs(const std::string& sessionID) {
  if (auto* releaser = source_->Releaser()) releaser->ReleaseGroupIDs(sessionID);
}

base::Error Syncer::Notify(const std::string& sessionID) {
  if (base::Error err = refuseSessionID(sessionID)) return err;
  auto w = sched_->wake(sessionID, true);
  return w ? base::Error{} : w.error();
}

base::Error Syncer::Enqueue(const base::Context&, const std::string& sessionID, const std::vector<int64_t>&) {
  return Notify(sessionID);
}

base::Error Syncer::EnqueueDrop(const base::Context&, const std::string& sessionID,
                                const std::vector<int64_t>&) {
  return Notify(sessionID);
}

base::Error Syncer::FlushGroup(const base::Context& ctx, const std::string& sessionID,
                               const std::string& groupID) {
  auto got = std::make_shared<base::Chan<base::Error>>(1);
  FlushGroupThen(ctx, sessionID, groupID, [got](base::Error err) { (void)got->TrySend(std::move(err)); });
  // Answered once whatever happens, by a pass or by the end of ctx or of the syncer: the wait
  // runs to that answer.
  return *got->Recv(base::Detached());
}

void Syncer::FlushGroupThen(const base::Context& ctx, const std::string& sessionID, const std::string& groupID,
                            std::function<void(base::Error)> done) {
  auto refused = [&]() -> base::Error {
    if (auto err = ctx.Err()) return err;
    if (sessionID.empty()) return base::New("flush session id is required");
    if (base::Error err = refuseSessionID(sessionID)) return err;
    return {};
  }();
  if (refused) return done(std::move(refused));
  std::optional<int64_t> g = parseFlushGroupID(groupID);
  if (!g || *g <= 0) return done(base::Errorf("rollout syncer: invalid group id %q", groupID));

  auto waiter = std::make_shared<internal::flushWaiter>(*g);
  waiter->then = std::move(done);
  auto w = sched_->wake(sessionID, true, waiter);
  if (!w) return waiter->answer(w.error());
  // The end of either context answers the waiter, unless a pass did first; the waiter leaves its
  // session's list either way (a pass drops those it answers).
  auto ended = [sched = sched_, worker = *w, weak = std::weak_ptr<internal::flushWaiter>(waiter)](
                   const base::Context& which) {
    std::shared_ptr<internal::flushWaiter> waiter = weak.lock();
    if (!waiter) return;
    {
      std::lock_guard lk(sched->mu);
      auto& ws = worker->waiters;
      ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
    }
    waiter->answer(which.Err());
  };
  // The syncer's end first: a caller's context that ends with it reports the syncer's.
  base::Subscription syncerEnded = base::AfterFunc(ctx_, [ended, syncCtx = ctx_] { ended(syncCtx); });
  base::Subscription callerEnded = base::AfterFunc(ctx, [ended, ctx] { ended(ctx); });
  {
    std::lock_guard lk(sched_->mu);
    if (!waiter->answered.load()) {
      waiter->syncerEnded = std::move(syncerEnded);
      waiter->callerEnded = std::move(callerEnded);
    }
  }
  // Those not kept (the waiter was answered meanwhile) are dropped here, outside the lock their
  // callbacks take (a drop waits for a callback running on another thread).
}

void Syncer::completeFlushWaiters(const internal::syncWorkerPtr& w) {
  {
    std::lock_guard lk(sched_->mu);
    if (w->waiters.empty()) return;
  }
  const std::string& s = w->sessionID;
  base::Error loadErr;
  internal::syncMeta meta;
  rollout::TombstoneSet tombs;
  int64_t waiting = 0;
  {
    std::lock_guard mlk(metaMu_);
    auto m = loadMetaLocked(s);
    if (!m) {
      loadErr = m.error();
    } else {
      meta = std::move(*m);
      auto t = source_->TombstonedGroups(ctx_, s);
      if (!t) {
        loadErr = t.error();
      } else {
        tombs = std::move(*t);
        auto next = nextPendingGroupLocked(s, meta);
        if (!next)
          loadErr = next.error();
        else
          waiting = *next;
      }
    }
  }
  auto listed = [](const std::vector<int64_t>& list, int64_t g) {
    return std::find(list.begin(), list.end(), g) != list.end();
  };
  // Answered, and so dropped, outside the lock: a waiter's callback and the end of its
  // subscriptions take it.
  std::vector<std::pair<std::shared_ptr<internal::flushWaiter>, base::Error>> answers;
  std::unique_lock lk(sched_->mu);
  std::vector<std::shared_ptr<internal::flushWaiter>> kept;
  for (auto& waiter : w->waiters) {
    int64_t g = waiter->groupID;
    bool confirmed = false;
    if (!loadErr) {
      if (tombs.contains(g)) {
        confirmed = listed(meta.SyncedDrops, g) && listed(meta.SyncedFileDrops, g);
      } else {
        confirmed =
            (g <= meta.LastSyncedGroup || listed(meta.Backfilled, g)) && (waiting == 0 || g < waiting);
      }
    }
    base::Error failure = loadErr ? loadErr : w->passErr;
    if (!confirmed && !failure && !w->more && !w->retryScheduled && !w->wake) {
      failure = base::Errorf("rollout syncer: group %d has no confirmed committed data", g);
    }
    if (confirmed) {
      answers.emplace_back(waiter, base::Error{});
    } else if (failure) {
      answers.emplace_back(waiter, failure);
    } else {
      kept.push_back(waiter);
    }
  }
  w->waiters = std::move(kept);
  lk.unlock();
  for (auto& [waiter, result] : answers) waiter->answer(std::move(result));
}

void Syncer::recordSyncFailure(std::string_view operation, const base::Error& err, bool storage) {
  if (!err) return;
  std::string reason = internal::syncMetricFailureReason(err, storage);
  telemetry::Recorder* rec = nullptr;
  {
    std::lock_guard lk(sched_->mu);
    rec = telemetry_;
  }
  rec->AddCounter(telemetry::MetricStoreSyncFailuresTotal, 1, {std::string(operation), reason});
}

void Syncer::recordSessionFailure(const std::string& s, std::string_view operation, const base::Error& err,
                                  bool storage) {
  recordSyncFailure(operation, err, storage);
  if (!err) return;
  std::lock_guard lk(sched_->mu);
  auto w = sched_->findLocked(s);
  if (w && w->running) w->passErr = err;
}

base::Duration Syncer::jitter(base::Duration d) const {
  if (d <= base::Duration::zero() || !opts_.JitterRand) return d;
  double r = opts_.JitterRand();
  return d + base::Duration(static_cast<int64_t>(static_cast<double>(d.count()) * r * 0.5));
}

base::Duration Syncer::backoff(int64_t n) const {
  base::Duration d = opts_.RetryMinimum;
  const base::Duration max = opts_.RetryMaximum;
  while (n > 1 && d < max) {
    if (d > max / 2) {
      d = max;
      break;
    }
    d *= 2;
    --n;
  }
  return std::min(d, max);
}

void Syncer::retryAfter(const std::string& s, base::Duration d) {
  if (ctx_.Err()) return;
  sched_->armDelay(s, d, true, false, opts_.AfterFunc);
}

void Syncer::paceAfter(const std::string& s, base::Duration d) {
  if (ctx_.Err()) return;
  sched_->armDelay(s, d, false, false, opts_.AfterFunc);
}

void Syncer::scheduleFileDropRetry(const std::string& s, base::Duration d) {
  if (ctx_.Err()) return;
  sched_->armDelay(s, d, false, true, opts_.AfterFunc);
}

void Syncer::requestNextPass(const std::string& s) {
  std::lock_guard lk(sched_->mu);
  if (auto w = sched_->findLocked(s)) w->more = true;
}

bool Syncer::sessionIsHigh(const std::string& s) {
  std::lock_guard lk(sched_->mu);
  auto w = sched_->findLocked(s);
  return w && w->high;
}

std::pair<bool, int64_t> Syncer::fileRetryState(const std::string& s) {
  std::lock_guard lk(sched_->mu);
  auto w = sched_->findLocked(s);
  if (!w) return {false, 0};
  return {w->fileRetryScheduled, w->fileCursor};
}

void Syncer::advanceFileCursor(const std::string& s, int64_t g) {
  std::lock_guard lk(sched_->mu);
  if (auto w = sched_->findLocked(s)) w->fileCursor = g;
}

}  // namespace quillo::core::store::rolloutsync
