// The job queue: versioned enqueue, the consolidation job's queueing and claim (cooldown and
// stage-1 batch barrier), heartbeat, completion, failure, recovery of ended leases, listing.
#include <chrono>

#include "base/fmt.h"
#include "base/strings.h"
#include "quillo/memory/holder.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/store.h"
#include "quillo/memory/store_internal.h"

namespace quillo::memory {

using internal::fromUnix;
using internal::optTime;
using internal::unixSeconds;

std::string_view Text(JobClaimOutcome o) {
  switch (o) {
    case JobClaimOutcome::Claimed:
      return "claimed";
    case JobClaimOutcome::SkippedUpToDate:
      return "skipped_up_to_date";
    case JobClaimOutcome::SkippedRunning:
      return "skipped_running";
    case JobClaimOutcome::SkippedRetryExhausted:
      return "skipped_retry_exhausted";
    case JobClaimOutcome::SkippedRetryBackoff:
      return "skipped_retry_backoff";
    case JobClaimOutcome::SkippedCooldown:
      return "skipped_cooldown";
    case JobClaimOutcome::SkippedStage1Pending:
      return "skipped_stage1_pending";
  }
  return "";
}

std::string JobRecord::TargetWatermark() const {
  if (Kind == JobKindStage1 && isNewerWatermark(PendingInputWatermark, InputWatermark)) return PendingInputWatermark;
  return InputWatermark;
}

namespace {

constexpr base::Duration kGlobalCooldown = std::chrono::hours(6);

// stage1BarrierSettled says whether every stage-1 job that shares a memory run with the pending
// consolidation input (a link at a watermark after lastSuccess and at most input) has come to rest.
base::Result<bool> stage1BarrierSettled(const base::Context& ctx, ImmediateTx& tx, std::string_view input,
                                        std::string_view lastSuccess) {
  auto rows = tx.Query(ctx,
                       "SELECT c.input_watermark, s.input_watermark, j.job_key IS NOT NULL,"
                       " COALESCE(j.status, ''), COALESCE(j.input_watermark, ''),"
                       " COALESCE(j.last_success_watermark, ''), COALESCE(j.retry_remaining, 0)"
                       " FROM memory_run_jobs c"
                       " JOIN memory_run_jobs s ON s.run_id = c.run_id AND s.kind = 'memory_stage1'"
                       " LEFT JOIN jobs j ON j.kind = 'memory_stage1' AND j.job_key = s.job_key"
                       " WHERE c.kind = 'memory_consolidate_global' AND c.job_key = 'global'",
                       {});
  if (!rows) return std::unexpected(base::Errorf("memory jobs: inspect stage1 batch barrier: %w", rows.error()));
  while (rows->Next()) {
    const std::string c = rows->Text(0);
    if (compareDecimalIDs(c, lastSuccess) <= 0 || compareDecimalIDs(c, input) > 0) continue;
    const std::string s = rows->Text(1);
    if (rows->Int(2) == 0) return false;  // the stage-1 job is gone: never settled
    const std::string status = rows->Text(3), jobInput = rows->Text(4), jobSuccess = rows->Text(5);
    const int64_t retries = rows->Int(6);
    const bool settled = (!jobSuccess.empty() && compareDecimalIDs(jobSuccess, s) >= 0) ||
                         (!jobInput.empty() && compareDecimalIDs(jobInput, s) > 0) ||
                         (status == JobStatusError && retries <= 0 && jobInput == s);
    if (!settled) return false;
  }
  if (base::Error err = rows->Err()) {
    return std::unexpected(base::Errorf("memory jobs: iterate stage1 batch barrier: %w", err));
  }
  return true;
}

}  // namespace

base::Result<bool> Store::EnqueueJobVersioned(const base::Context& ctx, std::string_view kind, std::string_view jobKey,
                                              std::string_view inputWatermark, std::string_view runID) {
  if (base::TrimSpace(kind).empty() || base::TrimSpace(jobKey).empty()) {
    return std::unexpected(base::New("memory jobs: empty kind or key"));
  }
  const std::string watermark(base::TrimSpace(inputWatermark));
  bool changed = false;
  base::Error err = withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    const int64_t now = nowUnix();
    auto row = tx.QueryRowContext(
        ctx,
        "SELECT COALESCE(pending_input_watermark, input_watermark, '') FROM jobs WHERE kind = ? AND job_key = ?",
        {kind, jobKey});
    std::string used;
    if (!row && base::Is(row.error(), sqlite::ErrNoRows)) {
      if (watermark.empty()) return {};
      auto res = tx.Exec(ctx,
                         "INSERT INTO jobs (kind, job_key, status, retry_remaining, input_watermark, run_id)"
                         " VALUES (?, ?, 'queued', 3, ?, ?)",
                         {kind, jobKey, watermark, runID});
      if (!res) return base::Errorf("memory jobs: enqueue: %w", res.error());
      changed = true;
      used = watermark;
    } else if (!row) {
      return base::Errorf("memory jobs: read enqueue target: %w", row.error());
    } else {
      const std::string current = row->Text(0);
      row->Close();
      used = watermark.empty() ? current : watermark;
      if (isNewerWatermark(used, current)) {
        base::Result<sqlite::ExecResult> res;
        if (kind == JobKindStage1) {
          // A running stage-1 job keeps its input; the next claim takes the pending watermark up.
          res = tx.Exec(ctx,
                        "UPDATE jobs SET status = CASE WHEN status = 'running' THEN status ELSE 'queued' END,"
                        " pending_input_watermark = ?, run_id = CASE WHEN ? = '' THEN run_id ELSE ? END"
                        " WHERE kind = ? AND job_key = ?",
                        {used, runID, runID, kind, jobKey});
        } else if (kind == JobKindConsolidateGlobal) {
          if (base::Error e = internal::rearmConsolidation(ctx, tx, jobKey, used, runID)) {
            return base::Errorf("memory jobs: enqueue: %w", e);
          }
        } else {
          res = tx.Exec(ctx,
                        "UPDATE jobs SET status = CASE WHEN status = 'running' THEN status ELSE 'queued' END,"
                        " input_watermark = ?, retry_at = NULL, last_error = NULL, retry_remaining = 3,"
                        " run_id = CASE WHEN ? = '' THEN run_id ELSE ? END"
                        " WHERE kind = ? AND job_key = ?",
                        {used, runID, runID, kind, jobKey});
        }
        if (!res) return base::Errorf("memory jobs: enqueue: %w", res.error());
        changed = true;
      }
    }
    if (!runID.empty() && !used.empty()) {
      if (base::Error e = internal::linkRun(ctx, tx, runID, kind, jobKey, used, now)) {
        return base::Errorf("memory jobs: associate run: %w", e);
      }
    }
    return {};
  });
  if (err) return std::unexpected(err);
  return changed;
}

