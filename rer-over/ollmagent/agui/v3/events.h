// Agent-UI events (version 3): what a run shows to the user, one record per event kind. Each
// event names its type and writes its JSON body; creation times are stamped by the run engine and
// are never part of the body.
//
// Producers emit a component's three events through a Component; the run engine stamps creation
// times and group ids, and folds reasoning ends (FoldReasoningEndForClient) before clients see them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/shared_text.h"

namespace rer_over::ollmagent::agui::v3 {

// Boxed is an optional member kept out of line: an event is made for every stored record a
// session's history holds, and members that most events lack (a run's credit detail, a usage
// summary) would otherwise take their whole size in each. It reads and is assigned as an
// std::optional does; copies copy the value.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}                                 // NOLINT(google-explicit-constructor)
  Boxed(const T& v) : v_(std::make_unique<T>(v)) {}        // NOLINT(google-explicit-constructor)
  Boxed(T&& v) : v_(std::make_unique<T>(std::move(v))) {}  // NOLINT(google-explicit-constructor)
  Boxed(const std::optional<T>& v) : v_(v ? std::make_unique<T>(*v) : nullptr) {}        // NOLINT
  Boxed(std::optional<T>&& v) : v_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}  // NOLINT
  Boxed(const Boxed& o) : v_(o.v_ ? std::make_unique<T>(*o.v_) : nullptr) {}
  Boxed(Boxed&& o) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) v_ = o.v_ ? std::make_unique<T>(*o.v_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept = default;

  bool has_value() const { return v_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *v_; }
  const T& operator*() const { return *v_; }
  T* operator->() { return v_.get(); }
  const T* operator->() const { return v_.get(); }
  T& value() { return *v_; }
  const T& value() const { return *v_; }
  template <class... A>
  T& emplace(A&&... args) {
    v_ = std::make_unique<T>(std::forward<A>(args)...);
    return *v_;
  }
  void reset() { v_.reset(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }
  friend bool operator==(const Boxed& a, std::nullopt_t) { return !a.has_value(); }

 private:
  std::unique_ptr<T> v_;
};

// Decode errors name this package's records "v3.X".
constexpr std::string_view JSONRecordPackage(const void*) { return "v3"; }

// EventKind is the closed set of this package's event records, each beside its wire type
// (EventType, which two records may share: both user inputs are "user.input"). An event of another
// package (one kept as its encoded type and body) is Other. A new event kind is added here: its
// enumerator, its record below with kKind and Kind(), and its row in DecodeEvent.
enum class EventKind : uint8_t {
  Other,
  UserInput,
  SteerAccepted,
  SteerConsumed,
  SteerFailed,
  UserInputText,
  RunStart,
  RunEnd,
  ForceStop,
  TurnStart,
  TurnEnd,
  ComponentStart,
  ComponentContent,
  ComponentEnd,
  TraceInit,
};

class Event {
 public:
  virtual ~Event() = default;
  // EventType is the event's type string ("user.input", "steer.accepted", ...).
  virtual std::string EventType() const = 0;
  // Kind is the record the event is; Other for events of other packages.
  virtual EventKind Kind() const { return EventKind::Other; }
  // MarshalJSON writes the event's body: one JSON object.
  virtual base::Result<std::string> MarshalJSON() const = 0;
};

// UserInput is the user's input for a run: one JSON object held as its bytes, written as it
// stands and never re-encoded.
struct UserInput : Event {
  std::string JSON;

  UserInput() = default;
  explicit UserInput(std::string json) : JSON(std::move(json)) {}
  std::string EventType() const override { return "user.input"; }
  static constexpr EventKind kKind = EventKind::UserInput;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;
  friend bool operator==(const UserInput& a, const UserInput& b) { return a.JSON == b.JSON; }
};

// SteerAccepted: a steering message was accepted into the running run.
struct SteerAccepted : Event {
  int64_t CreateTime = 0;  // never written
  std::string SteerID;     // steer_id
  std::string RunID;       // run_id
  std::string GroupID;     // group_id
  std::string AgentInput;  // agent_input: the accepted input, embedded as JSON (empty: null)

  std::string EventType() const override { return "steer.accepted"; }
  static constexpr EventKind kKind = EventKind::SteerAccepted;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "SteerAccepted";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("steer_id", s.SteerID);
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
    v("agent_input", s.AgentInput, base::record::AnyValue);
  }
  friend bool operator==(const SteerAccepted& a, const SteerAccepted& b) {
    return a.CreateTime == b.CreateTime && a.SteerID == b.SteerID && a.RunID == b.RunID &&
           a.GroupID == b.GroupID && a.AgentInput == b.AgentInput;
  }
};

