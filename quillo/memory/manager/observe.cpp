// What the manager tells about its work: job metrics, log records, trace rows and run counters in
// the memory database, and the completion of runs whose jobs have come to rest.
#include <chrono>
#include <map>

#include "base/fmt.h"
#include "base/time.h"
#include "quillo/memory/ids.h"
#include "quillo/memory/manager/manager.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::memory::manager {

namespace {
namespace logs = rer_over::pkg::logs;
namespace odiag = rer_over::pkg::diagnosticlog;
constexpr size_t kObserveIDLimit = 128;

std::string cutID(std::string_view s) { return odiag::truncate(s, kObserveIDLimit); }

// utcText writes a time in UTC with whole seconds and the zone as "Z".
std::string utcText(base::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return base::FormatRFC3339UTC(base::Time{} + std::chrono::seconds(secs));
}

std::string_view kindOfPhase(std::string_view phase) {
  if (phase == "p1") return JobKindStage1;
  if (phase == "p2") return JobKindConsolidateGlobal;
  return {};
}
}  // namespace

std::string_view retryMetricReason(const base::Error& failure, bool storeErr) {
  if (!failure) return "retry";
  if (base::Is(failure, base::DeadlineExceeded)) return "timeout";
  if (base::Is(failure, ErrOwnershipLost)) return "lease_lost";
  if (storeErr) return "store_error";
  return "other";
}

void MemoryJobManager::observeJob(std::string_view jobKind, std::string_view outcome, base::Time start) {
  auto rec = telemetryRecorder();
  const std::vector<std::string> labels{std::string(jobKind), std::string(outcome)};
  rec->AddCounter(MetricMemoryJobsTotal, 1, labels);
  const double secs = std::chrono::duration<double>(now() - start).count();
  rec->ObserveHistogram(MetricMemoryJobDurationSeconds, secs < 0 ? 0 : secs, labels);
}

void MemoryJobManager::observeRetry(std::string_view jobKind, std::string_view reason) {
  telemetryRecorder()->AddCounter(MetricMemoryJobRetriesTotal, 1,
                                  {std::string(jobKind), std::string(reason)});
}

void MemoryJobManager::logStoreError(const base::Context& ctx, std::string_view operation,
                                     const base::Error& err) {
  if (!err) return;
  logs::WithContext(ctx)
      ->WithFields({"component", "memory", "operation", std::string(operation), "error_kind",
                    odiag::ErrorKind(err), "error", odiag::SafeError(err)})
      ->Error("memory operation failed");
}

void MemoryJobManager::traceJob(const base::Context& ctx, const std::string& runID, std::string_view phase,
                                const std::string& jobKey, const std::string& watermark,
                                std::string_view status, const std::string& message,
                                const std::string& payload) {
  const std::string detail = odiag::SafeText(message);
  auto log = logs::WithContext(ctx)->WithFields({"component", "memory", "operation", "phase_job", "phase",
                                                 std::string(phase), "status", std::string(status), "run_id",
                                                 cutID(runID), "job_key", cutID(jobKey), "watermark",
                                                 cutID(watermark), "detail", detail});
  if (status == "error") {
    log->Error("memory phase job failed");
  } else {
    log->Info("memory phase job progress");
  }
  auto runs = runIDsForJob(ctx, kindOfPhase(phase), jobKey, watermark);
  if (runs.empty() && !runID.empty()) runs.push_back(runID);
  for (const auto& id : runs)
    (void)appendTrace(ctx, id, phase, jobKey, status, detail, payload);  // logged inside
}

base::Error MemoryJobManager::appendTrace(const base::Context& ctx, const std::string& runID,
                                          std::string_view phase, const std::string& jobKey,
                                          std::string_view status, const std::string& message,
                                          const std::string& payload) {
  if (runID.empty()) return {};
  base::Error err = store_->AppendTrace(ctx, runID, phase, jobKey, status, message, payload);
  logStoreError(ctx, "append_trace", err);
  return err;
}

std::vector<std::string> MemoryJobManager::runIDsForJob(const base::Context& ctx, std::string_view kind,
                                                        const std::string& jobKey,
                                                        const std::string& watermark) {
  if (kind.empty()) return {};
  auto ids = store_->ListRunIDsForJob(ctx, kind, jobKey, watermark);
  if (!ids) {
    logStoreError(ctx, "list_run_ids_for_job", ids.error());
    return {};
  }
  return *ids;
}

void MemoryJobManager::updateJobCounters(const base::Context& ctx, const std::string& runID,
                                         std::string_view kind, const std::string& jobKey,
                                         const std::string& watermark, int64_t prepared, int64_t failed,
                                         int64_t skipped, bool consolidated, bool published) {
  auto runs = runIDsForJob(ctx, kind, jobKey, watermark);
  if (runs.empty() && !runID.empty()) runs.push_back(runID);
  for (const auto& id : runs) {
    (void)updateCounters(ctx, id, prepared, failed, skipped, consolidated, published);  // logged inside
  }
}