base::Error Store::EnqueueJob(const base::Context& ctx, std::string_view kind, std::string_view jobKey,
                              std::string_view inputWatermark) {
  auto r = EnqueueJobVersioned(ctx, kind, jobKey, inputWatermark, "");
  return r ? base::Error() : r.error();
}

base::Error Store::EnqueueJobForRun(const base::Context& ctx, std::string_view kind, std::string_view jobKey,
                                    std::string_view inputWatermark, std::string_view runID) {
  auto r = EnqueueJobVersioned(ctx, kind, jobKey, inputWatermark, runID);
  return r ? base::Error() : r.error();
}

base::Result<bool> Store::EnsureConsolidationQueued(const base::Context& ctx) {
  bool queued = false;
  base::Error err = withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    auto row = tx.QueryRowContext(ctx,
                                  "SELECT status, COALESCE(input_watermark, '0') FROM jobs"
                                  " WHERE kind = 'memory_consolidate_global' AND job_key = 'global'");
    if (!row && base::Is(row.error(), sqlite::ErrNoRows)) {
      auto res = tx.Exec(ctx,
                         "INSERT INTO jobs (kind, job_key, status, retry_remaining, input_watermark)"
                         " VALUES ('memory_consolidate_global', 'global', 'queued', 3, '1')");
      if (!res) return res.error();
      queued = true;
      return {};
    }
    if (!row) return row.error();
    const std::string status = row->Text(0), input = row->Text(1);
    row->Close();
    if (status != JobStatusDone) return {};
    if (base::Error e = internal::rearmConsolidation(ctx, tx, GlobalJobKey, incrementDecimal(input), "")) return e;
    queued = true;
    return {};
  });
  if (err) return std::unexpected(err);
  return queued;
}