// SteerConsumed: the run took the steering message into a turn.
struct SteerConsumed : Event {
  int64_t CreateTime = 0;
  std::string SteerID;
  std::string RunID;
  std::string GroupID;

  std::string EventType() const override { return "steer.consumed"; }
  static constexpr EventKind kKind = EventKind::SteerConsumed;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "SteerConsumed";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("steer_id", s.SteerID);
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
  }
  friend bool operator==(const SteerConsumed& a, const SteerConsumed& b) {
    return a.CreateTime == b.CreateTime && a.SteerID == b.SteerID && a.RunID == b.RunID &&
           a.GroupID == b.GroupID;
  }
};

// SteerFailed: the steering message could not be delivered to the run.
struct SteerFailed : Event {
  int64_t CreateTime = 0;
  std::string SteerID;
  std::string RunID;
  std::string GroupID;

  std::string EventType() const override { return "steer.failed"; }
  static constexpr EventKind kKind = EventKind::SteerFailed;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "SteerFailed";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("steer_id", s.SteerID);
    v("run_id", s.RunID);
    v("group_id", s.GroupID);
  }
  friend bool operator==(const SteerFailed& a, const SteerFailed& b) {
    return a.CreateTime == b.CreateTime && a.SteerID == b.SteerID && a.RunID == b.RunID &&
           a.GroupID == b.GroupID;
  }
};

// EventText is a turn's or a component's id, parent id or group id: a text that never changes once
// the event is made, shared by the events that name the same turn, component or group (a
// component's three events, every event of a turn) instead of copied into each. A session's history
// is decoded into one event for every stored record, and these ids are most of what each holds.
// It reads where a string is read: compared with texts, formatted, joined to one with +.
using EventText = base::SharedText;

// ComponentType names a UI component ("c_reasoning", "c_retry", ...); TurnType a turn ("t_...").
using ComponentType = std::string;
using TurnType = std::string;

// ComponentKind is a component type the agent's code tells apart, beside its wire text: code that
// branches on a component's type compares kinds, never texts. A new such type is added here, as an
// enumerator and its row in kComponentKinds; any other type is Other and keeps its text as it is.
enum class ComponentKind : uint8_t {
  Other,
  Text,
  Reasoning,
  ToolCall,
  Bash,
  BashAuth,
  WriteFile,
  EditFile,
  Custom,
  Compact,
  ContextSnip,
  Recall,
  SkillChange,
  PlanReview,
  ExpertInfo,
  TokenUsage,
  ConnectorToolResult,
  SwitchMode,
  AskUserQuestion,
  VeloOp,
  VeloSourceFile,
  Todo,
};

namespace internal {
struct componentKindRow {
  ComponentKind Kind;
  std::string_view Text;
};
inline constexpr componentKindRow kComponentKinds[] = {
    {ComponentKind::Text, "c_text"},
    {ComponentKind::Reasoning, "c_reasoning"},
    {ComponentKind::ToolCall, "c_tool_call"},
    {ComponentKind::Bash, "c_bash"},
    {ComponentKind::BashAuth, "c_bash_auth"},
    {ComponentKind::WriteFile, "c_write_file"},
    {ComponentKind::EditFile, "c_edit_file"},
    {ComponentKind::Custom, "c_custom"},
    {ComponentKind::Compact, "c_compact"},
    {ComponentKind::ContextSnip, "c_context_snip"},
    {ComponentKind::Recall, "c_recall"},
    {ComponentKind::SkillChange, "c_skill_change"},
    {ComponentKind::PlanReview, "c_plan_review"},
    {ComponentKind::ExpertInfo, "c_expert_info"},
    {ComponentKind::TokenUsage, "c_token_usage"},
    {ComponentKind::ConnectorToolResult, "c_connector_tool_result"},
    {ComponentKind::SwitchMode, "c_switch_mode"},
    {ComponentKind::AskUserQuestion, "c_ask_user_question"},
    {ComponentKind::VeloOp, "c_velo_op"},
    {ComponentKind::VeloSourceFile, "c_velo_source_file"},
    {ComponentKind::Todo, "c_todo"},
};
}  // namespace internal

