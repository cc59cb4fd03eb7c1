// The hook bus of one agent. Extensions contribute handlers at named hook points; the agent's
// parts dispatch one event record to the handlers of a point and act on the outcome:
//
//   em.Add(extensionmanager::RunEnd([](const base::Context&, const AgentContext&, RunEndEvent& ev) {
//     return flush(ev.Messages);
//   }));
//   ...
//   TurnEvent ev{.TurnIndex = 3};
//   em.Dispatch(ctx, HookTurnEnd, agCtx, ev);            // observe: failures are only logged
//   ToolCallEvent call{.Call = c};
//   auto d = em.DispatchGate(ctx, HookToolCall, agCtx, call, stopOnBlock);
//
// A point's kind (observe, transform, gate, agui) is fixed by the table below. Observe handlers
// fail softly; a failing transform handler stops the dispatch and its error reaches the
// dispatcher; gates run until a handler's result decides; agui handlers return UI events.
// Handlers of one dispatch share the dispatcher's record: a transform handler's changes are what
// the next handler and the dispatcher see.
#pragma once

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adk/extagent/extensionmanager/compaction.h"
#include "adk/extagent/extensionmanager/services.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/interceptor.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace adk::extagent::extensionmanager {

using HookPoint = std::string;

// HookKind is how a point's handlers are run and what their outcome means.
enum HookKind : int { KindObserve = 1, KindTransform = 2, KindGate = 3, KindAGUI = 4 };

// ShutdownPhase orders the "session_shutdown" handlers: lower phases run first.
using ShutdownPhase = int;
inline constexpr ShutdownPhase DefaultShutdownPhase = 100;

// The hook points.
inline constexpr std::string_view HookToolGeneratingAGUI = "tool_generating_agui";
inline constexpr std::string_view HookFinishAGUI = "finish_agui";
inline constexpr std::string_view HookRunBefore = "run_before";
inline constexpr std::string_view HookRunEnd = "run_end";
inline constexpr std::string_view HookInput = "input";
inline constexpr std::string_view HookAgentStart = "agent_start";
inline constexpr std::string_view HookBeforeAgentStart = "before_agent_start";
inline constexpr std::string_view HookAgentEnd = "agent_end";
inline constexpr std::string_view HookAgentSettled = "agent_settled";
inline constexpr std::string_view HookTurnStart = "turn_start";
inline constexpr std::string_view HookTurnEnd = "turn_end";
inline constexpr std::string_view HookContext = "context";
inline constexpr std::string_view HookBeforeProviderRequest = "before_provider_request";
inline constexpr std::string_view HookBeforeProviderHeaders = "before_provider_headers";
inline constexpr std::string_view HookAfterProviderResponse = "after_provider_response";
inline constexpr std::string_view HookMessageStart = "message_start";
inline constexpr std::string_view HookMessageUpdate = "message_update";
inline constexpr std::string_view HookMessageEnd = "message_end";
inline constexpr std::string_view HookAfterChatModel = "after_chat_model";
inline constexpr std::string_view HookOnFirstToken = "on_first_token";
inline constexpr std::string_view HookToolExecutionStart = "tool_execution_start";
inline constexpr std::string_view HookToolCall = "tool_call";
inline constexpr std::string_view HookAfterToolCall = "after_tool_call";
inline constexpr std::string_view HookToolExecutionEnd = "tool_execution_end";
inline constexpr std::string_view HookBeforeRetry = "before_retry";
inline constexpr std::string_view HookAfterRetry = "after_retry";
inline constexpr std::string_view HookSessionStart = "session_start";
inline constexpr std::string_view HookSessionShutdown = "session_shutdown";
inline constexpr std::string_view HookSessionBeforeCompact = "session_before_compact";
inline constexpr std::string_view HookSessionCompact = "session_compact";
inline constexpr std::string_view HookSessionCompactFailed = "session_compact_failed";
inline constexpr std::string_view HookSessionBeforeRewind = "session_before_rewind";
inline constexpr std::string_view HookSessionRewind = "session_rewind";
inline constexpr std::string_view HookResourcesDiscover = "resources_discover";

// HookPoints is the table of points and their kinds, fixed at start-up.
const std::map<std::string, HookKind, std::less<>>& HookPoints();
// KindOf is a point's kind from the table; observe for a point missing from it.
HookKind KindOf(std::string_view point);
// IsReversed: the point's handlers run in the reverse order of registration ("run_end",
// "turn_end", "agent_end", "after_retry", "after_tool_call", "after_chat_model",
// "after_provider_response").
bool IsReversed(std::string_view point);