base::Result<ClaimResult> Store::TryClaimGlobalJobWithCooldown(const base::Context& ctx, std::string_view kind,
                                                               std::string_view workerID, base::Duration lease,
                                                               base::Duration cooldown) {
  if (kind != JobKindConsolidateGlobal) {
    return std::unexpected(base::Errorf("memory jobs: unsupported global kind %q", kind));
  }
  ClaimResult out;
  base::Error err = withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    const base::Time nowTime = currentTime();
    const int64_t now = unixSeconds(nowTime);
    auto row = tx.QueryRowContext(
        ctx,
        "SELECT status, COALESCE(input_watermark, ''), COALESCE(last_success_watermark, ''), COALESCE(run_id, ''),"
        " COALESCE(last_error, ''), lease_until, retry_at, finished_at, retry_remaining"
        " FROM jobs WHERE kind = ? AND job_key = 'global'",
        {kind});
    if (!row && base::Is(row.error(), sqlite::ErrNoRows)) {
      out.Outcome = JobClaimOutcome::SkippedUpToDate;
      return {};
    }
    if (!row) return row.error();
    const std::string status = row->Text(0), input = row->Text(1), lastSuccess = row->Text(2), runID = row->Text(3),
                      lastError = row->Text(4);
    const auto leaseUntil = row->OptInt(5), retryAt = row->OptInt(6), finishedAt = row->OptInt(7);
    row->Close();
    if (input.empty() || input == lastSuccess) {
      out.Outcome = JobClaimOutcome::SkippedUpToDate;
      return {};
    }
    if (status == JobStatusRunning && leaseUntil && *leaseUntil > now) {
      out.Outcome = JobClaimOutcome::SkippedRunning;
      return {};
    }
    if (retryAt && *retryAt > now) {
      out.Outcome = JobClaimOutcome::SkippedRetryBackoff;
      return {};
    }
    const int64_t cooldownSeconds = std::chrono::duration_cast<std::chrono::seconds>(cooldown).count();
    if (cooldown > base::Duration::zero() && lastError.empty() && !lastSuccess.empty() && finishedAt &&
        now - *finishedAt < cooldownSeconds) {
      out.Outcome = JobClaimOutcome::SkippedCooldown;
      return {};
    }
    auto settled = stage1BarrierSettled(ctx, tx, input, lastSuccess);
    if (!settled) return settled.error();
    if (!*settled) {
      out.Outcome = JobClaimOutcome::SkippedStage1Pending;
      return {};
    }
    const std::string token = nextID();
    const int64_t leaseEnd = unixSeconds(nowTime + lease);
    auto res = tx.Exec(ctx,
                       "UPDATE jobs SET status = 'running', worker_id = ?, ownership_token = ?, holder = NULLIF(?, ''),"
                       " started_at = ?, finished_at = NULL, lease_until = ?, retry_at = NULL, last_error = NULL"
                       " WHERE kind = ? AND job_key = 'global'",
                       {workerID, token, holderOf(token), now, leaseEnd, kind});
    if (!res) return res.error();
    if (res->RowsAffected != 1) return base::New("memory jobs: global claim failed");
    out.Outcome = JobClaimOutcome::Claimed;
    out.Claim = JobClaim{.Kind = std::string(kind),
                         .JobKey = std::string(GlobalJobKey),
                         .RunID = runID,
                         .OwnershipToken = token,
                         .InputWatermark = input,
                         .LeaseUntil = fromUnix(leaseEnd)};
    return {};
  });
  if (err) return std::unexpected(err);
  return out;
}

base::Result<ClaimResult> Store::TryClaimGlobalJob(const base::Context& ctx, std::string_view kind,
                                                   std::string_view workerID, base::Duration lease) {
  return TryClaimGlobalJobWithCooldown(ctx, kind, workerID, lease, kGlobalCooldown);
}

base::Result<ClaimResult> Store::TryClaimGlobalPhase2(const base::Context& ctx, std::string_view workerID,
                                                      base::Duration lease) {
  return TryClaimGlobalJobWithCooldown(ctx, JobKindConsolidateGlobal, workerID, lease, kGlobalCooldown);
}