// ComponentTypeText is the kind's wire text ("c_tool_call"); empty for Other.
constexpr std::string_view ComponentTypeText(ComponentKind k) {
  for (const auto& row : internal::kComponentKinds)
    if (row.Kind == k) return row.Text;
  return {};
}
// ComponentKindOf is the kind a component type names; Other for a type not listed (the empty one too).
constexpr ComponentKind ComponentKindOf(std::string_view type) {
  for (const auto& row : internal::kComponentKinds)
    if (row.Text == type) return row.Kind;
  return ComponentKind::Other;
}

// EventComponentType is a component event's type: shared text, like its ids. A type of
// kComponentKinds is held as the process's one copy of it (ShareComponentType), so that the events
// of a long history hold no text of their own for it.
using EventComponentType = EventText;
// ShareComponentType makes t hold the process's copy of its text when it is a known kind's.
void ShareComponentType(EventComponentType& t);

// ReasoningComponentType is the component whose end carries a ReasoningEndPayload.
inline constexpr std::string_view ReasoningComponentType = ComponentTypeText(ComponentKind::Reasoning);

// ReasoningEndPayload is the full content of a reasoning component's end. Its texts are shared, so
// that a free-form member (Value) that may hold it takes no more room than one that holds a text.
struct ReasoningEndPayload {
  base::SharedText Content;           // content
  base::SharedText EncryptedContent;  // encrypted_content, omitted when empty
  friend bool operator==(const ReasoningEndPayload&, const ReasoningEndPayload&) = default;

  static constexpr std::string_view kRecordName = "ReasoningEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("content", s.Content);
    v("encrypted_content", s.EncryptedContent, OmitEmpty);
  }
};

// RawJSON is a JSON value kept as its bytes (written compacted; empty bytes are written as null).
struct RawJSON {
  std::string Bytes;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Value is a free-form event member (payload, delta, full content): absent, a plain text, a
// reasoning-end payload, or any JSON value as raw bytes.
using Value = std::variant<std::monostate, std::string, ReasoningEndPayload, RawJSON>;
// Every event with a free-form member holds one: it is kept as small as a text's.
static_assert(sizeof(Value) <= sizeof(std::string) + sizeof(void*));

namespace internal {
base::Error EncodeValue(base::json::Writer& w, const Value& v);
base::Error DecodeValue(std::string_view raw, Value& v);
}  // namespace internal

struct UsageTokens {
  int64_t PromptTokens = 0;      // prompt_tokens
  int64_t CachedTokens = 0;      // cached_tokens
  int64_t CompletionTokens = 0;  // completion_tokens

  static constexpr std::string_view kRecordName = "UsageTokens";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("prompt_tokens", s.PromptTokens);
    v("cached_tokens", s.CachedTokens);
    v("completion_tokens", s.CompletionTokens);
  }
  friend bool operator==(const UsageTokens&, const UsageTokens&) = default;
};

// UsageSummary: maps written in ascending key order, each omitted when empty.
struct UsageSummary {
  std::map<std::string, UsageTokens> Models;  // models
  std::map<std::string, int64_t> Tools;       // tools: calls per tool

  static constexpr std::string_view kRecordName = "UsageSummary";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("models", s.Models, OmitEmpty);
    v("tools", s.Tools, OmitEmpty);
  }
  friend bool operator==(const UsageSummary&, const UsageSummary&) = default;
};

struct TextModelUsage {
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedTokens = 0;

  static constexpr std::string_view kRecordName = "TextModelUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
    v("input_tokens", s.InputTokens);
    v("output_tokens", s.OutputTokens);
    v("cached_tokens", s.CachedTokens);
  }
  friend bool operator==(const TextModelUsage&, const TextModelUsage&) = default;
};

struct ImageModelUsage {
  std::string Model;
  std::string Operation;  // omitted when empty
  int64_t Count = 0;

  static constexpr std::string_view kRecordName = "ImageModelUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
    v("operation", s.Operation, OmitEmpty);
    v("count", s.Count);
  }
  friend bool operator==(const ImageModelUsage&, const ImageModelUsage&) = default;
};

struct VideoModelUsage {
  std::string Model;
  std::string Size;            // omitted when empty
  bool InputHasVideo = false;  // omitted when false
  int64_t Count = 0;
  int64_t PromptTokens = 0;      // omitted when 0
  int64_t CompletionTokens = 0;  // omitted when 0
  int64_t TotalTokens = 0;

