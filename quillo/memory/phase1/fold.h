// Folding a session's stored events into logical turns before anything reaches the phase-1 agent:
// one turn for each human message, with the control exchanges of that turn (a question card the
// user answered, a command the user approved) merged into it and only the last complete assistant
// text kept as its answer. Every event looked at leaves a decision saying what became of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "quillo/memory/phase1/prompt.h"
#include "quillo/memory/source/source.h"

namespace quillo::memory::phase1 {

// conversationEvent is one stored event as the fold reads it: a view of the fetched record, which
// must outlive it (a session's events may be megabytes; the fold never copies them whole).
struct conversationEvent {
  std::string_view EventType;
  std::string_view GroupID;
  std::string_view MessageID;
  std::string_view Data;  // the raw JSON payload
};

// FromEventRecords views the fetched events in the fold's form, order kept.
std::vector<conversationEvent> FromEventRecords(const std::vector<source::EventRecordInput>& events);

// AnsweredQuestion is the user's answer to one question of a question card.
struct AnsweredQuestion {
  std::string Question;
  std::vector<std::string> Answers;
  std::string MessageID;  // of the user input that carried the answer
  friend bool operator==(const AnsweredQuestion&, const AnsweredQuestion&) = default;
  static constexpr std::string_view kRecordName = "AnsweredQuestion";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("question", s.Question);
    v("answers", s.Answers);
    v("message_id", s.MessageID, base::record::OmitEmpty);
  }
};

// Turn statuses and pending control kinds.
inline constexpr std::string_view TurnPending = "pending";
inline constexpr std::string_view TurnCompleted = "completed";
inline constexpr std::string_view TurnFailed = "failed";
inline constexpr std::string_view TurnInterrupted = "interrupted";
inline constexpr std::string_view ControlAsk = "ask";
inline constexpr std::string_view ControlBash = "bash";

// LogicalTurn is one human message with what the turn made of it.
struct LogicalTurn {
  std::string ID;  // the opening input's group id, else "turn-<position>"
  std::vector<std::string> SourceGroupIDs;
  std::string Status;
  std::string InitialUser;
  std::vector<AnsweredQuestion> AnsweredQuestions;
  std::string FinalAssistant;
  std::string UserMessageID;
  std::string AssistantMessageID;
  std::string PendingControl;  // "ask" or "bash" while a control card waits for the user
  friend bool operator==(const LogicalTurn&, const LogicalTurn&) = default;
  static constexpr std::string_view kRecordName = "LogicalTurn";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("source_group_ids", s.SourceGroupIDs);
    v("status", s.Status);
    v("initial_user", s.InitialUser, base::record::OmitEmpty);
    v("answered_questions", s.AnsweredQuestions, base::record::OmitEmpty);
    v("final_assistant", s.FinalAssistant, base::record::OmitEmpty);
    v("user_message_id", s.UserMessageID, base::record::OmitEmpty);
    v("assistant_message_id", s.AssistantMessageID, base::record::OmitEmpty);
    v("pending_control", s.PendingControl, base::record::OmitEmpty);
  }
};

// EvidenceDecision is one entry of the decision log.
struct EvidenceDecision {
  std::string EventType;
  std::string MessageID;
  std::string GroupID;
  std::string LogicalTurnID;
  std::string Category;
  std::string Decision;
  std::string Reason;
  int64_t OriginalBytes = 0;
  int64_t FinalBytes = 0;
  friend bool operator==(const EvidenceDecision&, const EvidenceDecision&) = default;
  static constexpr std::string_view kRecordName = "EvidenceDecision";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("event_type", s.EventType);
    v("message_id", s.MessageID, base::record::OmitEmpty);
    v("group_id", s.GroupID, base::record::OmitEmpty);
    v("logical_turn_id", s.LogicalTurnID, base::record::OmitEmpty);
    v("category", s.Category);
    v("decision", s.Decision);
    v("reason", s.Reason);
    v("original_bytes", s.OriginalBytes, base::record::OmitEmpty);
    v("final_bytes", s.FinalBytes, base::record::OmitEmpty);
  }
};

struct Stage1Conversation {
  std::vector<LogicalTurn> Turns;
  std::vector<EvidenceDecision> Decisions;
};

// normalizeStage1Conversation folds the events, in order, into turns and the decision log. It
// never fails: a payload that does not decode counts as absent.
Stage1Conversation normalizeStage1Conversation(const std::vector<conversationEvent>& events);

// decodedUserInput is a user input's payload as the fold reads it.
struct decodedUserInput {
  std::string Text;
  bool HasAnswer = false;
  std::string Answer;  // the raw answer to a question card
  bool HasApproval = false;
  bool ApprovalOnly = false;
  std::string Rendered;
};

// componentEvent is a decoded component start or end: its type, id, the end's content as text
// and the start's payload (raw JSON).
struct componentEvent {
  std::string Type;
  std::string ID;
  std::string Content;
  std::string Payload;
};

std::string eventGroupID(std::string_view groupID, std::string_view payload);
decodedUserInput decodeStage1UserInput(std::string_view data);
std::string renderSmartDeskInput(std::string_view payload);
componentEvent decodeComponentEvent(std::string_view eventType, std::string_view payload);
std::vector<AnsweredQuestion> pairAnsweredQuestions(std::string_view cardPayload, std::string_view answer,
                                                    std::string_view messageID);
// isMemoryExcludedFragment: an AGENTS.md instruction block or a skill block, in any letter case.
bool isMemoryExcludedFragment(std::string_view text);

// contentString turns one raw JSON value into text: empty or null gives "", a string its value,
// anything else its compact JSON (object keys sorted).
std::string contentString(std::string_view raw);

}  // namespace quillo::memory::phase1