using EventPtr = std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>;
using EventList = std::vector<EventPtr>;

// ---- Observe payloads

struct RunBeforeEvent {};
struct AgentStartEvent {};
struct AgentSettledEvent {};

struct RunEndEvent {
  base::Error Err;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  std::optional<rer_over::ollmagent::agui::v3::UsageSummary> Usages;  // tokens per model, calls per tool
};

struct AgentEndEvent {
  base::Error Err;
};

struct TurnEvent {
  int TurnIndex = 0;
  base::Error Err;
};

struct MessageStartEvent {
  std::string Role;
};

// MessageUpdateKind is "reasoning", "content", "tool_call" or "first_token", as the loop gives it.
using MessageUpdateKind = std::string;

struct MessageUpdateEvent {
  std::string Role;
  MessageUpdateKind Kind;
  std::string Delta;
  rer_over::ollmagent::llm::ToolCall ToolCall;
  double TTFTSeconds = 0;
};

struct FirstTokenEvent {
  double TTFTSeconds = 0;  // seconds from request to first streamed token
};

struct ToolExecutionEvent {
  rer_over::ollmagent::llm::ToolCall ToolCall;
  rer_over::ollmagent::llm::ContentPtr Result;
  base::Error Err;
};

// ProviderStage is "agent" (the message list) or "http" (the raw request).
using ProviderStage = std::string;
inline constexpr std::string_view ProviderStageAgent = "agent";
inline constexpr std::string_view ProviderStageHTTP = "http";

struct AfterProviderResponseEvent {
  ProviderStage Stage;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  int Status = 0;
  const rer_over::ollmagent::llm::Header* Headers = nullptr;  // the caller's own headers; null at "agent"
  std::string RequestID;
  base::Error Err;
};

struct SessionLifecycleEvent {
  std::string SessionID;
  std::string Reason;
};

struct SessionCompactEvent {
  CompressingEndPayload CompactionEntry;
  CompactionReason Reason;
};

struct SessionCompactFailedEvent {
  CompactionReason Reason;
  std::string ErrorMessage;
  bool Aborted = false;
  bool FromExtension = false;
};

// ---- Transform payloads

struct BeforeAgentStartEvent {
  bool ModelSupportsMultimodal = false;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  std::string SystemPrompt;
};

// BeforeAgentStartResult: absent Messages and an empty SystemPrompt keep what the event holds.
struct BeforeAgentStartResult {
  std::optional<std::vector<rer_over::ollmagent::llm::Message>> Messages;
  std::string SystemPrompt;
};

struct ContextEvent {
  rer_over::ollmagent::agents::RunningAgent* Agent = nullptr;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  std::string ModelName;
};

struct BeforeProviderRequestEvent {
  ProviderStage Stage;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  rer_over::ollmagent::llm::Parameters Params;
  std::string Payload;  // the raw request body at "http"
};

struct BeforeProviderHeadersEvent {
  rer_over::ollmagent::llm::Header Headers;
};

struct MessageEndEvent {
  std::string Role;
  rer_over::ollmagent::llm::Message Message;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  base::Error Err;
};

struct AfterChatModelEvent {
  rer_over::ollmagent::agents::CurrentTurnInfo TurnInfo;
  std::vector<rer_over::ollmagent::llm::Message> Messages;
  base::Error Err;
};

struct AfterToolCallEvent {
  std::string ModelName;
  rer_over::ollmagent::llm::ToolCall Call;
  rer_over::ollmagent::llm::ContentPtr Result;
  base::Error Err;
  bool IsError = false;
};

// ---- Gate payloads and decisions

struct ToolCallEvent {
  rer_over::ollmagent::llm::ToolCall Call;
};

// GateAction is what a tool-call decision asks for.
using GateAction = int;
inline constexpr GateAction ActionContinue = 0;
inline constexpr GateAction ActionBlock = 1;
inline constexpr GateAction ActionTerminate = 2;
inline constexpr GateAction ActionRewrite = 3;

struct ToolCallDecision {
  GateAction Action = ActionContinue;
  bool Block = false;
  bool Terminate = false;
  std::string Reason;
  std::optional<rer_over::ollmagent::llm::ToolCall> Call;
  rer_over::ollmagent::llm::ContentPtr BlockResult;  // null: absent

  // Normalized is a copy whose flags and action agree: terminate wins over block, block over
  // rewrite (a Call or action 3), else continue.
  ToolCallDecision Normalized() const;
};