  static constexpr std::string_view kRecordName = "VideoModelUsage";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
    v("size", s.Size, OmitEmpty);
    v("input_has_video", s.InputHasVideo, OmitEmpty);
    v("count", s.Count);
    v("prompt_tokens", s.PromptTokens, OmitEmpty);
    v("completion_tokens", s.CompletionTokens, OmitEmpty);
    v("total_tokens", s.TotalTokens);
  }
  friend bool operator==(const VideoModelUsage&, const VideoModelUsage&) = default;
};

struct CreditDetail {
  int64_t CreditsIssue = 0;
  int64_t CreditsCost = 0;
  int64_t CreditsBalance = 0;
  std::string CalcFormula;                   // omitted when empty
  std::vector<TextModelUsage> TextUsages;    // omitted when empty
  std::vector<ImageModelUsage> ImageUsages;  // omitted when empty
  std::vector<VideoModelUsage> VideoUsages;  // omitted when empty
  int64_t SearchCount = 0;
  int64_t ImageCount = 0;
  int64_t VideoCount = 0;
  int64_t VideoTokens = 0;
  std::vector<ImageModelUsage> ImageSearchUsages;  // omitted when empty
  int64_t ImageSearchCount = 0;                    // omitted when 0

  static constexpr std::string_view kRecordName = "CreditDetail";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("credits_issue", s.CreditsIssue);
    v("credits_cost", s.CreditsCost);
    v("credits_balance", s.CreditsBalance);
    v("calc_formula", s.CalcFormula, OmitEmpty);
    v("text_usages", s.TextUsages, OmitEmpty);
    v("image_usages", s.ImageUsages, OmitEmpty);
    v("video_usages", s.VideoUsages, OmitEmpty);
    v("search_count", s.SearchCount);
    v("image_count", s.ImageCount);
    v("video_count", s.VideoCount);
    v("video_tokens", s.VideoTokens);
    v("image_search_usages", s.ImageSearchUsages, OmitEmpty);
    v("image_search_count", s.ImageSearchCount, OmitEmpty);
  }
  friend bool operator==(const CreditDetail&, const CreditDetail&) = default;
};

struct RunPayload {
  std::string Model;

  static constexpr std::string_view kRecordName = "RunPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("model", s.Model);
  }
  friend bool operator==(const RunPayload&, const RunPayload&) = default;
};

// UserInputText is the in-memory form of a plain-text user input; stored inputs read back as
// UserInput.
struct UserInputText : Event {
  std::string Text;

  std::string EventType() const override { return "user.input"; }
  static constexpr EventKind kKind = EventKind::UserInputText;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "UserInputText";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("text", s.Text);
  }
  friend bool operator==(const UserInputText& a, const UserInputText& b) { return a.Text == b.Text; }
};

struct RunStart : Event {
  int64_t CreateTime = 0;
  EventText ID;       // run id
  EventText GroupID;  // the group the run's events are stored in
  Boxed<RunPayload> Payload;
  EventText RequestID;  // omitted when empty

  std::string EventType() const override { return "run.start"; }
  static constexpr EventKind kKind = EventKind::RunStart;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "RunStart";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("payload", s.Payload, OmitEmpty);
    v("request_id", s.RequestID, OmitEmpty);
  }
  friend bool operator==(const RunStart& a, const RunStart& b) {
    return a.CreateTime == b.CreateTime && a.ID == b.ID && a.GroupID == b.GroupID && a.Payload == b.Payload &&
           a.RequestID == b.RequestID;
  }
};

struct RunEnd : Event {
  int64_t CreateTime = 0;
  EventText ID;
  EventText GroupID;
  int64_t AgentTime = 0;  // milliseconds
  int64_t CreditConsumed = 0;
  int64_t SessionCreditConsumed = 0;
  Boxed<v3::CreditDetail> CreditDetail;
  EventText CreditError;  // omitted when empty
  Boxed<UsageSummary> Usages;

