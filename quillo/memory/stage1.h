// Stage-1 claims: the request of one claim, the candidates of a pass and the batch it claims.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/memory/jobs.h"

namespace quillo::memory {

// Stage1ClaimRequest asks for the stage-1 job of one session.
struct Stage1ClaimRequest {
  std::string SessionID;       // the job key
  std::string InputWatermark;  // the watermark the caller wants processed
  std::string WorkerID;
  std::string RunID;  // the memory run to link; may be empty
  base::Duration Lease{};
  int MaxRunning = 0;  // cap on running stage-1 jobs; 0 or less means 2
};

// CandidateFilter is handed to the candidate source unchanged.
struct CandidateFilter {
  int64_t MaxAgeDays = 0;
  int64_t MinIdleHours = 0;
  int64_t MinGroupLength = 0;
  int64_t ScanLimit = 0;
  std::string DeviceID;
  bool SkipSingleGroupFilter = false;
  bool Configured = false;
};

// CandidateScanStats are the candidate source's counters of one listing.
struct CandidateScanStats {
  int64_t ScannedCount = 0;
  int64_t EligibleCount = 0;
  int64_t SkippedInvalidID = 0;
  int64_t SkippedDuplicate = 0;
  int64_t SkippedType = 0;
  int64_t SkippedSingleGroup = 0;
  int64_t SkippedExcluded = 0;
  int64_t SkippedRunning = 0;
  int64_t SkippedMissingUpdated = 0;
  int64_t SkippedTooOld = 0;
  int64_t SkippedTooRecent = 0;
  friend bool operator==(const CandidateScanStats&, const CandidateScanStats&) = default;
};

// SourceSession is one candidate session.
struct SourceSession {
  std::string SessionID;
  std::string SessionType;
  int64_t UpdatedAt = 0;
  std::string WorkspaceDir;
  std::string RolloutPath;
  friend bool operator==(const SourceSession&, const SourceSession&) = default;
};

struct CandidateListing {
  std::vector<SourceSession> Sessions;
  CandidateScanStats Stats;
};

// Stage1CandidateSource lists the sessions a pass may distil and finds their newest message.
class Stage1CandidateSource {
 public:
  virtual ~Stage1CandidateSource() = default;
  virtual base::Result<std::vector<SourceSession>> ListCandidates(const base::Context& ctx,
                                                                  const CandidateFilter& filter) = 0;
  // MaxMessageID is the session's newest message id as decimal text; empty when it has none.
  virtual base::Result<std::string> MaxMessageID(const base::Context& ctx, const std::string& sessionID) = 0;
  // ListCandidatesWithStats lists with the source's counters; none from a source that keeps none.
  virtual std::optional<base::Result<CandidateListing>> ListCandidatesWithStats(const base::Context& ctx,
                                                                                const CandidateFilter& filter) {
    (void)ctx;
    (void)filter;
    return std::nullopt;
  }
};

// Stage1ClaimOptions configure the batch claim of a pass.
struct Stage1ClaimOptions {
  std::string CurrentSession;  // the session of the run in progress: never claimed
  std::string WorkerID;
  int MaxClaimed = 0;      // 0 or less means 2
  int MaxRunning = 0;      // 0 or less means 2
  base::Duration Lease{};  // 0 or less means 1 hour
  CandidateFilter Filter;
};

// Stage1Claim is a claimed stage-1 job with the candidate it was claimed for.
struct Stage1Claim : JobClaim {
  SourceSession Source;
};

// Stage1ClaimBatch is what the batch claim of a pass did.
struct Stage1ClaimBatch {
  std::string RunID;  // left empty by the batch claim
  int64_t CandidateCount = 0;
  std::vector<Stage1Claim> Claims;
  std::map<JobClaimOutcome, int64_t> Skipped;
  bool ScanStatsKnown = false;
  CandidateScanStats Scan;
  int64_t SkippedCurrent = 0;
  int64_t SkippedNoInput = 0;
  int64_t SkippedUpToDate = 0;
};

}  // namespace quillo::memory