base::Error MemoryJobManager::updateCounters(const base::Context& ctx, const std::string& runID,
                                             int64_t prepared, int64_t failed, int64_t skipped,
                                             bool consolidated, bool published) {
  if (runID.empty()) return {};
  base::Error err = store_->UpdateRunCounters(ctx, runID, prepared, failed, skipped, consolidated, published);
  logStoreError(ctx, "update_run_counters", err);
  return err;
}

base::Error MemoryJobManager::refreshDiagnosticRuns(const base::Context& ctx) {
  auto runs = store_->ListRunningRuns(ctx);
  if (!runs) return runs.error();
  auto jobs = store_->ListJobs(ctx, "", "");
  if (!jobs) return jobs.error();
  std::map<std::pair<std::string, std::string>, const JobRecord*> index;
  for (const auto& j : *jobs) index[{j.Kind, j.JobKey}] = &j;
  for (const auto& run : *runs) {
    if (run.Status != JobStatusRunning) continue;
    auto links = store_->ListAllRunJobs(ctx, run.RunID);
    if (!links) return links.error();
    if (links->empty()) continue;
    bool complete = true;
    bool failed = false;
    std::string errorText;
    for (const auto& link : *links) {
      auto it = index.find({link.Kind, link.JobKey});
      if (it == index.end()) {
        complete = false;
        continue;
      }
      const JobRecord& job = *it->second;
      bool done;
      if (link.Kind == JobKindPublishGlobal) {
        done = job.LastSuccessWatermark == link.InputWatermark || job.Status == JobStatusDone;
      } else {
        done = !job.LastSuccessWatermark.empty() &&
               compareDecimalIDs(job.LastSuccessWatermark, link.InputWatermark) >= 0;
      }
      if (done) continue;
      complete = false;
      const bool failedForGood =
          job.Status == JobStatusError && job.RetryRemaining <= 0 && job.Kind != JobKindConsolidateGlobal;
      if (!failedForGood) continue;
      // A failure of older input does not fail a run that waits for newer input.
      if (job.Kind == JobKindStage1 && compareDecimalIDs(link.InputWatermark, job.InputWatermark) > 0)
        continue;
      failed = true;
      errorText = job.LastError;
    }
    if (complete) {
      if (base::Error err = store_->FinishRun(ctx, run.RunID, "done", "")) return err;
    } else if (failed) {
      if (base::Error err = store_->FinishRun(ctx, run.RunID, "error", errorText)) return err;
    }
  }
  return {};
}

void MemoryJobManager::logRetryState(const base::Context& ctx, std::string_view phase,
                                     const JobClaim& claim) {
  auto jobs = store_->ListJobs(ctx, claim.Kind, claim.JobKey);
  if (!jobs) {
    logStoreError(ctx, base::Sprintf("read_%s_retry_state", phase), jobs.error());
    return;
  }
  if (jobs->empty()) return;
  const JobRecord& job = jobs->front();
  const bool terminal = job.Kind != JobKindConsolidateGlobal && job.RetryRemaining < 1;
  logs::KVs fields{"component",       "memory",
                   "operation",       "retry_state",
                   "phase",           std::string(phase),
                   "job_key",         cutID(claim.JobKey),
                   "watermark",       cutID(claim.InputWatermark),
                   "job_status",      job.Status,
                   "retry_remaining", job.RetryRemaining,
                   "retry_scheduled", !terminal,
                   "terminal",        terminal};
  if (job.RetryAt) fields.insert(fields.end(), {"retry_at", utcText(*job.RetryAt)});
  logs::WithContext(ctx)->WithFields(fields)->Info("memory phase retry state persisted");
}

void MemoryJobManager::logGlobalDecision(const base::Context& ctx, std::string_view decision,
                                         std::string_view reason, const std::optional<base::Time>& readyAt,
                                         const JobRecord& job) {
  logs::KVs fields{"component",
                   "memory",
                   "operation",
                   "global_decision",
                   "phase",
                   "p2",
                   "decision",
                   std::string(decision),
                   "reason",
                   std::string(reason),
                   "job_status",
                   job.Status,
                   "watermark",
                   cutID(job.InputWatermark),
                   "last_success_watermark",
                   cutID(job.LastSuccessWatermark),
                   "retry_remaining",
                   job.RetryRemaining};
  if (job.RetryAt) fields.insert(fields.end(), {"retry_at", utcText(*job.RetryAt)});
  if (readyAt) fields.insert(fields.end(), {"ready_at", utcText(*readyAt)});
  logs::WithContext(ctx)->WithFields(fields)->Info("memory global phase decision");
}

}  // namespace quillo::memory::manager