base::Error Store::HeartbeatJob(const base::Context& ctx, const JobClaim& claim, base::Duration lease) {
  return withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    const base::Time nowTime = currentTime();
    // An ended consolidation lease is not renewed even before recovery ran: another worker may be
    // about to take the job over.
    auto res = conn.Exec(ctx,
                         "UPDATE jobs SET lease_until = ?"
                         " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'"
                         " AND (kind <> 'memory_consolidate_global' OR lease_until > ?)",
                         {unixSeconds(nowTime + lease), claim.Kind, claim.JobKey, claim.OwnershipToken,
                          unixSeconds(nowTime)});
    if (!res) return res.error();
    if (res->RowsAffected != 1) return base::Errorf("memory jobs: heartbeat: %w", ErrOwnershipLost);
    return {};
  });
}

base::Error Store::CompleteJob(const base::Context& ctx, const JobClaim& claim, std::string_view completedWatermark) {
  if (claim.OwnershipToken.empty()) return base::New("memory jobs: missing ownership token");
  return withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    auto row = tx.QueryRowContext(ctx,
                                  "SELECT COALESCE(input_watermark, '') FROM jobs"
                                  " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                                  {claim.Kind, claim.JobKey, claim.OwnershipToken});
    if (!row && base::Is(row.error(), sqlite::ErrNoRows)) {
      return base::Errorf("memory jobs: completion: %w", ErrOwnershipLost);
    }
    if (!row) return row.error();
    const std::string stored = row->Text(0);
    row->Close();
    const std::string_view status = isNewerWatermark(stored, completedWatermark) ? JobStatusQueued : JobStatusDone;
    auto res = tx.Exec(ctx,
                       "UPDATE jobs SET status = ?, finished_at = ?, worker_id = NULL, ownership_token = NULL,"
                       " holder = NULL, lease_until = NULL, last_error = NULL, retry_at = NULL,"
                       " last_success_watermark = CASE WHEN ? = '' THEN last_success_watermark ELSE ? END"
                       " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                       {status, nowUnix(), completedWatermark, completedWatermark, claim.Kind, claim.JobKey,
                        claim.OwnershipToken});
    if (!res) return res.error();
    return requireSingleOwnedRow(*res, "completion ownership lost");
  });
}

base::Error Store::FailJob(const base::Context& ctx, const JobClaim& claim, const base::Error& failure,
                           base::Duration retryDelay) {
  if (claim.OwnershipToken.empty()) return base::New("memory jobs: missing ownership token");
  if (retryDelay < base::Duration::zero()) retryDelay = base::Duration::zero();
  const std::string text = failure ? failure.Text() : std::string();
  return withImmediateTx(ctx, [&](ImmediateTx& tx) -> base::Error {
    const base::Time nowTime = currentTime();
    auto res = tx.Exec(ctx,
                       "UPDATE jobs SET status = 'error', finished_at = ?, worker_id = NULL, ownership_token = NULL,"
                       " holder = NULL, lease_until = NULL, last_error = ?, retry_at = ?,"
                       " retry_remaining = MAX(retry_remaining - 1, 0)"
                       " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
                       {unixSeconds(nowTime), text, unixSeconds(nowTime + retryDelay), claim.Kind, claim.JobKey,
                        claim.OwnershipToken});
    if (!res) return res.error();
    if (res->RowsAffected != 1) return base::Errorf("memory jobs: failure: %w", ErrOwnershipLost);
    return {};
  });
}

base::Result<int64_t> Store::RecoverExpiredJobsCount(const base::Context& ctx) {
  int64_t changed = 0;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    // Recovery costs no retry: a lease that ran out is not a failure of the job.
    auto res = conn.Exec(ctx,
                         "UPDATE jobs SET status = CASE WHEN retry_remaining > 0 THEN 'queued' ELSE 'error' END,"
                         " worker_id = NULL, ownership_token = NULL, holder = NULL, lease_until = NULL"
                         " WHERE status = 'running' AND lease_until IS NOT NULL AND lease_until <= ?",
                         {nowUnix()});
    if (!res) return res.error();
    changed = res->RowsAffected;
    return {};
  });
  if (err) return std::unexpected(err);
  return changed;
}

