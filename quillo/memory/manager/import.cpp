// The session import: one memory-import session turned into memory at once (stage 1 at its newest
// watermark, then a consolidation attempt), the status of an import, and the durable import queue
// (memory_import_tasks) with its worker, which retries, backs off, resumes after a crash by lease
// expiry and reports a publication once (memory_import_receipts).
#include <algorithm>
#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/manager/manager.h"
#include "quillo/memory/source/source.h"
#include "quillo/memory/store.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory::manager {

const base::Error ErrImportGenerationDisabled = base::New("memory import: generation disabled");

namespace {
namespace logs = rer_over::pkg::logs;
namespace idiag = rer_over::pkg::diagnosticlog;

constexpr base::Duration kImportPoll = std::chrono::seconds(5);
constexpr base::Duration kAttemptLimit = std::chrono::seconds(600);
constexpr int64_t kTaskLeaseSeconds = 660;
constexpr base::Duration kFinalWriteTimeout = std::chrono::seconds(5);
constexpr int64_t kRetrySeconds = 30;
constexpr int64_t kMaxFailures = 3;

const base::Error errDurableStore = base::New("memory import: durable store unavailable");
const base::Error errImportStore = base::New("memory import: store unavailable");
const base::Error errWorkerUnavailable = base::New("memory import: worker unavailable");

int64_t storeUnix(memory::Store& db) {
  return std::chrono::floor<std::chrono::seconds>(db.currentTime().time_since_epoch()).count();
}

// withConnOf runs fn on the store's connection, outside any transaction.
base::Error withConnOf(memory::Store& db, const base::Context& ctx,
                       const std::function<base::Error(sqlite::Conn&)>& fn) {
  sqlite::DB* handle = db.BorrowDB();
  if (!handle) return sqlite::ErrDBClosed;
  auto conn = handle->Acquire(ctx);
  if (!conn) return conn.error();
  return fn(*conn);
}

// taskRow is one stored import task.
struct taskRow {
  std::string Watermark;
  std::string Status;
  std::string ErrorCode;
};

base::Result<std::optional<taskRow>> readTask(memory::Store& db, const base::Context& ctx,
                                              const std::string& sessionID) {
  std::optional<taskRow> out;
  base::Error err = withConnOf(db, ctx, [&](sqlite::Conn& c) -> base::Error {
    auto rows = c.QueryRow(
        ctx, "SELECT watermark, status, error_code FROM memory_import_tasks WHERE source_session_id = ?",
        {sessionID});
    if (!rows) return base::Is(rows.error(), sqlite::ErrNoRows) ? base::Error{} : rows.error();
    out = taskRow{rows->Text(0), rows->Text(1), rows->Text(2)};
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

bool shownAsIs(std::string_view status) {
  return status == ImportNoop || status == ImportFailed || status == ImportPublished;
}
}  // namespace

std::optional<base::Context> MemoryJobManager::beginRequest(bool needWorker) {
  std::lock_guard g(lifecycleMu_);
  if (closing_ || !ctx_ || (needWorker && !workerStarted_)) return std::nullopt;
  requestWG_.Add(1);
  return *ctx_;
}

std::pair<ImportResult, base::Error> MemoryJobManager::ImportSession(const base::Context& ctx,
                                                                     const std::string& sessionID) {
  ImportResult res{.SessionID = sessionID, .Status = std::string(ImportWaitingMemory)};
  if (base::TrimSpace(sessionID).empty()) return {res, base::New("memory import: empty session")};
  auto runCtx = beginRequest(false);
  if (!runCtx) return {res, base::New("memory import: manager unavailable")};
  struct releaser {
    base::WaitGroup& wg;
    ~releaser() { wg.Done(); }
  } release{requestWG_};
  auto [ictx, icancel] = base::WithCancel(ctx);
  base::Subscription stopSub = base::AfterFunc(*runCtx, icancel);
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } cancelOnReturn{icancel};

  auto s = memorySettings(ictx);
  if (!s || !s->GenerateMemories) return {res, ErrImportGenerationDisabled};
  auto enabled = runner_->MemoryEnabled(ictx);
  if (!enabled) return {res, enabled.error()};
  if (!*enabled) return {res, ErrImportGenerationDisabled};
  auto session = runner_->SourceSession(ictx, sessionID);
  if (!session) return {res, session.error()};
  if (!*session || (*session)->SessionType != source::SessionTypeMemoryImport) {
    return {res, base::New("memory import: invalid source type")};
  }
  auto watermark = runner_->MaxMessageID(ictx, sessionID);
  if (!watermark) return {res, watermark.error()};
  if (watermark->empty()) return {res, base::New("memory import: no committed input")};
  res.Watermark = *watermark;
  if (!database()) return {res, errDurableStore};

  const int cap = opts_.MaxRolloutsPerStartup > 0 ? opts_.MaxRolloutsPerStartup
                                                  : static_cast<int>(s->MaxRolloutsPerStartup);
  auto claimed = store_->ClaimStage1Candidate(ictx, Stage1ClaimRequest{.SessionID = sessionID,
                                                                       .InputWatermark = *watermark,
                                                                       .WorkerID = "import-" + newID(),
                                                                       .RunID = "",
                                                                       .Lease = opts_.Stage1Lease,
                                                                       .MaxRunning = cap});
  if (!claimed) return {res, claimed.error()};
  if (claimed->Outcome == JobClaimOutcome::Claimed) {
    Stage1Claim claim;
    static_cast<JobClaim&>(claim) = claimed->Claim;
    claim.Source = **session;
    const phase1::Stage1JobResult job = phase1::RunStage1JobWithConfig(
        ictx, *store_, *runner_,
        phase1::Stage1JobOptions{.Config = {.MaxMessageTokens = s->MaxMessageTokens},
                                 .Clock = &clock(),
                                 .RetryDelay = opts_.RetryDelay},
        claim);
    if (job.Err || job.StoreErr) return {res, base::Join(job.Err, job.StoreErr)};
    if (job.Status != JobStatusDone) return {res, {}};
    if (job.Outcome == phase1::OutcomeSucceededNoOutput && !job.ConsolidationQueued) {
      res.Status = std::string(ImportNoop);
      return {res, {}};
    }
  } else if (claimed->Outcome == JobClaimOutcome::SkippedUpToDate) {
    auto st = ImportStatus(ictx, sessionID);
    if (st.second || st.first.Status != ImportWaitingMemory) return st;
  } else {
    return ImportStatus(ictx, sessionID);
  }

  auto again = memorySettings(ictx);
  if (!again || !again->GenerateMemories) return {res, ErrImportGenerationDisabled};
  auto global = store_->TryClaimGlobalJobWithCooldown(ictx, JobKindConsolidateGlobal, "import-" + newID(),
                                                      opts_.GlobalLease, base::Duration(0));
  if (!global) return {res, global.error()};
  if (global->Outcome == JobClaimOutcome::Claimed)
    runConsolidate(ictx, global->Claim.RunID, global->Claim, *again);
  return ImportStatus(ictx, sessionID);
}

std::pair<ImportResult, base::Error> MemoryJobManager::ImportStatus(const base::Context& ctx,
                                                                    const std::string& sessionID) {
  ImportResult res{.SessionID = sessionID, .Status = std::string(ImportWaitingMemory)};
  auto watermark = runner_->MaxMessageID(ctx, sessionID);
  if (!watermark) return {res, watermark.error()};
  res.Watermark = *watermark;
  memory::Store* db = database();
  if (!db) return {res, errDurableStore};
  auto jobs = store_->ListJobs(ctx, JobKindStage1, sessionID);
  if (!jobs) return {res, jobs.error()};
  if (jobs->empty()) return {res, {}};
  const JobRecord& job = jobs->front();
  if (job.Status == JobStatusDone && job.LastSuccessWatermark == res.Watermark) {
    std::optional<std::string> selected;
    base::Error err = withConnOf(*db, ctx, [&](sqlite::Conn& c) -> base::Error {
      auto rows = c.QueryRow(ctx,
                             "SELECT selected_for_phase2_watermark FROM stage1_outputs"
                             " WHERE source_session_id = ? AND watermark_message_id = ?",
                             {sessionID, res.Watermark});
      if (!rows) return base::Is(rows.error(), sqlite::ErrNoRows) ? base::Error{} : rows.error();
      selected = rows->Text(0);
      return {};
    });
    if (err) return {res, err};
    if (selected) {
      if (*selected == res.Watermark) res.Status = std::string(ImportPublished);
      return {res, {}};
    }
    auto global = store_->ListJobs(ctx, JobKindConsolidateGlobal, GlobalJobKey);
    if (!global) return {res, global.error()};
    if (global->empty() || (global->front().Status == JobStatusDone &&
                            global->front().InputWatermark == global->front().LastSuccessWatermark)) {
      res.Status = std::string(ImportNoop);
    }
    return {res, {}};
  }
  if (job.Status == JobStatusError && job.RetryRemaining <= 0) res.Status = std::string(ImportFailed);
  return {res, {}};
}

std::pair<ImportResult, base::Error> MemoryJobManager::ImportTaskStatus(const base::Context& ctx,
                                                                        const std::string& sessionID) {
  ImportResult res{.SessionID = sessionID, .Status = std::string(ImportWaitingMemory)};
  memory::Store* db = database();
  if (!db) return {res, errImportStore};
  auto row = readTask(*db, ctx, sessionID);
  if (!row) return {res, row.error()};
  if (*row) {
    res.Watermark = (*row)->Watermark;
    res.ErrorCode = (*row)->ErrorCode;
    if (shownAsIs((*row)->Status)) res.Status = (*row)->Status;
    return {res, {}};
  }
  auto st = ImportStatus(ctx, sessionID);
  if (st.second || st.first.Status != ImportPublished) return st;
  auto notified = ImportNotified(ctx, sessionID, st.first.Watermark);
  if (!notified) return {st.first, notified.error()};
  if (!*notified) st.first.Status = std::string(ImportWaitingMemory);
  return st;
}

std::pair<ImportResult, base::Error> MemoryJobManager::QueueImport(const base::Context& ctx,
                                                                   const std::string& sessionID,
                                                                   bool retryFailed) {
  if (base::TrimSpace(sessionID).empty()) return {ImportResult{}, base::New("memory import: empty source")};
  auto runCtx = beginRequest(true);
  if (!runCtx) return {ImportResult{}, errWorkerUnavailable};
  struct releaser {
    base::WaitGroup& wg;
    ~releaser() { wg.Done(); }
  } release{requestWG_};
  auto watermark = runner_->MaxMessageID(ctx, sessionID);
  if (!watermark) return {ImportResult{}, watermark.error()};
  if (watermark->empty()) return {ImportResult{}, base::New("memory import: no committed source")};
  memory::Store* db = database();
  if (!db) return {ImportResult{}, errImportStore};
  base::Error err = db->withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    auto rows = tx.QueryRowContext(
        ctx, "SELECT watermark, status FROM memory_import_tasks WHERE source_session_id = ?", {sessionID});
    if (!rows) {
      if (!base::Is(rows.error(), sqlite::ErrNoRows)) return rows.error();
      auto ins = tx.Exec(
          ctx, "INSERT INTO memory_import_tasks (source_session_id, watermark, status) VALUES (?, ?, ?)",
          {sessionID, *watermark, "queued"});
      return ins ? base::Error{} : ins.error();
    }
    const std::string stored = rows->Text(0);
    const std::string status = rows->Text(1);
    rows->Close();
    const int cmp = compareDecimalIDs(*watermark, stored);
    if (!(cmp > 0 || (cmp == 0 && retryFailed && status == ImportFailed))) return {};
    auto upd = tx.Exec(ctx,
                       "UPDATE memory_import_tasks SET watermark = ?, status = 'queued', failures = 0,"
                       " next_attempt_at = 0, lease_until = 0, lease_token = '', error_code = ''"
                       " WHERE source_session_id = ?",
                       {*watermark, sessionID});
    return upd ? base::Error{} : upd.error();
  });
  if (err) return {ImportResult{}, err};
  {
    std::lock_guard g(lifecycleMu_);
    if (importWake_) (void)importWake_->TrySend(true);  // a pending signal already wakes the worker
  }
  return ImportTaskStatus(ctx, sessionID);
}

