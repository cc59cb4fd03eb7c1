// Phase 2 of a pass: whether the global consolidation job is ready, its claim, its run under a
// lease heartbeat with the commit through which the consolidation completes it, and the record of a
// failed consolidation.
#include <atomic>
#include <chrono>

#include "base/fmt.h"
#include "quillo/memory/manager/manager.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory::manager {

namespace {
constexpr base::Duration kP2WriteTimeout = std::chrono::seconds(5);
constexpr std::string_view kGlobalWorker = "memory_consolidate_global-worker";

bool p2Cancellation(const base::Error& err) {
  return base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded);
}
}  // namespace

MemoryJobManager::readiness MemoryJobManager::jobReadiness(const JobRecord& job, const Settings& s) const {
  if (job.Kind != JobKindConsolidateGlobal && job.RetryRemaining <= 0) return {false, "retry_exhausted", {}};
  if (job.InputWatermark.empty()) return {false, "empty_watermark", {}};
  if (job.InputWatermark == job.LastSuccessWatermark) return {false, "up_to_date", {}};
  const base::Time t = now();
  if (job.RetryAt && *job.RetryAt > t) return {false, "retry_backoff", job.RetryAt};
  if (job.LastError.empty() && !job.LastSuccessWatermark.empty() && job.FinishedAt) {
    const base::Time readyAt = *job.FinishedAt + cooldown(s);
    if (readyAt > t) return {false, "cooldown", readyAt};
  }
  return {true, "ready", {}};
}

bool MemoryJobManager::globalWorkReady(const base::Context& ctx, const Settings& s) {
  auto jobs = store_->ListJobs(ctx, JobKindConsolidateGlobal, GlobalJobKey);
  if (!jobs) {
    logStoreError(ctx, "list_global_jobs", jobs.error());
    return false;
  }
  if (jobs->empty()) return false;
  const JobRecord& job = jobs->front();
  if (job.Status == JobStatusQueued || job.Status == JobStatusError) {
    readiness r = jobReadiness(job, s);
    if (!r.Ready) logGlobalDecision(ctx, "deferred", r.Reason, r.At, job);
    return r.Ready;
  }
  if (job.Status == JobStatusDone && job.InputWatermark == job.LastSuccessWatermark) return false;
  logGlobalDecision(ctx, "skipped", "job_not_pending", std::nullopt, job);
  return false;
}

void MemoryJobManager::processGlobalOnceWithSettings(const base::Context& ctx, const Settings& s) {
  auto jobs = store_->ListJobs(ctx, JobKindConsolidateGlobal, GlobalJobKey);
  if (!jobs) {
    logStoreError(ctx, "list_global_jobs", jobs.error());
    return;
  }
  if (jobs->empty()) {
    logGlobalDecision(ctx, "skipped", "no_job", std::nullopt, JobRecord{});
    return;
  }
  const JobRecord job = jobs->front();
  if (job.Status != JobStatusQueued && job.Status != JobStatusError) {
    logGlobalDecision(ctx, "skipped", "job_not_pending", std::nullopt, job);
    return;
  }
  readiness r = jobReadiness(job, s);
  if (!r.Ready) {
    logGlobalDecision(ctx, "deferred", r.Reason, r.At, job);
    return;
  }
  auto claimed = store_->TryClaimGlobalJobWithCooldown(ctx, JobKindConsolidateGlobal, kGlobalWorker,
                                                       opts_.GlobalLease, cooldown(s));
  if (!claimed) {
    logStoreError(ctx, "claim_global", claimed.error());
    return;
  }
  if (claimed->Outcome == JobClaimOutcome::Claimed) {
    const JobClaim& claim = claimed->Claim;
    const std::string runID = claim.RunID.empty() ? job.RunID : claim.RunID;
    traceJob(ctx, runID, "p2", claim.JobKey, claim.InputWatermark, "started", "global job claimed", "");
    runConsolidate(ctx, runID, claim, s);
    return;
  }
  const std::string_view outcome = Text(claimed->Outcome);
  logGlobalDecision(ctx, "deferred", outcome, std::nullopt, job);
  if (claimed->Outcome == JobClaimOutcome::SkippedStage1Pending) return;
  traceJob(ctx, job.RunID, "p2", job.JobKey, job.InputWatermark, outcome, "global claim skipped", "");
}

