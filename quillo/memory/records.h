// The memory store's records: stage-1 outputs, memory runs, their job links and trace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "quillo/memory/jobs.h"

namespace quillo::memory {

// Stage1Output is the phase-1 result of one source session. Times are Unix seconds; NULL columns
// read as 0 or empty text.
struct Stage1Output {
  std::string SourceSessionID;
  std::string WatermarkMessageID;
  std::string RolloutSummary;
  std::string RolloutSlug;
  int64_t SourceUpdatedAt = 0;
  std::string RolloutPath;
  std::string WorkspaceDir;
  int64_t GeneratedAt = 0;
  bool SelectedForPhase2 = false;
  std::string SelectedForPhase2Watermark;
  friend bool operator==(const Stage1Output&, const Stage1Output&) = default;
};

// RunRecord is one memory orchestration run.
struct RunRecord {
  std::string RunID;
  std::string Trigger;
  std::string Status;
  std::string Error;
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  int64_t P1Prepared = 0;
  int64_t P1Failed = 0;
  int64_t P1Skipped = 0;
  bool P2Consolidated = false;
  bool P3Published = false;
};

// RunJobRecord says that a run asked for a job at a watermark.
struct RunJobRecord {
  std::string RunID;
  std::string Kind;
  std::string JobKey;
  std::string InputWatermark;
  base::Time CreatedAt{};
  friend bool operator==(const RunJobRecord&, const RunJobRecord&) = default;
};

// TraceRecord is one step of a run's trace.
struct TraceRecord {
  int64_t ID = 0;
  std::string RunID;
  std::string Phase;
  std::string JobKey;
  std::string Status;
  std::string Message;
  std::string Payload;
  base::Time At{};
};

// ConsolidationInput is what a consolidation works from.
struct ConsolidationInput {
  std::vector<Stage1Output> Rollouts;
};

// Stage1Completion is the answer of CompleteStage1: the job's new status and whether the
// consolidation was armed.
struct Stage1Completion {
  JobStatus Status;
  bool ConsolidationArmed = false;
};

}  // namespace quillo::memory
