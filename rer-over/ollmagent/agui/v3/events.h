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

namespace rer_over::ollmagent::agui::v3 {

class Event {
 public:
  virtual ~Event() = default;
  // EventType is the event's type string ("user.input", "steer.accepted", ...).
  virtual std::string EventType() const = 0;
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
  base::Result<std::string> MarshalJSON() const override;
};

// SteerAccepted: a steering message was accepted into the running run.
struct SteerAccepted : Event {
  int64_t CreateTime = 0;  // never written
  std::string SteerID;     // steer_id
  std::string RunID;       // run_id
  std::string GroupID;     // group_id
  std::string AgentInput;  // agent_input: the accepted input, embedded as JSON (empty: null)

  std::string EventType() const override { return "steer.accepted"; }
  base::Result<std::string> MarshalJSON() const override;
};

// SteerConsumed: the run took the steering message into a turn.
struct SteerConsumed : Event {
  int64_t CreateTime = 0;
  std::string SteerID;
  std::string RunID;
  std::string GroupID;

  std::string EventType() const override { return "steer.consumed"; }
  base::Result<std::string> MarshalJSON() const override;
};

// SteerFailed: the steering message could not be delivered to the run.
struct SteerFailed : Event {
  int64_t CreateTime = 0;
  std::string SteerID;
  std::string RunID;
  std::string GroupID;

  std::string EventType() const override { return "steer.failed"; }
  base::Result<std::string> MarshalJSON() const override;
};

// ComponentType names a UI component ("c_reasoning", "c_retry", ...); TurnType a turn ("t_...").
using ComponentType = std::string;
using TurnType = std::string;

// ReasoningComponentType is the component whose end carries a ReasoningEndPayload.
inline constexpr std::string_view ReasoningComponentType = "c_reasoning";

// ReasoningEndPayload is the full content of a reasoning component's end.
struct ReasoningEndPayload {
  std::string Content;           // content
  std::string EncryptedContent;  // encrypted_content, omitted when empty
  friend bool operator==(const ReasoningEndPayload&, const ReasoningEndPayload&) = default;
};

// RawJSON is a JSON value kept as its bytes (written compacted; empty bytes are written as null).
struct RawJSON {
  std::string Bytes;
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};

// Value is a free-form event member (payload, delta, full content): absent, a plain text, a
// reasoning-end payload, or any JSON value as raw bytes.
using Value = std::variant<std::monostate, std::string, ReasoningEndPayload, RawJSON>;

struct UsageTokens {
  int64_t PromptTokens = 0;      // prompt_tokens
  int64_t CachedTokens = 0;      // cached_tokens
  int64_t CompletionTokens = 0;  // completion_tokens
};

// UsageSummary: maps written in ascending key order, each omitted when empty.
struct UsageSummary {
  std::map<std::string, UsageTokens> Models;  // models
  std::map<std::string, int64_t> Tools;       // tools: calls per tool
};

struct TextModelUsage {
  std::string Model;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedTokens = 0;
};

struct ImageModelUsage {
  std::string Model;
  std::string Operation;  // omitted when empty
  int64_t Count = 0;
};

struct VideoModelUsage {
  std::string Model;
  std::string Size;            // omitted when empty
  bool InputHasVideo = false;  // omitted when false
  int64_t Count = 0;
  int64_t PromptTokens = 0;      // omitted when 0
  int64_t CompletionTokens = 0;  // omitted when 0
  int64_t TotalTokens = 0;
};

struct CreditDetail {
  int64_t CreditsIssue = 0;
  int64_t CreditsCost = 0;
  int64_t CreditsBalance = 0;
  std::string CalcFormula;                        // omitted when empty
  std::vector<TextModelUsage> TextUsages;         // omitted when empty
  std::vector<ImageModelUsage> ImageUsages;       // omitted when empty
  std::vector<VideoModelUsage> VideoUsages;       // omitted when empty
  int64_t SearchCount = 0;
  int64_t ImageCount = 0;
  int64_t VideoCount = 0;
  int64_t VideoTokens = 0;
  std::vector<ImageModelUsage> ImageSearchUsages;  // omitted when empty
  int64_t ImageSearchCount = 0;                    // omitted when 0
};

struct RunPayload {
  std::string Model;
};

// UserInputText is the in-memory form of a plain-text user input; stored inputs read back as
// UserInput.
struct UserInputText : Event {
  std::string Text;

