// The history IR: what one compilation of a session's stored events is made of before it becomes
// model messages. An ordered list of items (user turns, assistant steps with their tool exchanges,
// and control items carrying facts that later passes fold into the exchanges) and the diagnostics
// of what could not be placed. The decoder and the replay baseline build it, the passes rewrite it
// in place, the renderer turns it into messages; it lives for one compilation on one task and is
// never stored.
//
// An exchange's outcome and approval change only through the operations of ToolExchange, along the
// transitions of the approval flow: none -> pending (the stored result said it waits for the user)
// -> granted (the user said yes) -> closed (a result arrived, the user said no, or the approvals
// were closed without a result); an ambiguous card leaves its calls ambiguous until closed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/payloads/card_payloads.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/runtime/desktop/glue.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace rer_over::ollmagent::llm {
struct MessageContent;
}  // namespace rer_over::ollmagent::llm

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace ec = adk::extagent::common;
namespace v3 = rer_over::ollmagent::agui::v3;

enum HistoryItemKind : uint8_t { HistoryItemUser = 1, HistoryItemAssistant = 2, HistoryItemControl = 3 };

enum UserItemKind : uint8_t {
  UserItemInput = 1,           // a stored user turn; Input holds it
  UserItemCompactSummary = 2,  // the summary of the last compaction; Text holds it
  UserItemText = 3,            // a text the compiler made (a reply to an approval answer)
  UserItemSystemInject = 4,    // hidden context as a user message
};

enum ContentPartKind : uint8_t {
  ContentPartText = 1,
  ContentPartImage = 2,        // URL in Text
  ContentPartImageRef = 3,     // URL in Text, storage key in Key
  ContentPartImageDetail = 4,  // only from model-side content converted back
};

enum ToolOutcomeState : uint8_t {
  ToolOutcomeNone = 0,
  ToolOutcomeCompleted = 1,
  ToolOutcomeRejected = 2,
  ToolOutcomeAwaitingApproval = 3,
  ToolOutcomeInterrupted = 4,
};

enum ApprovalState : uint8_t {
  ApprovalNone = 0,
  ApprovalPending = 1,
  ApprovalAmbiguous = 2,
  ApprovalGranted = 3,
  ApprovalClosed = 4,
};

enum ControlItemKind : uint8_t {
  ControlPlanReview = 1,
  ControlTodoSnapshot = 2,
  ControlContextSnip = 3,
  ControlBashApproval = 4,
  ControlBashExec = 5,
  ControlConnectorExec = 6,
  ControlSystemInject = 7,
  ControlTurnStart = 8,
  ControlForceStop = 9,
  ControlRecall = 10,
  ControlFileExec = 11,
};

enum DiagnosticSeverity : uint8_t { DiagnosticWarning = 1 };

using DiagnosticCode = std::string;
inline constexpr std::string_view DiagnosticInvalidToolCallStart = "invalid_tool_call_start";
inline constexpr std::string_view DiagnosticUnmatchedToolCallEnd = "unmatched_tool_call_end";
inline constexpr std::string_view DiagnosticInvalidToolCallEnd = "invalid_tool_call_end";
inline constexpr std::string_view DiagnosticInvalidReasoningEnd = "invalid_reasoning_end";
inline constexpr std::string_view DiagnosticUnmatchedBashAuth = "unmatched_bash_auth";
inline constexpr std::string_view DiagnosticInvalidCheckpoint = "invalid_checkpoint";
inline constexpr std::string_view DiagnosticDuplicateToolCall = "duplicate_tool_call";

struct ContentPart {
  ContentPartKind Kind = ContentPartText;
  std::string Text;  // the text, or an image's URL
  std::string Key;
  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

struct Content {
  std::vector<ContentPart> Parts;
  friend bool operator==(const Content&, const Content&) = default;

  // Text joins the texts (image URLs included) of all parts, with nothing between them.
  std::string Text() const;
  // IsBlank: every part is a text part of white space only (no parts is blank).
  bool IsBlank() const;
};
// OneTextContent is a content of one text part.
Content OneTextContent(std::string text);

struct SourceRef {
  int64_t EventIndex = 0;
  std::string ComponentID;
  std::string Type;
  friend bool operator==(const SourceRef&, const SourceRef&) = default;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // the argument text exactly as the model produced it
  int64_t Index = 0;
  bool IndexKnown = false;
};

struct ToolOutcome {
  ToolOutcomeState State = ToolOutcomeNone;
  history::Content Content;
};

// ComponentEvidence is a stored component that ended while a call was open, its full content as
// stored.
struct ComponentEvidence {
  std::string Type;
  v3::Value Payload;
};

using ConnectorWriteRequest = adk::runtime::desktop::ConnectorWriteRequest;

struct ToolExchange {
  SourceRef Source;
  ToolCall Call;
  std::string AuthCardID;
  std::optional<ConnectorWriteRequest> ConnectorWrite;
  // ApprovedPaths are the paths the bound approval card named (a file write's resolved target).
  std::vector<std::string> ApprovedPaths;
  ToolOutcome Outcome;
  ApprovalState Approval = ApprovalNone;
  std::vector<ComponentEvidence> Evidence;

