// Stage-1 claims: the single claim under the cap on running stage-1 jobs, the batch claim over
// the candidates of a pass, the claim of the first ready queued job, and a session's watermark.
#include <chrono>
#include <set>

#include "base/fmt.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/store.h"
#include "quillo/memory/store_internal.h"

namespace quillo::memory {

using internal::fromUnix;
using internal::unixSeconds;

namespace {

constexpr int kDefaultMaxRunningStage1 = 2;
constexpr int kDefaultMaxClaimedStage1 = 2;
constexpr base::Duration kDefaultStage1Lease = std::chrono::hours(1);

// stage1JobReady says whether a listed stage-1 job may be claimed at now.
bool stage1JobReady(const JobRecord& job, base::Time now) {
  if (job.Status != JobStatusQueued && job.Status != JobStatusError && job.Status != JobStatusRunning) return false;
  if (job.Status == JobStatusRunning && job.LeaseUntil && *job.LeaseUntil > now) return false;
  if (compareDecimalIDs(job.TargetWatermark(), job.InputWatermark) > 0) return true;  // newer input waits
  if (job.RetryRemaining <= 0) return false;
  return !job.RetryAt || *job.RetryAt <= now;
}

// sourceWatermark is what a candidate is to be distilled up to; none, with the reason, when it has
// no messages or nothing newer than its stored watermark.
struct candidateWatermark {
  std::string watermark;
  std::string_view reason;  // "no_input" or "up_to_date" when watermark is empty
};

}  // namespace

base::Error Store::claimStage1(const base::Context& ctx, ImmediateTx& tx, const Stage1ClaimRequest& req,
                               int maxRunning, ClaimResult& out) {
  const base::Time nowTime = currentTime();
  const int64_t now = unixSeconds(nowTime);
  auto row = tx.QueryRowContext(ctx,
                                "SELECT status, COALESCE(input_watermark, ''), COALESCE(last_success_watermark, ''),"
                                " COALESCE(run_id, ''), COALESCE(pending_input_watermark, ''), lease_until, retry_at,"
                                " retry_remaining FROM jobs WHERE kind = 'memory_stage1' AND job_key = ?",
                                {req.SessionID});
  const bool exists = static_cast<bool>(row);
  if (!row && !base::Is(row.error(), sqlite::ErrNoRows)) return row.error();
  std::string status, input, lastSuccess, previousRunID, pending;
  std::optional<int64_t> leaseUntil, retryAt;
  int64_t retries = 3;
  if (exists) {
    status = row->Text(0);
    input = row->Text(1);
    lastSuccess = row->Text(2);
    previousRunID = row->Text(3);
    pending = row->Text(4);
    leaseUntil = row->OptInt(5);
    retryAt = row->OptInt(6);
    retries = row->Int(7);
    row->Close();
    // A run that asks again for work the job already has is linked to it, whatever comes next.
    if (!req.InputWatermark.empty() && !req.RunID.empty() && compareDecimalIDs(req.InputWatermark, input) <= 0) {
      if (base::Error err = internal::linkRun(ctx, tx, req.RunID, JobKindStage1, req.SessionID, req.InputWatermark, now))
        return err;
    }
  }

  std::string target;
  if (!exists) {
    target = req.InputWatermark;
    if (target.empty()) {
      out.Outcome = JobClaimOutcome::SkippedUpToDate;
      return {};
    }
  } else {
    target = input;
    if (isNewerWatermark(pending, target)) target = pending;
    if (isNewerWatermark(req.InputWatermark, target)) target = req.InputWatermark;
    const bool newerInput = isNewerWatermark(target, input);
    if (!lastSuccess.empty() && compareDecimalIDs(lastSuccess, target) >= 0) {
      out.Outcome = JobClaimOutcome::SkippedUpToDate;
      return {};
    }
    if (status == JobStatusRunning && leaseUntil && *leaseUntil > now) {
      out.Outcome = JobClaimOutcome::SkippedRunning;
      return {};
    }
    if (newerInput) {
      retries = 3;
    } else if (retries <= 0) {
      out.Outcome = JobClaimOutcome::SkippedRetryExhausted;
      return {};
    } else if (retryAt && *retryAt > now) {
      out.Outcome = JobClaimOutcome::SkippedRetryBackoff;
      return {};
    }
  }

  const std::string token = nextID();
  const int64_t leaseEnd = unixSeconds(nowTime + req.Lease);
  // The cap is tested by the write itself: the count and the write are one statement of this
  // transaction, so two workers can't both pass it.
  base::Result<sqlite::ExecResult> res;
  if (!exists) {
    res = tx.Exec(ctx,
                  "INSERT INTO jobs (kind, job_key, status, worker_id, ownership_token, started_at, finished_at,"
                  " lease_until, retry_at, retry_remaining, last_error, input_watermark, holder)"
                  " SELECT 'memory_stage1', ?1, 'running', ?2, ?3, ?4, NULL, ?5, NULL, ?6, NULL, ?7, NULLIF(?9, '')"
                  " WHERE (SELECT COUNT(*) FROM jobs WHERE kind = 'memory_stage1' AND job_key <> ?1"
                  " AND status = 'running' AND lease_until > ?4) < ?8",
                  {req.SessionID, req.WorkerID, token, now, leaseEnd, retries, target, maxRunning, holderOf(token)});
  } else {
    res = tx.Exec(ctx,
                  "UPDATE jobs SET status = 'running', worker_id = ?2, ownership_token = ?3, started_at = ?4,"
                  " finished_at = NULL, lease_until = ?5, retry_at = NULL, retry_remaining = ?6, last_error = NULL,"
                  " input_watermark = ?7, pending_input_watermark = NULL, holder = NULLIF(?9, '')"
                  " WHERE kind = 'memory_stage1' AND job_key = ?1"
                  " AND (SELECT COUNT(*) FROM jobs WHERE kind = 'memory_stage1' AND job_key <> ?1"
                  " AND status = 'running' AND lease_until > ?4) < ?8",
                  {req.SessionID, req.WorkerID, token, now, leaseEnd, retries, target, maxRunning, holderOf(token)});
  }
  if (!res) return res.error();
  if (res->RowsAffected == 0) {
    out.Outcome = JobClaimOutcome::SkippedRunning;
    return {};
  }
  if (!req.RunID.empty()) {
    auto set = tx.Exec(ctx, "UPDATE jobs SET run_id = ? WHERE kind = 'memory_stage1' AND job_key = ?",
                       {req.RunID, req.SessionID});
    if (!set) return set.error();
    if (base::Error err = internal::linkRun(ctx, tx, req.RunID, JobKindStage1, req.SessionID, target, now)) return err;
  }
  out.Outcome = JobClaimOutcome::Claimed;
  out.Claim = JobClaim{.Kind = std::string(JobKindStage1),
                       .JobKey = req.SessionID,
                       .RunID = req.RunID.empty() ? previousRunID : req.RunID,
                       .OwnershipToken = token,
                       .InputWatermark = target,
                       .LeaseUntil = fromUnix(leaseEnd)};
  return {};
}

base::Result<ClaimResult> Store::ClaimStage1Candidate(const base::Context& ctx, const Stage1ClaimRequest& req) {
  if (req.SessionID.empty()) return std::unexpected(base::New("memory jobs: empty stage1 job key"));
  const int maxRunning = req.MaxRunning > 0 ? req.MaxRunning : kDefaultMaxRunningStage1;
  ClaimResult out;
  base::Error err =
      withImmediateTx(ctx, [&](ImmediateTx& tx) { return claimStage1(ctx, tx, req, maxRunning, out); });
  if (err) return std::unexpected(err);
  if (out.Outcome != JobClaimOutcome::Claimed) out.Claim = {};
  return out;
}

base::Error Store::ClaimStage1JobsForStartup(const base::Context& ctx, Stage1CandidateSource& source,
                                             const Stage1ClaimOptions& opts, Stage1ClaimBatch& batch) {
  const int maxClaimed = opts.MaxClaimed > 0 ? opts.MaxClaimed : kDefaultMaxClaimedStage1;
  const int maxRunning = opts.MaxRunning > 0 ? opts.MaxRunning : kDefaultMaxRunningStage1;
  const base::Duration lease = opts.Lease > base::Duration::zero() ? opts.Lease : kDefaultStage1Lease;

  std::vector<SourceSession> candidates;
  if (auto withStats = source.ListCandidatesWithStats(ctx, opts.Filter)) {
    if (!*withStats) return withStats->error();
    candidates = std::move((*withStats)->Sessions);
    batch.ScanStatsKnown = true;
    batch.Scan = (*withStats)->Stats;
  } else {
    auto listed = source.ListCandidates(ctx, opts.Filter);
    if (!listed) return listed.error();
    candidates = std::move(*listed);
  }

  auto watermarkOf = [&](const std::string& sessionID) -> base::Result<candidateWatermark> {
    if (base::Error err = ctx.Err()) return std::unexpected(err);
    auto newest = source.MaxMessageID(ctx, sessionID);
    if (!newest) return std::unexpected(base::Errorf("memory candidate %s watermark: %w", sessionID, newest.error()));
    if (newest->empty()) return candidateWatermark{.watermark = "", .reason = "no_input"};
    auto stored = GetWatermark(ctx, sessionID);
    if (!stored) return std::unexpected(stored.error());
    if (!stored->empty() && compareDecimalIDs(*stored, *newest) >= 0) {
      return candidateWatermark{.watermark = "", .reason = "up_to_date"};
    }
    return candidateWatermark{.watermark = *newest, .reason = ""};
  };

  std::set<std::string> seen;
  for (const SourceSession& candidate : candidates) {
    if (candidate.SessionID.empty() || !seen.insert(candidate.SessionID).second) continue;
    if (candidate.SessionID == opts.CurrentSession) {
      ++batch.SkippedCurrent;
      continue;
    }
    auto wm = watermarkOf(candidate.SessionID);
    if (!wm) return wm.error();
    if (wm->watermark.empty()) {
      if (wm->reason == "up_to_date") {
        ++batch.SkippedUpToDate;
      } else {
        ++batch.SkippedNoInput;
      }
      continue;
    }
    ++batch.CandidateCount;
    auto claimed = ClaimStage1Candidate(ctx, {.SessionID = candidate.SessionID,
                                              .InputWatermark = wm->watermark,
                                              .WorkerID = opts.WorkerID,
                                              .RunID = "",
                                              .Lease = lease,
                                              .MaxRunning = maxRunning});
    if (!claimed) return claimed.error();
    if (claimed->Outcome != JobClaimOutcome::Claimed) {
      ++batch.Skipped[claimed->Outcome];
      continue;
    }
    Stage1Claim c;
    static_cast<JobClaim&>(c) = claimed->Claim;
    c.Source = candidate;
    batch.Claims.push_back(std::move(c));
    if (static_cast<int>(batch.Claims.size()) >= maxClaimed) break;
  }
  return {};
}

base::Result<ClaimResult> Store::ClaimPendingStage1Job(const base::Context& ctx, std::string_view workerID,
                                                       base::Duration lease, int maxRunning) {
  auto jobs = ListJobs(ctx, JobKindStage1, "");
  if (!jobs) return std::unexpected(jobs.error());
  const base::Time now = currentTime();
  for (const JobRecord& job : *jobs) {
    if (!stage1JobReady(job, now)) continue;
    auto claimed = ClaimStage1Candidate(ctx, {.SessionID = job.JobKey,
                                              .InputWatermark = job.TargetWatermark(),
                                              .WorkerID = std::string(workerID),
                                              .RunID = "",
                                              .Lease = lease,
                                              .MaxRunning = maxRunning});
    if (!claimed || claimed->Outcome == JobClaimOutcome::Claimed) return claimed;
  }
  return ClaimResult{.Outcome = JobClaimOutcome::SkippedUpToDate, .Claim = {}};
}

base::Result<std::string> Store::GetWatermark(const base::Context& ctx, std::string_view sessionID) {
  std::string watermark;
  base::Error err = withConn(ctx, [&](sqlite::Conn& conn) -> base::Error {
    auto out = conn.QueryRow(ctx, "SELECT watermark_message_id FROM stage1_outputs WHERE source_session_id = ?",
                             {sessionID});
    if (out) {
      watermark = out->Text(0);
      return {};
    }
    if (!base::Is(out.error(), sqlite::ErrNoRows)) return out.error();
    auto job = conn.QueryRow(ctx,
                             "SELECT COALESCE(last_success_watermark, '') FROM jobs"
                             " WHERE kind = 'memory_stage1' AND job_key = ?",
                             {sessionID});
    if (job) {
      watermark = job->Text(0);
      return {};
    }
    if (base::Is(job.error(), sqlite::ErrNoRows)) return {};
    return job.error();
  });
  if (err) return std::unexpected(base::Errorf("memory store: get watermark %s: %w", sessionID, err));
  return watermark;
}

}  // namespace quillo::memory