  std::string EventType() const override { return "user.input"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct RunStart : Event {
  int64_t CreateTime = 0;
  std::string ID;       // run id
  std::string GroupID;  // the group the run's events are stored in
  std::optional<RunPayload> Payload;
  std::string RequestID;  // omitted when empty

  std::string EventType() const override { return "run.start"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct RunEnd : Event {
  int64_t CreateTime = 0;
  std::string ID;
  std::string GroupID;
  int64_t AgentTime = 0;  // milliseconds
  int64_t CreditConsumed = 0;
  int64_t SessionCreditConsumed = 0;
  std::optional<v3::CreditDetail> CreditDetail;
  std::string CreditError;  // omitted when empty
  std::optional<UsageSummary> Usages;

  std::string EventType() const override { return "run.end"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct ForceStop : Event {
  int64_t CreateTime = 0;
  std::string ID;
  std::string GroupID;
  std::string Reason;     // "interrupted", "internal_failure", "credit_insufficient"
  std::string ErrorCode;  // omitted when empty

  std::string EventType() const override { return "force.stop"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct TurnStart : Event {
  int64_t CreateTime = 0;
  TurnType Type;  // omitted when empty
  std::string ID;
  std::string ParentID;
  std::string GroupID;
  Value Payload;  // omitted when absent

  std::string EventType() const override { return "turn.start"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct TurnEnd : Event {
  int64_t CreateTime = 0;
  TurnType Type;  // always written
  std::string ID;
  std::string ParentID;
  std::string GroupID;
  int64_t AgentTime = 0;

  std::string EventType() const override { return "turn.end"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct ComponentStart : Event {
  int64_t CreateTime = 0;
  ComponentType Type;
  std::string ID;
  std::string ParentID;
  std::string GroupID;
  Value Payload;                   // omitted when absent
  std::string PreviousResponseID;  // omitted when empty

  std::string EventType() const override { return "component.start"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct ComponentContent : Event {
  int64_t CreateTime = 0;
  ComponentType Type;
  std::string ID;
  std::string ParentID;
  std::string GroupID;
  Value Delta;  // null when absent

  std::string EventType() const override { return "component.content"; }
  base::Result<std::string> MarshalJSON() const override;
};

struct ComponentEnd : Event {
  int64_t CreateTime = 0;
  ComponentType Type;
  std::string ID;
  std::string ParentID;
  std::string GroupID;
  Value FullContent;               // omitted when absent
  std::string PreviousResponseID;  // omitted when empty
  std::optional<UsageSummary> Usages;

  std::string EventType() const override { return "component.end"; }
  base::Result<std::string> MarshalJSON() const override;
};

// Component is a producer's handle for one UI component: it makes the component's start, content
// and end events (CreateTime and GroupID left for the run engine).
class Component {
 public:
  Component(std::string id, std::string parentID, ComponentType type)
      : id_(std::move(id)), pid_(std::move(parentID)), typ_(std::move(type)) {}

  const std::string& ID() const { return id_; }
  // SetPreviousResponseID records the model response the component continues; Start and End carry it.
  void SetPreviousResponseID(std::string id) { previousResponseID_ = std::move(id); }
  std::shared_ptr<const Event> Start(Value payload);
  std::shared_ptr<const Event> Content(Value delta) const;
  std::shared_ptr<const Event> End(Value fullContent);

 private:
  std::string id_;
  std::string pid_;
  ComponentType typ_;
  Value payload_;
  Value fullContent_;
  std::string previousResponseID_;
};

// ParseReasoningEndPayload reads a reasoning end's content: a payload as it is, a plain text as the
// content; any other value through its JSON (ParseReasoningEndBytes). nullopt when unreadable.
std::optional<ReasoningEndPayload> ParseReasoningEndPayload(const Value& v);
// ParseReasoningEndBytes reads stored reasoning-end JSON: a string is the content, an object gives
// content and encrypted_content (missing keys empty); anything else, or empty input, is nullopt.
std::optional<ReasoningEndPayload> ParseReasoningEndBytes(std::string_view raw);
// FoldReasoningEndForClient gives a reasoning end with its full content reduced to the plain
// reasoning text (the encrypted part dropped; "" when unreadable); other ends are returned as they are.
ComponentEnd FoldReasoningEndForClient(const ComponentEnd& end);

}  // namespace rer_over::ollmagent::agui::v3