  void SetOutcome(ToolOutcomeState state, history::Content content);
  void OpenApproval();
  // GrantApproval: pending becomes granted (true); anything else stays (false).
  bool GrantApproval();
  // ResolveApproval: a pending or granted call gets the outcome and is closed.
  void ResolveApproval(ToolOutcomeState state, history::Content content);
  // CloseGrantedApproval: a granted call is closed as interrupted with the content.
  void CloseGrantedApproval(history::Content content);
  // CloseApproval: a pending or ambiguous call is closed, its outcome kept.
  void CloseApproval();
  // CompleteMissing: a call without outcome is closed as interrupted with the content.
  void CompleteMissing(history::Content content);
};

struct AssistantStep {
  history::Content Content;
  std::string Reasoning;
  std::string EncryptedReasoning;
  std::vector<ToolExchange> Tools;
};

struct RenderableUser {
  std::vector<history::Content> Messages;  // one per model message
  // Sent is Messages as model content, when made with them (rendering makes it otherwise).
  std::vector<std::shared_ptr<const rer_over::ollmagent::llm::MessageContent>> Sent;
};

// A user item's input and its rendering never change once made: compilations share them (a stored
// turn is decoded once for the process, its plain rendering made once).
struct UserItem {
  UserItemKind Kind = UserItemInput;
  std::shared_ptr<const ec::UserInput> Input;  // null: an empty turn, or a settled one
  std::string Text;  // of an input item: set once its input is dropped (a settled turn keeps its text)
  std::shared_ptr<const RenderableUser> Renderable;
  bool Current = false;  // the turn the user sends now, which no stored record holds

  // In is the input, or an empty one.
  const ec::UserInput& In() const;
};

struct TodoSnapshotItem {
  std::string ID;
  std::string Content;
  std::string Status;
  friend bool operator==(const TodoSnapshotItem&, const TodoSnapshotItem&) = default;
};

struct TodoSnapshot {
  std::string PlanPath;
  std::vector<TodoSnapshotItem> Items;
};

using ConnectorToolResultEndPayload = ec::ConnectorToolResultEndPayload;

struct ControlItem {
  ConnectorToolResultEndPayload ConnectorExec;
  ControlItemKind Kind = ControlTurnStart;
  std::optional<ec::BashApprovalAnswer> BashApproval;
  adk::extagent::toolpack::bash::BashExecEndPayload BashExec;
  bool BashExecDecoded = false;
  std::string SystemInject;
  std::string ForceStopReason;
  std::string PlanReviewPath;
  TodoSnapshot Todo;
  bool TodoDecoded = false;
  std::string FileExecToolResponse;
  std::string RecallReason;
  std::string RecallNotice;
  bool RecallCurrentTurn = false;
};

// HistoryItem holds exactly one of the three, the one its Kind names; readers go through As*.
struct HistoryItem {
  HistoryItemKind Kind = HistoryItemUser;
  std::shared_ptr<UserItem> User;
  std::shared_ptr<AssistantStep> Assistant;
  std::shared_ptr<ControlItem> Control;

  UserItem* AsUser() const { return Kind == HistoryItemUser ? User.get() : nullptr; }
  AssistantStep* AsAssistant() const { return Kind == HistoryItemAssistant ? Assistant.get() : nullptr; }
  ControlItem* AsControl() const { return Kind == HistoryItemControl ? Control.get() : nullptr; }
};

HistoryItem UserHistoryItem(UserItem u);
HistoryItem AssistantHistoryItem(AssistantStep s);
HistoryItem ControlHistoryItem(ControlItem c);

struct Diagnostic {
  DiagnosticCode Code;
  DiagnosticSeverity Severity = DiagnosticWarning;
  SourceRef Source;
  std::string Message;
};

struct HistoryIR {
  std::vector<HistoryItem> Items;
  std::vector<Diagnostic> Diagnostics;
};

// LocatedExchange is one exchange of the IR with the index of its assistant item; writes through
// Exchange change the IR.
struct LocatedExchange {
  size_t ItemIndex = 0;
  ToolExchange* Exchange = nullptr;
};
// LocateExchanges lists every exchange of every assistant item, in item and step order.
std::vector<LocatedExchange> LocateExchanges(HistoryIR& ir);

// decodePayload reads a stored payload into rec: false for an absent (null) payload, for one that
// does not encode, and for one that does not decode; rec then keeps what decoding filled in.
template <class T>
bool decodePayload(const v3::Value& payload, T& rec);

namespace internal {
// payloadJSON is the stored payload as JSON text; empty for an absent payload or the literal null.
std::string payloadJSON(const v3::Value& payload);
}  // namespace internal

template <class T>
bool decodePayload(const v3::Value& payload, T& rec) {
  const std::string json = internal::payloadJSON(payload);
  if (json.empty()) return false;
  return !base::record::Unmarshal(json, rec);
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
