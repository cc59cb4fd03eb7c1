// The parts of the memory database that the job runs, the job manager and the consolidation work
// through, as interfaces: Store implements them all, and tests give their own stores that refuse or
// script single operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/memory/jobs.h"
#include "quillo/memory/records.h"
#include "quillo/memory/revision.h"
#include "quillo/memory/stage1.h"

namespace quillo::memory {

class Store;

// Stage1JobStore records a stage-1 job's outcome.
class Stage1JobStore {
 public:
  virtual ~Stage1JobStore() = default;
  virtual base::Result<Stage1Completion> CompleteStage1(const base::Context& ctx, const JobClaim& claim,
                                                        Stage1Output* out, bool noop) = 0;
  virtual base::Error FailJob(const base::Context& ctx, const JobClaim& claim, const base::Error& failure,
                              base::Duration retryDelay) = 0;
};

// JobStore is the part of the memory database the job manager works through. Database is the
// store itself, which the import queue needs; a store without one has no import queue.
class JobStore : public Stage1JobStore {
 public:
  virtual base::Error Close() = 0;
  // RecoverExpiredJobsCount returns the jobs whose lease ended to the queue and says how many.
  virtual base::Result<int64_t> RecoverExpiredJobsCount(const base::Context& ctx) = 0;
  // ReleaseAbandonedJobs ends the claims whose holding process has ended as its clean stop would
  // have (Store::ReleaseAbandonedJobs) and says how many.
  virtual base::Result<int64_t> ReleaseAbandonedJobs(const base::Context& ctx, base::Duration retryDelay) = 0;
  virtual base::Result<int64_t> PruneExpired(const base::Context& ctx, int64_t maxUnusedDays) = 0;
  virtual base::Result<std::vector<JobRecord>> ListJobs(const base::Context& ctx, std::string_view kind,
                                                        std::string_view jobKey) = 0;
  virtual base::Error ClaimStage1JobsForStartup(const base::Context& ctx, Stage1CandidateSource& source,
                                                const Stage1ClaimOptions& opts, Stage1ClaimBatch& batch) = 0;
  virtual base::Result<ClaimResult> ClaimPendingStage1Job(const base::Context& ctx, std::string_view workerID,
                                                          base::Duration lease, int maxRunning) = 0;
  virtual base::Result<ClaimResult> ClaimStage1Candidate(const base::Context& ctx,
                                                         const Stage1ClaimRequest& req) = 0;
  virtual base::Error CreateRunForStage1Claims(const base::Context& ctx, std::string_view runID,
                                               std::string_view trigger,
                                               const std::vector<Stage1Claim>& claims) = 0;
  virtual base::Error AppendTrace(const base::Context& ctx, std::string_view runID, std::string_view phase,
                                  std::string_view jobKey, std::string_view status, std::string_view message,
                                  std::string_view payload) = 0;
  virtual base::Error UpdateRunCounters(const base::Context& ctx, std::string_view runID, int64_t p1Prepared,
                                        int64_t p1Failed, int64_t p1Skipped, bool p2Consolidated,
                                        bool p3Published) = 0;
  virtual base::Result<std::vector<std::string>> ListRunIDsForJob(const base::Context& ctx,
                                                                  std::string_view kind,
                                                                  std::string_view jobKey,
                                                                  std::string_view inputWatermark) = 0;
  virtual base::Result<std::vector<RunRecord>> ListRunningRuns(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<RunJobRecord>> ListAllRunJobs(const base::Context& ctx,
                                                                 std::string_view runID) = 0;
  virtual base::Error FinishRun(const base::Context& ctx, std::string_view runID, std::string_view status,
                                std::string_view errorText) = 0;
  virtual base::Result<ClaimResult> TryClaimGlobalJobWithCooldown(const base::Context& ctx,
                                                                  std::string_view kind,
                                                                  std::string_view workerID,
                                                                  base::Duration lease,
                                                                  base::Duration cooldown) = 0;
  virtual base::Error HeartbeatJob(const base::Context& ctx, const JobClaim& claim, base::Duration lease) = 0;
  virtual base::Result<JobStatus> CompletePhase2(
      const base::Context& ctx, const JobClaim& claim, const std::vector<Stage1Output>& outputs,
      const std::vector<std::optional<PublishRevision>>& revisions) = 0;
  virtual Store* Database() = 0;
};

// What the consolidation (phase 2) reads through the pipeline runner; it is built elsewhere.
class ConsolidationInputSource {
 public:
  virtual ~ConsolidationInputSource() = default;
  virtual base::Result<ConsolidationInput> LoadConsolidationInputs(const base::Context& ctx, int limit,
                                                                   int64_t maxUnusedDays) = 0;
};

// ConsolidationQueue queues the consolidation job.
class ConsolidationQueue {
 public:
  virtual ~ConsolidationQueue() = default;
  virtual base::Result<bool> EnsureConsolidationQueued(const base::Context& ctx) = 0;
};

}  // namespace quillo::memory