  std::string EventType() const override { return "run.end"; }
  static constexpr EventKind kKind = EventKind::RunEnd;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "RunEnd";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("agent_time", s.AgentTime);
    v("credit_consumed", s.CreditConsumed);
    v("session_credit_consumed", s.SessionCreditConsumed);
    v("credit_detail", s.CreditDetail, OmitEmpty);
    v("credit_error", s.CreditError, OmitEmpty);
    v("usages", s.Usages, OmitEmpty);
  }
  friend bool operator==(const RunEnd& a, const RunEnd& b) {
    return a.CreateTime == b.CreateTime && a.ID == b.ID && a.GroupID == b.GroupID &&
           a.AgentTime == b.AgentTime && a.CreditConsumed == b.CreditConsumed &&
           a.SessionCreditConsumed == b.SessionCreditConsumed && a.CreditDetail == b.CreditDetail &&
           a.CreditError == b.CreditError && a.Usages == b.Usages;
  }
};

struct ForceStop : Event {
  int64_t CreateTime = 0;
  std::string ID;
  std::string GroupID;
  std::string Reason;     // "interrupted", "internal_failure", "credit_insufficient"
  std::string ErrorCode;  // omitted when empty

  std::string EventType() const override { return "force.stop"; }
  static constexpr EventKind kKind = EventKind::ForceStop;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "ForceStop";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("reason", s.Reason);
    v("error_code", s.ErrorCode, OmitEmpty);
  }
  friend bool operator==(const ForceStop& a, const ForceStop& b) {
    return a.CreateTime == b.CreateTime && a.ID == b.ID && a.GroupID == b.GroupID && a.Reason == b.Reason &&
           a.ErrorCode == b.ErrorCode;
  }
};

struct TurnStart : Event {
  int64_t CreateTime = 0;
  TurnType Type;  // omitted when empty
  EventText ID;
  EventText ParentID;
  EventText GroupID;
  Value Payload;  // omitted when absent

  std::string EventType() const override { return "turn.start"; }
  static constexpr EventKind kKind = EventKind::TurnStart;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "TurnStart";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type, OmitEmpty);
    v("id", s.ID);
    v("parent_id", s.ParentID);
    v("group_id", s.GroupID);
    v("payload", s.Payload, OmitEmpty);
  }
  friend bool operator==(const TurnStart& a, const TurnStart& b) {
    return a.CreateTime == b.CreateTime && a.Type == b.Type && a.ID == b.ID && a.ParentID == b.ParentID &&
           a.GroupID == b.GroupID && a.Payload == b.Payload;
  }
};

struct TurnEnd : Event {
  int64_t CreateTime = 0;
  TurnType Type;  // always written
  EventText ID;
  EventText ParentID;
  EventText GroupID;
  int64_t AgentTime = 0;

  std::string EventType() const override { return "turn.end"; }
  static constexpr EventKind kKind = EventKind::TurnEnd;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "TurnEnd";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type);
    v("id", s.ID);
    v("parent_id", s.ParentID);
    v("group_id", s.GroupID);
    v("agent_time", s.AgentTime);
  }
  friend bool operator==(const TurnEnd& a, const TurnEnd& b) {
    return a.CreateTime == b.CreateTime && a.Type == b.Type && a.ID == b.ID && a.ParentID == b.ParentID &&
           a.GroupID == b.GroupID && a.AgentTime == b.AgentTime;
  }
};

struct ComponentStart : Event {
  int64_t CreateTime = 0;
  EventComponentType Type;
  EventText ID;
  EventText ParentID;
  EventText GroupID;
  Value Payload;                 // omitted when absent
  EventText PreviousResponseID;  // omitted when empty

  std::string EventType() const override { return "component.start"; }
  static constexpr EventKind kKind = EventKind::ComponentStart;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "ComponentStart";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type);
    v("id", s.ID);
    v("parent_id", s.ParentID);
    v("group_id", s.GroupID);
    v("payload", s.Payload, OmitEmpty);
    v("previous_response_id", s.PreviousResponseID, OmitEmpty);
  }
  friend bool operator==(const ComponentStart& a, const ComponentStart& b) {
    return a.CreateTime == b.CreateTime && a.Type == b.Type && a.ID == b.ID && a.ParentID == b.ParentID &&
           a.GroupID == b.GroupID && a.Payload == b.Payload && a.PreviousResponseID == b.PreviousResponseID;
  }
};

struct ComponentContent : Event {
  int64_t CreateTime = 0;
  EventComponentType Type;
  EventText ID;
  EventText ParentID;
  EventText GroupID;
  Value Delta;  // null when absent