base::Error MemoryJobManager::StartImportWorker(NotifyFunc notify) {
  std::lock_guard g(lifecycleMu_);
  if (closing_ || !ctx_ || !notify) return errWorkerUnavailable;
  if (workerStarted_) return {};
  workerStarted_ = true;
  importWake_.emplace(1);
  requestWG_.Add(1);
  const base::Context runCtx = *ctx_;
  if (!tasks_.Go([this, runCtx, notify = std::move(notify)] {
        importWorker(runCtx, notify);
        requestWG_.Done();
      })) {
    requestWG_.Done();
  }
  return {};
}

void MemoryJobManager::importWorker(const base::Context& ctx, NotifyFunc notify) {
  if (!database()) return;
  std::optional<base::Chan<bool>> wake;
  {
    std::lock_guard g(lifecycleMu_);
    wake = importWake_;
  }
  while (!ctx.Err()) {
    auto claimed = claimImportTask(ctx, newID());
    if (!claimed) {
      logStoreError(ctx, "claim_import_task", claimed.error());
    } else if (*claimed) {
      processImportTask(ctx, **claimed, notify);
      continue;
    }
    auto [tick, cancel] = base::WithTimeout(ctx, kImportPoll, clock());
    (void)wake->Recv(tick);  // a wake-up, the next tick or the end of the run context
    cancel();
  }
}