void MemoryJobManager::runConsolidate(const base::Context& ctx, const std::string& runID,
                                      const JobClaim& claim, const Settings& s) {
  const base::Time start = now();
  std::string outcome = "failure";

  // The heartbeat renews the lease beside the consolidation; a refused renewal cancels it.
  auto [hbCtx, hbCancel] = base::WithCancel(ctx);
  base::Error hbErr;
  base::TaskGroup heartbeat(ctx);
  heartbeat.Go([&, hbCtx = hbCtx, hbCancel = hbCancel] {
    for (;;) {
      if (clock().Sleep(hbCtx, opts_.GlobalHeartbeat)) return;
      if (base::Error err = store_->HeartbeatJob(hbCtx, claim, opts_.GlobalLease)) {
        if (hbCtx.Err()) return;  // stopped meanwhile: not a refusal
        hbErr = err;
        hbCancel();
        return;
      }
    }
  });

  // The commit may run on another task than this one; the flags are read after the run returned.
  std::atomic<bool> baselineConfirmed{false};
  std::atomic<bool> completed{false};
  std::mutex commitMu;
  CommitFunc commit = [&](const base::Context& cctx, const Phase2Result& result) -> base::Error {
    std::lock_guard g(commitMu);
    if (base::Error err = cctx.Err()) return err;
    if (base::Error err = store_->HeartbeatJob(cctx, claim, opts_.GlobalLease)) return err;
    if (!baselineConfirmed.load()) {
      if (base::Error err = runner_->ConfirmConsolidationBaseline(cctx, result)) return err;
      baselineConfirmed.store(true);
    }
    std::vector<std::optional<PublishRevision>> revisions;
    if (auto rev = publishedRevision(result, claim.InputWatermark)) revisions.push_back(std::move(rev));
    auto done = store_->CompletePhase2(cctx, claim, result.SelectedOutputs, revisions);
    if (!done) return base::Errorf("complete atomic phase2: %w", done.error());
    completed.store(true);
    return {};
  };

  const Phase2Options popts{
      .MaxInputs = s.MaxRawMemoriesForConsolidation, .MaxUnusedDays = s.MaxUnusedDays, .Configured = true};
  Phase2Result result = runner_->RunConsolidateAndPublish(hbCtx, popts, commit);
  hbCancel();
  heartbeat.Wait();

  if (completed.load()) {
    outcome = result.Consolidated ? "success" : "skipped";
    updateJobCounters(ctx, runID, JobKindConsolidateGlobal, claim.JobKey, claim.InputWatermark, 0, 0, 0,
                      result.Consolidated, !result.PublishedDigest.empty());
    traceJob(ctx, runID, "p2", claim.JobKey, claim.InputWatermark, "done",
             "full P2 publication confirmed; no separate publish job", "");
    if (base::Error err = refreshDiagnosticRuns(ctx)) logStoreError(ctx, "refresh_runs_phase2", err);
  } else {
    base::Error failure = result.Error;
    if (!failure) failure = hbErr;
    if (!failure) failure = base::New("memory atomic P2 returned without completion");
    if (p2Cancellation(failure)) outcome = "canceled";
    failGlobalWithSource(ctx, runID, "p2", failure, claim, false);
  }
  observeJob("consolidate", outcome, start);
}

void MemoryJobManager::failGlobalWithSource(const base::Context& ctx, const std::string& runID,
                                            std::string_view phase, const base::Error& failure,
                                            const JobClaim& claim, bool storeErr) {
  auto [wctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kP2WriteTimeout, clock());
  traceJob(wctx, runID, phase, claim.JobKey, claim.InputWatermark, "error", failure.Text(), "");
  if (base::Error err = store_->FailJob(wctx, claim, failure, opts_.RetryDelay)) {
    logStoreError(wctx, base::Sprintf("fail_%s", phase), err);
  } else {
    logRetryState(wctx, phase, claim);
    auto jobs = store_->ListJobs(wctx, claim.Kind, claim.JobKey);
    if (jobs && !jobs->empty() &&
        (jobs->front().Kind == JobKindConsolidateGlobal || jobs->front().RetryRemaining > 0)) {
      observeRetry("consolidate", retryMetricReason(failure, storeErr));
    }
  }
  if (base::Error err = refreshDiagnosticRuns(wctx)) logStoreError(wctx, "refresh_runs_failure", err);
  cancel();
}

}  // namespace quillo::memory::manager