  std::string EventType() const override { return "component.content"; }
  static constexpr EventKind kKind = EventKind::ComponentContent;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "ComponentContent";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type);
    v("id", s.ID);
    v("parent_id", s.ParentID);
    v("group_id", s.GroupID);
    v("delta", s.Delta);
  }
  friend bool operator==(const ComponentContent& a, const ComponentContent& b) {
    return a.CreateTime == b.CreateTime && a.Type == b.Type && a.ID == b.ID && a.ParentID == b.ParentID &&
           a.GroupID == b.GroupID && a.Delta == b.Delta;
  }
};

struct ComponentEnd : Event {
  int64_t CreateTime = 0;
  EventComponentType Type;
  EventText ID;
  EventText ParentID;
  EventText GroupID;
  Value FullContent;             // omitted when absent
  EventText PreviousResponseID;  // omitted when empty
  Boxed<UsageSummary> Usages;
  // FinishReason tells the client that the answer this component shows was cut short ("length",
  // "context") or stopped by a filter ("content_filter", "sensitive"); omitted for a whole answer.
  EventText FinishReason;

  std::string EventType() const override { return "component.end"; }
  static constexpr EventKind kKind = EventKind::ComponentEnd;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;

  static constexpr std::string_view kRecordName = "ComponentEnd";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("type", s.Type);
    v("id", s.ID);
    v("parent_id", s.ParentID);
    v("group_id", s.GroupID);
    v("full_content", s.FullContent, OmitEmpty);
    v("previous_response_id", s.PreviousResponseID, OmitEmpty);
    v("usages", s.Usages, OmitEmpty);
    v("finish_reason", s.FinishReason, OmitEmpty);
  }
  friend bool operator==(const ComponentEnd& a, const ComponentEnd& b) {
    return a.CreateTime == b.CreateTime && a.Type == b.Type && a.ID == b.ID && a.ParentID == b.ParentID &&
           a.GroupID == b.GroupID && a.FullContent == b.FullContent &&
           a.PreviousResponseID == b.PreviousResponseID && a.Usages == b.Usages &&
           a.FinishReason == b.FinishReason;
  }
};

// Component is a producer's handle for one UI component: it makes the component's start, content
// and end events (CreateTime and GroupID left for the run engine).
class Component {
 public:
  Component(std::string id, std::string parentID, ComponentType type)
      : id_(std::move(id)), pid_(std::move(parentID)), typ_(std::move(type)) {
    ShareComponentType(typ_);
  }

  const std::string& ID() const { return id_; }
  // SetPreviousResponseID records the model response the component continues; Start and End carry it.
  void SetPreviousResponseID(std::string id) { previousResponseID_ = std::move(id); }
  // SetFinishReason marks what the component shows as cut short or filtered; End carries it.
  void SetFinishReason(std::string reason) { finishReason_ = std::move(reason); }
  std::shared_ptr<const Event> Start(Value payload);
  std::shared_ptr<const Event> Content(Value delta) const;
  std::shared_ptr<const Event> End(Value fullContent);

 private:
  EventText id_;  // shared by the component's events
  EventText pid_;
  EventComponentType typ_;
  Value payload_;
  Value fullContent_;
  EventText previousResponseID_;
  EventText finishReason_;
};

// ParseReasoningEndPayload reads a reasoning end's content: a payload as it is, a plain text as the
// content; any other value through its JSON (ParseReasoningEndBytes). nullopt when unreadable.
std::optional<ReasoningEndPayload> ParseReasoningEndPayload(const Value& v);
// ParseReasoningEndBytes reads stored reasoning-end JSON: a string is the content, an object gives
// content and encrypted_content (missing keys empty); anything else, or empty input, is nullopt.
std::optional<ReasoningEndPayload> ParseReasoningEndBytes(std::string_view raw);
// TraceInit is the first event of a traced run: the trace and span ids of its invocation span, so
// the client can link what it shows to the run's trace.
struct TraceInit : Event {
  std::string TraceID;         // 32 lower-case hexadecimal digits
  std::string SpanID;          // 16 lower-case hexadecimal digits
  std::string ConversationID;  // omitted when empty
  std::string UserID;          // omitted when empty
  std::string AgentName;       // omitted when empty

