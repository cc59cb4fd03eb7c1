#include "quillo/memory/phase1/evidence.h"

#include <algorithm>
#include <limits>

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::memory::phase1 {

namespace {

constexpr std::string_view kHumanUser = "human_user";
constexpr std::string_view kAssistantFinal = "assistant_final";

// evidenceRecord is one candidate item of evidence. Of its source text only the length is kept:
// the block is what the prompt shows.
struct evidenceRecord {
  size_t turnIndex = 0;
  std::string_view kind;
  size_t textBytes = 0;  // of the trimmed source text, before any cut or masking
  std::string messageID;
  std::string block;
  bool selected = false;
  bool truncated = false;
};

evidenceRecord makeEvidenceRecord(size_t turnIndex, std::string_view kind, const std::string& messageID,
                                  std::string_view text) {
  evidenceRecord r{.turnIndex = turnIndex, .kind = kind, .messageID = messageID};
  text = base::TrimSpace(text);
  r.textBytes = text.size();
  std::string body;
  if (text.size() > MaxEvidenceRecordBytes) {
    body = truncateUTF8Bytes(text, EvidenceRecordCutBytes);
    body += EvidenceTruncatedNote;
    r.truncated = true;
  } else {
    body = text;
  }
  std::string label(kind);
  std::replace(label.begin(), label.end(), '_', ' ');
  r.block = base::Sprintf("[%s]\n%s", label, RedactSecrets(body));
  return r;
}

std::string omissionLine(size_t records) {
  return base::Sprintf("[omitted evidence_records=%d reason=budget]\n", static_cast<int64_t>(records));
}

int64_t turnOverhead(const std::string& marker) {
  return marker.empty() ? 2 : static_cast<int64_t>(marker.size()) + 4;
}

int64_t budgetOf(int64_t maxMessageTokens) {
  const int64_t tokens = maxMessageTokens < 1 ? DefaultMaxMessageTokens : maxMessageTokens;
  if (tokens > std::numeric_limits<int64_t>::max() / BytesPerToken)
    return std::numeric_limits<int64_t>::max();
  return tokens * BytesPerToken;
}

}  // namespace

std::string evidenceTurnStatusMarker(const LogicalTurn& turn) {
  if (!base::TrimSpace(turn.FinalAssistant).empty() || turn.Status.empty() || turn.Status == TurnCompleted)
    return {};
  return base::Sprintf("[assistant final unavailable: %s]", turn.Status);
}

Stage1Evidence buildStage1Evidence(const std::vector<LogicalTurn>& turns,
                                   const std::vector<EvidenceDecision>& decisions, int64_t budgetBytes) {
  std::vector<evidenceRecord> records;
  for (size_t t = 0; t < turns.size(); ++t) {
    const LogicalTurn& turn = turns[t];
    if (!base::TrimSpace(turn.InitialUser).empty()) {
      records.push_back(makeEvidenceRecord(t, kHumanUser, turn.UserMessageID, turn.InitialUser));
    }
    for (const auto& q : turn.AnsweredQuestions) {
      const std::string text =
          base::Sprintf("Assistant question: %s\nHuman reply: %s", q.Question, base::Join(q.Answers, ", "));
      records.push_back(makeEvidenceRecord(t, kHumanUser, q.MessageID, text));
    }
    if (!base::TrimSpace(turn.FinalAssistant).empty()) {
      records.push_back(makeEvidenceRecord(t, kAssistantFinal, turn.AssistantMessageID, turn.FinalAssistant));
    }
  }

  std::vector<std::string> markers;
  markers.reserve(turns.size());
  for (const auto& turn : turns) markers.push_back(evidenceTurnStatusMarker(turn));

  // The whole cost: every record's block and line break, and each turn's frame once.
  int64_t total = 0;
  std::vector<bool> hasRecord(turns.size());
  for (const auto& r : records) {
    total += static_cast<int64_t>(r.block.size()) + 1;
    if (!hasRecord[r.turnIndex]) {
      hasRecord[r.turnIndex] = true;
      total += turnOverhead(markers[r.turnIndex]);
    }
  }

  const int64_t budget = std::max<int64_t>(budgetBytes, 0);
  int64_t remaining = budget;
  if (total > budget) {
    remaining = std::max<int64_t>(budget - static_cast<int64_t>(omissionLine(records.size()).size()), 0);
  }
  // The human's words first, newest first; then the assistant's, newest first.
  std::vector<size_t> priority;
  priority.reserve(records.size());
  for (std::string_view kind : {kHumanUser, kAssistantFinal}) {
    for (size_t i = records.size(); i-- > 0;) {
      if (records[i].kind == kind) priority.push_back(i);
    }
  }
  std::vector<bool> used(turns.size());
  size_t selected = 0;
  for (size_t i : priority) {
    evidenceRecord& r = records[i];
    int64_t cost = static_cast<int64_t>(r.block.size()) + 1;
    if (!used[r.turnIndex]) cost += turnOverhead(markers[r.turnIndex]);
    if (cost > remaining) continue;
    r.selected = true;
    used[r.turnIndex] = true;
    remaining -= cost;
    ++selected;
  }

  std::string text;
  for (size_t t = 0; t < turns.size(); ++t) {
    if (!used[t]) continue;
    bool first = true;
    for (const auto& r : records) {
      if (r.turnIndex != t || !r.selected) continue;
      if (!first) text += "\n\n";
      text += r.block;
      first = false;
    }
    if (!markers[t].empty()) text.append("\n\n").append(markers[t]);
    text += "\n\n";
  }
  if (selected < records.size()) text += omissionLine(records.size() - selected);

  Stage1Evidence out;
  out.Evidence = std::string(base::TrimSpace(text));
  out.Decisions = decisions;
  for (const auto& r : records) {
    const LogicalTurn& turn = turns[r.turnIndex];
    out.Decisions.push_back(EvidenceDecision{
        .EventType = "evidence",
        .MessageID = r.messageID,
        .GroupID = turn.SourceGroupIDs.empty() ? std::string() : turn.SourceGroupIDs.back(),
        .LogicalTurnID = turn.ID,
        .Category = std::string(r.kind),
        .Decision = !r.selected ? "dropped" : (r.truncated ? "kept_truncated" : "kept"),
        .Reason = !r.selected ? "overall_budget" : (r.truncated ? "per_record_limit" : "within_budget"),
        .OriginalBytes = static_cast<int64_t>(r.textBytes),
        .FinalBytes = static_cast<int64_t>(r.block.size()),
    });
  }
  out.Stats = Stage1EvidenceStats{
      .CandidateCount = static_cast<int64_t>(records.size()),
      .KeptCount = static_cast<int64_t>(selected),
      .OmittedCount = static_cast<int64_t>(records.size() - selected),
      .EvidenceBytes = static_cast<int64_t>(out.Evidence.size()),
      .BudgetBytes = budgetBytes,
  };
  return out;
}

base::Result<Stage1Preparation> PrepareStage1Input(const std::vector<source::EventRecordInput>& events,
                                                   const Stage1Input& in) {
  Stage1Conversation folded = normalizeStage1Conversation(FromEventRecords(events));
  const int64_t budget = budgetOf(in.MaxMessageTokens);
  Stage1Evidence evidence = buildStage1Evidence(folded.Turns, folded.Decisions, budget);
  auto prompt = BuildPhase1Prompt(PromptInput{
      .SourceSessionID = in.SessionID,
      .ClaimedMessageID = in.Watermark,
      .RenderedConversation = evidence.Evidence,
      .CwdHint = in.WorkspaceDir,
      .RolloutPath = in.RolloutPath,
      .CurrentDate = currentDate(in.Now),
  });
  if (!prompt) return std::unexpected(prompt.error());
  Stage1Preparation prep{
      .SourceSessionID = in.SessionID,
      .SourceWatermark = in.Watermark,
      .LogicalTurns = std::move(folded.Turns),
      .Decisions = std::move(evidence.Decisions),
      .Evidence = std::move(evidence.Evidence),
      .Prompt = std::move(*prompt),
      .Stats = evidence.Stats,
  };
  prep.Stats.RawEventCount = static_cast<int64_t>(events.size());
  prep.Stats.LogicalTurnCount = static_cast<int64_t>(prep.LogicalTurns.size());
  return prep;
}

}  // namespace quillo::memory::phase1