struct RetryEvent {
  int Attempt = 0;
  base::Error Err;
};

struct RetryDecision {
  bool Retry = false;
  bool Handled = false;
};

struct SessionBeforeCompactEvent {
  const CompactionPreparation* Preparation = nullptr;
  std::string CustomInstructions;
  CompactionReason Reason;
  rer_over::ollmagent::agents::RunningAgent* Agent = nullptr;
};

struct SessionBeforeCompactResult {
  bool Cancel = false;
  std::shared_ptr<const CompactionResult> Compaction;
};

// ---- Agent-UI payloads

struct ToolGeneratingEvent {
  rer_over::ollmagent::llm::ToolCall ToolCall;
};

struct FinishEvent {
  std::string FinalText;
};

// ---- Handlers

// A dispatch hands its handlers the dispatcher's record as a std::any holding a pointer to it
// (T*): handlers of one dispatch see and change that one record, and nothing is copied or
// allocated to pass it. A handler's result is a value of the point's result type, or empty.
using InvokeFunc = std::function<base::Result<std::any>(const base::Context& ctx, const AgentContext& agent,
                                                        const std::any& payload)>;

// Handler is one hook handler: its point, the point's kind, its invoke function and its
// shutdown phase.
class Handler {
 public:
  const HookPoint& Point() const { return point_; }
  HookKind Kind() const { return kind_; }
  ShutdownPhase Phase() const { return shutdownPhase_; }
  const InvokeFunc& Invoke() const { return invoke_; }

 private:
  friend Handler NewHandler(std::string_view point, InvokeFunc invoke, ShutdownPhase phase);
  HookPoint point_;
  HookKind kind_ = KindObserve;
  InvokeFunc invoke_;
  ShutdownPhase shutdownPhase_ = DefaultShutdownPhase;
};

// NewHandler makes a handler of the point with the point's kind from the table. The typed
// constructors below are built on it; a handler made here directly keeps the result contract of
// its point (a ToolCallDecision, RetryDecision or SessionBeforeCompactResult at the gates, an
// EventList at the agui points).
Handler NewHandler(std::string_view point, InvokeFunc invoke, ShutdownPhase phase = DefaultShutdownPhase);

// PayloadTypeName names a payload's type in error texts ("<nil>" for none).
std::string PayloadTypeName(const std::any& payload);

namespace internal {
template <class E>
E* payloadRecord(const std::any& payload) {
  if (auto p = std::any_cast<E*>(&payload)) return *p;
  return nullptr;
}
base::Error unexpectedPayload(const std::type_info& expected, const std::any& payload);
}  // namespace internal

template <class E>
using ObserveFunc = std::function<base::Error(const base::Context&, const AgentContext&, E&)>;

// Observe makes a handler that is given the dispatched record, or a fresh empty record when the
// payload is not a present record of type E. Its result is always empty.
template <class E>
Handler Observe(std::string_view point, ObserveFunc<E> fn) {
  return NewHandler(point,
                    [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag,
                                         const std::any& payload) -> base::Result<std::any> {
                      E* ev = internal::payloadRecord<E>(payload);
                      if (ev) {
                        if (auto err = fn(ctx, ag, *ev)) return std::unexpected(err);
                        return std::any();
                      }
                      E empty{};
                      if (auto err = fn(ctx, ag, empty)) return std::unexpected(err);
                      return std::any();
                    });
}

// Transform makes a handler that changes the dispatched record in place; a payload that is not a
// present record of type E fails with "extensionmanager: expected %T, got %T" without calling fn.
template <class E>
Handler Transform(std::string_view point, ObserveFunc<E> fn) {
  return NewHandler(point,
                    [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag,
                                         const std::any& payload) -> base::Result<std::any> {
                      E* ev = internal::payloadRecord<E>(payload);
                      if (!ev) return std::unexpected(internal::unexpectedPayload(typeid(E*), payload));
                      if (auto err = fn(ctx, ag, *ev)) return std::unexpected(err);
                      return std::any();
                    });
}

// Gate makes a gate handler whose decision (none: no opinion) is its result; the payload check
// is Transform's.
template <class E, class D>
Handler Gate(
    std::string_view point,
    std::function<base::Result<std::optional<D>>(const base::Context&, const AgentContext&, E&)> fn) {
  return NewHandler(point,
                    [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag,
                                         const std::any& payload) -> base::Result<std::any> {
                      E* ev = internal::payloadRecord<E>(payload);
                      if (!ev) return std::unexpected(internal::unexpectedPayload(typeid(E*), payload));
                      auto d = fn(ctx, ag, *ev);
                      if (!d) return std::unexpected(d.error());
                      if (!*d) return std::any();
                      return std::any(std::move(**d));
                    });
}

