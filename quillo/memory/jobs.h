// The memory job queue's records: a job row as read back, the claim a worker holds, and the
// answers of the claim operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace quillo::memory {

// Job kinds and the key of the one global job.
inline constexpr std::string_view JobKindStage1 = "memory_stage1";
inline constexpr std::string_view JobKindConsolidateGlobal = "memory_consolidate_global";
// JobKindPublishGlobal was a publication job of its own; opening the store retires it.
inline constexpr std::string_view JobKindPublishGlobal = "memory_publish_global";
inline constexpr std::string_view GlobalJobKey = "global";

// JobStatus is a job's status as stored: one of the four below.
using JobStatus = std::string;
inline constexpr std::string_view JobStatusQueued = "queued";
inline constexpr std::string_view JobStatusRunning = "running";
inline constexpr std::string_view JobStatusDone = "done";
inline constexpr std::string_view JobStatusError = "error";

// JobClaimOutcome is the answer of every claim operation.
enum class JobClaimOutcome {
  Claimed,
  SkippedUpToDate,
  SkippedRunning,
  SkippedRetryExhausted,
  SkippedRetryBackoff,
  SkippedCooldown,
  SkippedStage1Pending,
};
// Text is the outcome as logs and metrics name it ("claimed", "skipped_up_to_date", ...).
std::string_view Text(JobClaimOutcome o);

// JobRecord is one row of the queue. Times are absent where the column is NULL; NULL texts are
// empty.
struct JobRecord {
  std::string Kind;
  std::string JobKey;
  std::string RunID;
  JobStatus Status;
  std::string WorkerID;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::optional<base::Time> LeaseUntil;
  std::optional<base::Time> RetryAt;
  int64_t RetryRemaining = 0;
  std::string LastError;
  std::string InputWatermark;
  std::string LastSuccessWatermark;
  std::string PendingInputWatermark;

  // TargetWatermark is what the job is to process next: for a stage-1 job its pending watermark
  // when that is newer than its input, for every job otherwise its input.
  std::string TargetWatermark() const;
};

// JobClaim is the handle of a claimed job; kind, key and token identify it in every later step.
struct JobClaim {
  std::string Kind;
  std::string JobKey;
  std::string RunID;
  std::string OwnershipToken;
  std::string InputWatermark;  // what the holder was given to process
  base::Time LeaseUntil{};     // whole seconds
  friend bool operator==(const JobClaim&, const JobClaim&) = default;
};

// ClaimResult is a claim operation's answer; Claim is filled only when Outcome is Claimed.
struct ClaimResult {
  JobClaimOutcome Outcome = JobClaimOutcome::SkippedUpToDate;
  JobClaim Claim;
};

}  // namespace quillo::memory
