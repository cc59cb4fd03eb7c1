// Phase 1 of a pass: claim up to the maximum of stage-1 jobs (the pass's candidates first, then
// ready jobs of the queue), record a run for the candidates' claims, run every claim at the same
// time and record each outcome.
#include <chrono>

#include "base/fmt.h"
#include "base/json_record.h"
#include "quillo/memory/manager/manager.h"
#include "quillo/memory/store.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory::manager {

namespace {
namespace logs = rer_over::pkg::logs;
namespace p1diag = rer_over::pkg::diagnosticlog;

// Outcomes of a detached write are recorded within this bound.
constexpr base::Duration kP1WriteTimeout = std::chrono::seconds(5);

struct stage1TracePayload {
  bool Noop = false;
  std::string Watermark;
  static constexpr std::string_view kRecordName = "stage1TracePayload";
  static constexpr std::string_view kRecordPackage = "manager";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("noop", s.Noop);
    v("watermark", s.Watermark);
  }
};

bool isCancellation(const base::Error& err) {
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}

int64_t skippedCount(const Stage1ClaimBatch& b, JobClaimOutcome o) {
  auto it = b.Skipped.find(o);
  return it == b.Skipped.end() ? 0 : it->second;
}
}  // namespace

Stage1ClaimOptions MemoryJobManager::stage1ClaimOptionsWithSettings(const std::string& currentSession,
                                                                    const std::string& deviceID,
                                                                    const Settings& s) {
  const int max = maxRollouts(s);
  return Stage1ClaimOptions{
      .CurrentSession = currentSession,
      .WorkerID = "p1-" + newID(),
      .MaxClaimed = max,
      .MaxRunning = max,
      .Lease = opts_.Stage1Lease,
      .Filter = CandidateFilter{.MaxAgeDays = s.MaxRolloutAgeDays,
                                .MinIdleHours = s.MinRolloutIdleHours,
                                .MinGroupLength = s.MinRolloutGroupLength,
                                .ScanLimit = 0,
                                .DeviceID = deviceID,
                                .SkipSingleGroupFilter = s.SkipSingleGroupFilter,
                                .Configured = true},
  };
}