  std::string EventType() const override { return "trace.init"; }
  static constexpr EventKind kKind = EventKind::TraceInit;
  EventKind Kind() const override { return kKind; }
  base::Result<std::string> MarshalJSON() const override;
  // TraceLink is the trace-context header value "00-<trace id>-<span id>-01"; empty without both ids.
  std::string TraceLink() const;

  static constexpr std::string_view kRecordName = "TraceInit";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("trace_id", s.TraceID);
    v("span_id", s.SpanID);
    v("conversation_id", s.ConversationID, OmitEmpty);
    v("user_id", s.UserID, OmitEmpty);
    v("agent_name", s.AgentName, OmitEmpty);
  }
  friend bool operator==(const TraceInit& a, const TraceInit& b) {
    return a.TraceID == b.TraceID && a.SpanID == b.SpanID && a.ConversationID == b.ConversationID &&
           a.UserID == b.UserID && a.AgentName == b.AgentName;
  }
};

// As is the event as its record T (or a record made from T), null when it is another kind or null:
//   if (const auto* end = v3::As<v3::ComponentEnd>(ev)) ...
template <class T>
const T* As(const Event* e) {
  return e && e->Kind() == T::kKind ? static_cast<const T*>(e) : nullptr;
}
template <class T>
const T* As(const std::shared_ptr<const Event>& e) {
  return As<T>(e.get());
}
// AsShared is As sharing the event's ownership.
template <class T>
std::shared_ptr<const T> AsShared(const std::shared_ptr<const Event>& e) {
  const T* t = As<T>(e.get());
  if (!t) return nullptr;
  return std::shared_ptr<const T>(e, t);
}

// DecodeEvent reads a stored event back: its type name and its JSON body. A user input keeps its
// body undecoded (white space around it dropped), and a body that is not one JSON value returns the
// decoder's error as it is; for the other types a body that does not decode fails with
// "unmarshal event <type>: <decoder error>". An unknown type fails with
// "unknown event type: <type>".
base::Result<std::shared_ptr<const Event>> DecodeEvent(std::string_view eventType, std::string_view data);
// IsSteerEvent: "steer.accepted", "steer.consumed" or "steer.failed".
bool IsSteerEvent(std::string_view eventType);

// SameEvent: a and b are the same record type with equal members (events of other packages never
// are), so that one may stand for the other.
bool SameEvent(const Event& a, const Event& b);

// FoldReasoningEndForClient gives a reasoning end with its full content reduced to the plain
// reasoning text (the encrypted part dropped; "" when unreadable); other ends are returned as they are.
ComponentEnd FoldReasoningEndForClient(const ComponentEnd& end);

}  // namespace rer_over::ollmagent::agui::v3

// A free-form member is written as its text, payload or raw JSON (absent: null); it is read back as
// a text for a JSON string, as raw JSON (compacted) for any other value, and absent for null.
template <>
struct base::record::ValueTraits<rer_over::ollmagent::agui::v3::Value> {
  static constexpr std::string_view GoType = "interface {}";
  static base::Error Encode(base::json::Writer& w, const rer_over::ollmagent::agui::v3::Value& v) {
    return rer_over::ollmagent::agui::v3::internal::EncodeValue(w, v);
  }
  static base::Error Decode(std::string_view raw, rer_over::ollmagent::agui::v3::Value& v) {
    return rer_over::ollmagent::agui::v3::internal::DecodeValue(raw, v);
  }
  static bool IsEmpty(const rer_over::ollmagent::agui::v3::Value& v) {
    return std::holds_alternative<std::monostate>(v);
  }
};

// A boxed member is coded as the optional it stands for: absent or null is none.
template <class T>
struct base::record::ValueTraits<rer_over::ollmagent::agui::v3::Boxed<T>> {
  static base::Error Encode(base::json::Writer& w, const rer_over::ollmagent::agui::v3::Boxed<T>& v) {
    base::Error err;
    if (!v)
      w.Null();
    else
      base::record::internal::EncodeValue(w, *v, 0, err);
    return err;
  }
  static base::Error Decode(std::string_view raw, rer_over::ollmagent::agui::v3::Boxed<T>& v) {
    if (base::record::internal::TrimSpace(raw) == "null") {
      v.reset();
      return {};
    }
    T decoded{};
    if (base::Error err = base::record::UnmarshalValue(raw, decoded)) return err;
    v = std::move(decoded);
    return {};
  }
  static bool IsEmpty(const rer_over::ollmagent::agui::v3::Boxed<T>& v) { return !v; }
};