base::Result<std::optional<MemoryJobManager::importTask>> MemoryJobManager::claimImportTask(
    const base::Context& ctx, const std::string& token) {
  memory::Store* db = database();
  if (!db) return std::unexpected(errDurableStore);
  std::optional<importTask> out;
  base::Error err = db->withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    const int64_t nowUnix = storeUnix(*db);
    auto rows =
        tx.QueryRowContext(ctx,
                           "SELECT source_session_id, watermark, failures FROM memory_import_tasks"
                           " WHERE status IN ('queued', 'running') AND next_attempt_at <= ?"
                           " AND lease_until <= ? ORDER BY next_attempt_at, source_session_id LIMIT 1",
                           {nowUnix, nowUnix});
    if (!rows) return base::Is(rows.error(), sqlite::ErrNoRows) ? base::Error{} : rows.error();
    importTask t{
        .SessionID = rows->Text(0), .Watermark = rows->Text(1), .Token = token, .Failures = rows->Int(2)};
    rows->Close();
    auto upd = tx.Exec(ctx,
                       "UPDATE memory_import_tasks SET status = 'running', lease_until = ?, lease_token = ?"
                       " WHERE source_session_id = ?",
                       {nowUnix + kTaskLeaseSeconds, token, t.SessionID});
    if (!upd) return upd.error();
    out = std::move(t);
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

void MemoryJobManager::processImportTask(const base::Context& workerCtx, const importTask& task,
                                         const NotifyFunc& notify) {
  auto [attempt, cancelAttempt] = base::WithTimeout(workerCtx, kAttemptLimit, clock());
  ImportResult res{
      .SessionID = task.SessionID, .Status = std::string(ImportWaitingMemory), .Watermark = task.Watermark};
  base::Error err;
  std::string code(ImportProcessingFailed);
  bool reported = false;
  bool requeued = false;
  std::optional<std::string> resetTo;  // the watermark a shrunken session is queued at again

  auto notified = ImportNotified(attempt, task.SessionID, task.Watermark);
  if (!notified) {
    err = notified.error();
  } else if (*notified) {
    reported = true;
    res.Status = std::string(ImportPublished);
  } else {
    std::tie(res, err) = ImportSession(attempt, task.SessionID);
    if (res.Watermark.empty()) res.Watermark = task.Watermark;
  }
  if (!err && res.Watermark != task.Watermark) {
    if (compareDecimalIDs(res.Watermark, task.Watermark) > 0) {
      auto q = QueueImport(attempt, task.SessionID, false);
      if (!q.second) {
        requeued = true;
      } else {
        err = q.second;
      }
    } else {
      // The session's newest message id fell below the task's: queued again at the session's own
      // watermark, as for a grown session, instead of waiting on a watermark it will never reach.
      resetTo = res.Watermark;
    }
  }
  if (!requeued && !resetTo && !err && res.Status == ImportPublished && !reported) {
    err = notify(attempt, task.SessionID);
    if (!err) err = MarkImportNotified(attempt, task.SessionID, task.Watermark);
    if (err) code = std::string(ImportNotificationFailed);
  }
  const bool timedOut = base::Is(attempt.Err(), base::DeadlineExceeded) && !workerCtx.Err();
  cancelAttempt();
  if (requeued) return;

  std::string status;
  int64_t failures = task.Failures;
  std::string errorCode;
  int64_t delay = kRetrySeconds;
  if (resetTo) {
    status = "queued";
    failures = 0;
    delay = 0;
  } else if (err && (base::Is(err, ErrImportGenerationDisabled) || workerCtx.Err())) {
    status = "queued";
  } else if (err) {
    failures = task.Failures + 1;
    errorCode = timedOut ? std::string(ImportTimeout) : code;
    status = failures >= kMaxFailures ? std::string(ImportFailed) : std::string("queued");
    delay = kRetrySeconds << std::min<int64_t>(failures, 3);
    logs::WithContext(workerCtx)
        ->WithFields({"component", "memory", "operation", "memory.import", "session_id",
                      idiag::truncate(task.SessionID, 128), "status", status, "failures", failures,
                      "task_error_code", errorCode, "err", idiag::SafeError(err)})
        ->Warn("background import attempt failed");
  } else {
    status = shownAsIs(res.Status) ? res.Status : std::string("queued");
  }

  memory::Store* db = database();
  auto [wctx, wcancel] = base::WithTimeout(base::WithoutCancel(workerCtx), kFinalWriteTimeout, clock());
  const int64_t next = storeUnix(*db) + delay;
  auto written = withConnOf(*db, wctx, [&](sqlite::Conn& c) -> base::Error {
    auto upd =
        c.Exec(wctx,
               "UPDATE memory_import_tasks SET watermark = ?, status = ?, failures = ?, next_attempt_at = ?,"
               " lease_until = 0, lease_token = '', error_code = ?"
               " WHERE source_session_id = ? AND watermark = ? AND lease_token = ?",
               {resetTo ? *resetTo : task.Watermark, status, failures, next, errorCode, task.SessionID,
                task.Watermark, task.Token});
    return upd ? base::Error{} : upd.error();
  });
  logStoreError(wctx, "finish_import_task", written);
  wcancel();
}

base::Result<bool> MemoryJobManager::ImportNotified(const base::Context& ctx, const std::string& sessionID,
                                                    const std::string& watermark) {
  memory::Store* db = database();
  if (!db) return std::unexpected(errDurableStore);
  bool found = false;
  base::Error err = withConnOf(*db, ctx, [&](sqlite::Conn& c) -> base::Error {
    auto rows = c.QueryRow(ctx, "SELECT watermark FROM memory_import_receipts WHERE source_session_id = ?",
                           {sessionID});
    if (!rows) return base::Is(rows.error(), sqlite::ErrNoRows) ? base::Error{} : rows.error();
    found = rows->Text(0) == watermark;
    return {};
  });
  if (err) return std::unexpected(err);
  return found;
}

base::Error MemoryJobManager::MarkImportNotified(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& watermark) {
  memory::Store* db = database();
  if (!db) return errDurableStore;
  return withConnOf(*db, ctx, [&](sqlite::Conn& c) -> base::Error {
    auto res = c.Exec(ctx,
                      "INSERT INTO memory_import_receipts (source_session_id, watermark) VALUES (?, ?)"
                      " ON CONFLICT(source_session_id) DO UPDATE SET watermark = excluded.watermark",
                      {sessionID, watermark});
    return res ? base::Error{} : res.error();
  });
}

}  // namespace quillo::memory::manager