bool MemoryJobManager::runStage1PassWithSettings(const base::Context& ctx, const std::string& currentSession,
                                                 const std::string& deviceID, const Settings& s) {
  releaseUnwrittenFailures(ctx);
  const int max = maxRollouts(s);
  const Stage1ClaimOptions opts = stage1ClaimOptionsWithSettings(currentSession, deviceID, s);
  Stage1ClaimBatch batch;
  std::vector<base::Error> errs;
  if (base::Error err = store_->ClaimStage1JobsForStartup(ctx, *runner_, opts, batch)) errs.push_back(err);
  std::vector<Stage1Claim> claims = batch.Claims;
  if (!claims.empty()) {
    const std::string runID = newID();
    if (base::Error err = store_->CreateRunForStage1Claims(ctx, runID, "automatic", claims)) {
      errs.push_back(err);
    } else {
      for (auto& c : claims) c.RunID = runID;
    }
  }
  while (static_cast<int>(claims.size()) < max && !ctx.Err()) {
    auto got = store_->ClaimPendingStage1Job(ctx, "p1-recovery-" + newID(), opts_.Stage1Lease, max);
    if (!got) {
      errs.push_back(got.error());
      break;
    }
    if (got->Outcome != JobClaimOutcome::Claimed) break;
    Stage1Claim c;
    static_cast<JobClaim&>(c) = got->Claim;
    claims.push_back(std::move(c));
  }
  if (!errs.empty()) logStoreError(ctx, "claim_automatic_stage1", base::Join(errs));

  logs::KVs fields{"component",
                   "memory",
                   "operation",
                   "candidate_scan",
                   "trigger",
                   "automatic",
                   "candidate_count",
                   batch.CandidateCount,
                   "claimed_count",
                   static_cast<int64_t>(claims.size()),
                   "skipped_current_session",
                   batch.SkippedCurrent,
                   "skipped_no_input",
                   batch.SkippedNoInput,
                   "skipped_up_to_date",
                   batch.SkippedUpToDate + skippedCount(batch, JobClaimOutcome::SkippedUpToDate),
                   "skipped_claim_running",
                   skippedCount(batch, JobClaimOutcome::SkippedRunning),
                   "skipped_retry_backoff",
                   skippedCount(batch, JobClaimOutcome::SkippedRetryBackoff),
                   "skipped_retry_exhausted",
                   skippedCount(batch, JobClaimOutcome::SkippedRetryExhausted),
                   "max_rollouts",
                   static_cast<int64_t>(max),
                   "max_age_days",
                   s.MaxRolloutAgeDays,
                   "min_idle_hours",
                   s.MinRolloutIdleHours,
                   "skip_single_group_filter",
                   s.SkipSingleGroupFilter,
                   "min_rollout_group_length",
                   s.MinRolloutGroupLength,
                   "device_scoped",
                   !deviceID.empty()};
  if (batch.ScanStatsKnown) {
    const CandidateScanStats& st = batch.Scan;
    fields.insert(fields.end(), {"scanned_count",
                                 st.ScannedCount,
                                 "eligible_source_count",
                                 st.EligibleCount,
                                 "skipped_invalid_id",
                                 st.SkippedInvalidID,
                                 "skipped_duplicate",
                                 st.SkippedDuplicate,
                                 "skipped_type",
                                 st.SkippedType,
                                 "skipped_single_group",
                                 st.SkippedSingleGroup,
                                 "skipped_excluded",
                                 st.SkippedExcluded,
                                 "skipped_running",
                                 st.SkippedRunning,
                                 "skipped_missing_updated_at",
                                 st.SkippedMissingUpdated,
                                 "skipped_too_old",
                                 st.SkippedTooOld,
                                 "skipped_too_recent",
                                 st.SkippedTooRecent});
  }
  logs::WithContext(ctx)->WithFields(fields)->Info("memory candidate admission completed");
  return runStage1ClaimsWithSettings(ctx, claims, s);
}

bool MemoryJobManager::runStage1ClaimsWithSettings(const base::Context& ctx,
                                                   const std::vector<Stage1Claim>& claims,
                                                   const Settings& s) {
  if (claims.empty()) return false;
  std::vector<char> answers(claims.size(), 0);
  {
    base::TaskGroup jobs(base::WithoutCancel(ctx));  // the jobs follow the pass context they are given
    for (size_t i = 0; i < claims.size(); ++i) {
      const Stage1Claim& c = claims[i];
      traceJob(ctx, c.RunID, "p1", c.JobKey, c.InputWatermark, "claimed", "stage1 job claimed", "");
      jobs.Go([this, &ctx, &c, &s, &answers, i] { answers[i] = executeStage1Claim(ctx, c, s) ? 1 : 0; });
    }
    jobs.Wait();
  }
  for (char a : answers) {
    if (a) return true;
  }
  return false;
}

void MemoryJobManager::releaseUnwrittenFailures(const base::Context& ctx) {
  std::vector<unwrittenFailure> pending;
  {
    std::lock_guard g(unwrittenMu_);
    pending.swap(unwritten_);
  }
  std::vector<unwrittenFailure> still;
  for (auto& u : pending) {
    base::Error err = store_->FailJob(ctx, u.Claim, u.Failure, opts_.RetryDelay);
    if (!err || base::Is(err, ErrOwnershipLost)) {
      logs::WithContext(ctx)
          ->WithFields({"component", "memory", "operation", "stage1_release", "job_key",
                        p1diag::truncate(u.Claim.JobKey, 128), "released", !err})
          ->Info("memory stage1 failure written after the store refused it");
      continue;
    }
    still.push_back(std::move(u));
  }
  if (still.empty()) return;
  logStoreError(ctx, "stage1_release", base::New("memory stage1: failures still not written"));
  std::lock_guard g(unwrittenMu_);
  for (auto& u : still) unwritten_.push_back(std::move(u));
}

