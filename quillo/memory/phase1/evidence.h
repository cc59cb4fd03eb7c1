// Preparing phase 1 for one session: the folded turns are cut into evidence records, as many as
// fit a byte budget are kept (the human's words first, newest first), the kept ones are rendered in
// conversation order into one evidence text, and the phase-1 prompt is built around it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "quillo/memory/phase1/fold.h"
#include "quillo/memory/source/source.h"

namespace quillo::memory::phase1 {

// One record's text is capped at MaxEvidenceRecordBytes; a longer one keeps its first
// EvidenceRecordCutBytes (at a character boundary) followed by EvidenceTruncatedNote.
inline constexpr size_t MaxEvidenceRecordBytes = 10240;
inline constexpr size_t EvidenceRecordCutBytes = 10218;
inline constexpr std::string_view EvidenceTruncatedNote = "\n...[record truncated]";

struct Stage1EvidenceStats {
  int64_t RawEventCount = 0;
  int64_t LogicalTurnCount = 0;
  int64_t CandidateCount = 0;
  int64_t KeptCount = 0;
  int64_t OmittedCount = 0;
  int64_t EvidenceBytes = 0;
  int64_t BudgetBytes = 0;
  friend bool operator==(const Stage1EvidenceStats&, const Stage1EvidenceStats&) = default;
  static constexpr std::string_view kRecordName = "Stage1EvidenceStats";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("raw_event_count", s.RawEventCount);
    v("logical_turn_count", s.LogicalTurnCount);
    v("candidate_count", s.CandidateCount);
    v("kept_count", s.KeptCount);
    v("omitted_count", s.OmittedCount);
    v("evidence_bytes", s.EvidenceBytes);
    v("budget_bytes", s.BudgetBytes);
  }
};

// Stage1Preparation is everything phase 1 needs of one session.
struct Stage1Preparation {
  std::string SourceSessionID;
  std::string SourceWatermark;  // the claimed watermark
  std::vector<LogicalTurn> LogicalTurns;
  std::vector<EvidenceDecision> Decisions;
  std::string Evidence;
  std::string Prompt;
  Stage1EvidenceStats Stats;
  static constexpr std::string_view kRecordName = "Stage1Preparation";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("source_session_id", s.SourceSessionID);
    v("source_watermark", s.SourceWatermark);
    v("logical_turns", s.LogicalTurns);
    v("decisions", s.Decisions);
    v("evidence", s.Evidence);
    v("prompt", s.Prompt);
    v("stats", s.Stats);
  }
};

// Stage1Input names the session PrepareStage1Input works on.
struct Stage1Input {
  std::string Watermark;         // the claimed watermark
  int64_t MaxMessageTokens = 0;  // below 1: DefaultMaxMessageTokens
  std::string SessionID;
  std::string SessionType;  // not used
  int64_t UpdatedAt = 0;    // not used
  std::string WorkspaceDir;
  std::string RolloutPath;
  base::Time Now{};  // dates the prompt
};

base::Result<Stage1Preparation> PrepareStage1Input(const std::vector<source::EventRecordInput>& events,
                                                   const Stage1Input& in);

struct Stage1Evidence {
  std::string Evidence;
  std::vector<EvidenceDecision> Decisions;  // the fold's, then one for every record
  Stage1EvidenceStats Stats;                // without the raw event and turn counts
};

// buildStage1Evidence selects and renders the records of the turns within budgetBytes.
Stage1Evidence buildStage1Evidence(const std::vector<LogicalTurn>& turns,
                                   const std::vector<EvidenceDecision>& decisions, int64_t budgetBytes);

// evidenceTurnStatusMarker says that a turn ended without a final assistant text: empty for a
// completed turn or one with a final text.
std::string evidenceTurnStatusMarker(const LogicalTurn& turn);

}  // namespace quillo::memory::phase1