// The typed constructors of the points extensions register at.
Handler RunEnd(ObserveFunc<RunEndEvent> fn);
Handler SessionShutdown(ObserveFunc<SessionLifecycleEvent> fn);
Handler AfterRetry(ObserveFunc<RetryEvent> fn);
// BeforeAgentStart: a result the handler returns is applied to the event (present Messages, a
// non-empty SystemPrompt) before the next handler runs.
Handler BeforeAgentStart(std::function<base::Result<std::optional<BeforeAgentStartResult>>(
                             const base::Context&, const AgentContext&, BeforeAgentStartEvent&)>
                             fn);
// ToolCallGate and BeforeRetryGate: the two gates of the agent loop.
Handler ToolCallGate(std::function<base::Result<std::optional<ToolCallDecision>>(
                         const base::Context&, const AgentContext&, ToolCallEvent&)>
                         fn);
Handler BeforeRetryGate(std::function<base::Result<std::optional<RetryDecision>>(
                            const base::Context&, const AgentContext&, RetryEvent&)>
                            fn);

// ---- The manager

// DispatchResult is a dispatch's outcome: the last non-empty handler result, and the error.
struct DispatchResult {
  std::any Result;
  base::Error Err;
};

// ResultAs is the result as a T, or null when it holds something else or nothing.
template <class T>
const T* ResultAs(const DispatchResult& r) {
  return std::any_cast<T>(&r.Result);
}

// StopFunc decides from one handler's result (possibly empty) whether a gate ends.
using StopFunc = std::function<bool(const std::any& result)>;

// ExtensionManager is the hook bus of one agent. It is filled by Add while the agent is assembled
// and only read afterwards, so dispatches from several tasks at once need no lock.
class ExtensionManager {
 public:
  // Add appends a handler to its point's list; "session_shutdown" keeps its list sorted by
  // shutdown phase (stable: equal phases keep registration order).
  void Add(const Handler& h);
  // Has reports whether the point has any handler.
  bool Has(std::string_view point) const;

  // Dispatch calls the point's handlers with the payload (in reverse order at the reversed points).
  // An observe handler's failure is logged and passed over (at "session_shutdown" it is also kept,
  // and the kept failures are returned joined); any other handler's failure stops the dispatch.
  DispatchResult Dispatch(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                          const std::any& payload) const;
  template <class E>
  requires(!std::same_as<std::remove_const_t<E>, std::any> && !std::is_const_v<E>) DispatchResult
      Dispatch(const base::Context& ctx, std::string_view point, const AgentContext& agent, E& event)
  const { return Dispatch(ctx, point, agent, std::any(&event)); }

  // DispatchGate calls the point's handlers in registration order until one fails or stop answers
  // true for a handler's result.
  DispatchResult DispatchGate(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                              const std::any& payload, const StopFunc& stop = nullptr) const;
  template <class E>
  requires(!std::same_as<std::remove_const_t<E>, std::any> && !std::is_const_v<E>) DispatchResult
      DispatchGate(const base::Context& ctx, std::string_view point, const AgentContext& agent, E& event,
                   const StopFunc& stop = nullptr)
  const { return DispatchGate(ctx, point, agent, std::any(&event), stop); }

  // DispatchAGUI collects the UI events the point's agui handlers return; failures and results of
  // another type are logged and passed over.
  EventList DispatchAGUI(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                         const std::any& payload) const;
  template <class E>
  requires(!std::same_as<std::remove_const_t<E>, std::any> && !std::is_const_v<E>) EventList
      DispatchAGUI(const base::Context& ctx, std::string_view point, const AgentContext& agent, E& event)
  const { return DispatchAGUI(ctx, point, agent, std::any(&event)); }

 private:
  struct handlerInvoker {
    HookKind kind;
    InvokeFunc invoke;
    ShutdownPhase shutdownPhase;
  };
  std::map<HookPoint, std::vector<handlerInvoker>, std::less<>> invokersByPoint_;
};

// DispatchAGUI of a manager that may be absent: an absent manager yields no events.
EventList DispatchAGUI(const ExtensionManager* em, const base::Context& ctx, std::string_view point,
                       const AgentContext& agent, const std::any& payload);

}  // namespace adk::extagent::extensionmanager