base::Result<int64_t> Store::ReleaseAbandonedJobs(const base::Context& ctx, base::Duration retryDelay) {
  if (retryDelay < base::Duration::zero()) retryDelay = base::Duration::zero();
  struct held {
    std::string kind, jobKey, token, holder;
  };
  std::vector<held> abandoned;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(ctx,
                           "SELECT kind, job_key, COALESCE(ownership_token, ''), holder FROM jobs"
                           " WHERE status = 'running' AND holder IS NOT NULL");
    if (!rows) return rows.error();
    while (rows->Next()) {
      held h{rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3)};
      // The holder belongs to the claim it was written with: a claim taken over by a writer that
      // records none (an earlier version) is not judged by its predecessor's holder.
      const size_t space = h.holder.find(' ');
      if (h.token.empty() || space == std::string::npos ||
          std::string_view(h.holder).substr(0, space) != h.token) {
        continue;
      }
      h.holder.erase(0, space + 1);
      abandoned.push_back(std::move(h));
    }
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  // Looking at the processes takes no connection; each release is one guarded statement, so a
  // claim completed or taken over meanwhile is left alone.
  std::erase_if(abandoned,
                [&](const held& h) { return CheckHolder(h.holder, holderDir_) != HolderState::Gone; });
  int64_t released = 0;
  for (const held& h : abandoned) {
    const base::Time nowTime = currentTime();
    const std::string text =
        base::Sprintf("memory jobs: released: holder process %d ended", HolderPid(h.holder));
    err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
      auto res = conn.Exec(
          ctx,
          "UPDATE jobs SET status = 'error', finished_at = ?, worker_id = NULL, ownership_token = NULL,"
          " holder = NULL, lease_until = NULL, last_error = ?, retry_at = ?,"
          " retry_remaining = MAX(retry_remaining - 1, 0)"
          " WHERE kind = ? AND job_key = ? AND ownership_token = ? AND status = 'running'",
          {unixSeconds(nowTime), text, unixSeconds(nowTime + retryDelay), h.kind, h.jobKey, h.token});
      if (!res) return res.error();
      released += res->RowsAffected;
      return {};
    });
    if (err) return std::unexpected(err);
  }
  return released;
}

base::Error Store::RecoverExpiredJobs(const base::Context& ctx) {
  auto r = RecoverExpiredJobsCount(ctx);
  return r ? base::Error() : r.error();
}

base::Result<std::vector<JobRecord>> Store::ListJobs(const base::Context& ctx, std::string_view kind,
                                                     std::string_view jobKey) {
  std::vector<JobRecord> jobs;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto rows = conn.Query(
        ctx,
        "SELECT kind, job_key, COALESCE(run_id, ''), status, COALESCE(worker_id, ''), started_at, finished_at,"
        " lease_until, retry_at, retry_remaining, COALESCE(last_error, ''), COALESCE(input_watermark, ''),"
        " COALESCE(last_success_watermark, ''), COALESCE(pending_input_watermark, '')"
        " FROM jobs WHERE (?1 = '' OR kind = ?1) AND (?2 = '' OR job_key = ?2)"
        " ORDER BY started_at IS NULL, started_at DESC, kind, job_key",
        {kind, jobKey});
    if (!rows) return rows.error();
    while (rows->Next()) {
      jobs.push_back(JobRecord{.Kind = rows->Text(0),
                               .JobKey = rows->Text(1),
                               .RunID = rows->Text(2),
                               .Status = rows->Text(3),
                               .WorkerID = rows->Text(4),
                               .StartedAt = optTime(*rows, 5),
                               .FinishedAt = optTime(*rows, 6),
                               .LeaseUntil = optTime(*rows, 7),
                               .RetryAt = optTime(*rows, 8),
                               .RetryRemaining = rows->Int(9),
                               .LastError = rows->Text(10),
                               .InputWatermark = rows->Text(11),
                               .LastSuccessWatermark = rows->Text(12),
                               .PendingInputWatermark = rows->Text(13)});
    }
    return rows->Err();
  });
  if (err) return std::unexpected(err);
  return jobs;
}

}  // namespace quillo::memory