bool MemoryJobManager::executeStage1Claim(const base::Context& ctx, const Stage1Claim& claim,
                                          const Settings& s) {
  const base::Time start = now();
  std::string outcome = "failure";
  const phase1::Stage1JobResult res = phase1::RunStage1JobWithConfig(
      ctx, *store_, *runner_,
      phase1::Stage1JobOptions{.Config = {.MaxMessageTokens = s.MaxMessageTokens},
                               .Clock = &clock(),
                               .RetryDelay = opts_.RetryDelay},
      claim);

  base::Context wctx = ctx;
  base::CancelFunc wcancel;
  if (ctx.Err()) {
    auto [c, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kP1WriteTimeout, clock());
    wctx = c;
    wcancel = cancel;
  }
  bool answer = false;
  if (res.StoreErr) logStoreError(wctx, "stage1_result_write", res.StoreErr);
  if (res.Unreleased) {
    std::lock_guard g(unwrittenMu_);
    unwritten_.push_back({.Claim = claim, .Failure = res.Err});
  }
  if (res.Err) {
    logs::WithContext(wctx)
        ->WithFields({"component", "memory", "operation", "stage1_run", "job_key",
                      p1diag::truncate(claim.JobKey, 128), "watermark",
                      p1diag::truncate(claim.InputWatermark, 128), "error_kind", p1diag::ErrorKind(res.Err),
                      "error", p1diag::SafeError(res.Err)})
        ->Warn("memory stage1 failed");
  }
  if (res.Status.empty()) {
    if (!res.Err && !ctx.Err()) {
      outcome = "skipped";
    } else if (isCancellation(res.Err) || ctx.Err()) {
      outcome = "canceled";
    }
    traceJob(wctx, claim.RunID, "p1", claim.JobKey, claim.InputWatermark, "not_executed",
             res.Err ? res.Err.Text() : std::string("stage1 did not produce a durable state transition"), "");
  } else {
    const bool noop = res.Outcome == phase1::OutcomeSucceededNoOutput;
    if (res.Err) {
      outcome = isCancellation(res.Err) ? "canceled" : "failure";
    } else {
      outcome = noop ? "skipped" : "success";
    }
    updateJobCounters(wctx, claim.RunID, JobKindStage1, claim.JobKey, claim.InputWatermark,
                      res.Sampled ? 1 : 0, res.Err ? 1 : 0, noop ? 1 : 0, false, false);
    std::string status = "done";
    std::string message = "stage1 completed";
    if (res.Err) {
      status = "error";
      message = res.Err.Text();
    } else if (noop) {
      status = "noop";
      message = "stage1 produced no memory";
    }
    auto payload = base::record::Marshal(stage1TracePayload{.Noop = noop, .Watermark = claim.InputWatermark});
    traceJob(wctx, claim.RunID, "p1", claim.JobKey, claim.InputWatermark, status, message,
             payload ? *payload : std::string());
    if (res.Status == JobStatusError) {
      logRetryState(wctx, "p1", claim);
      auto jobs = store_->ListJobs(wctx, JobKindStage1, claim.JobKey);
      if (jobs && !jobs->empty() && jobs->front().RetryRemaining > 0) {
        observeRetry("stage1", retryMetricReason(res.Err, static_cast<bool>(res.StoreErr)));
      }
    }
    if (base::Error err = refreshDiagnosticRuns(wctx)) logStoreError(wctx, "refresh_runs_stage1", err);
    answer = res.ConsolidationQueued;
  }
  if (wcancel) wcancel();
  observeJob("stage1", outcome, start);
  return answer;
}

}  // namespace quillo::memory::manager
