// The hook bus of one agent. Extensions contribute handlers at hook points; the agent's parts
// dispatch one event record to the handlers of a point and act on the outcome. A point is a typed
// constant (HookPoint<Event, Result>): it fixes the record its handlers get and what they may
// answer, so a dispatch and a handler of the point cannot disagree:
//
//   em.Add(extensionmanager::RunEnd([](const base::Context&, const AgentContext&, RunEndEvent& ev) {
//     return flush(ev.Messages);
//   }));
//   em.Add(Observe(HookTurnEnd, [](const base::Context&, const AgentContext&, TurnEvent& ev) { ... }));
//   ...
//   TurnEvent ev{.TurnIndex = 3};
//   em.Dispatch(ctx, HookTurnEnd, agCtx, ev);            // observe: failures are only logged
//   ToolCallEvent call{.Call = c};
//   auto d = em.DispatchGate(ctx, HookToolCall, agCtx, call, stopOnBlock);   // d.Result: ToolCallDecision
//
// Extension files name points by their strings ("turn_end"); a handler registered by name states
// its own record type, and a record of another type reaches it as described at Observe and
// Transform.
//
// A point's kind (observe, transform, gate, agui) is fixed by the table below. Observe handlers
// fail softly; a failing transform handler stops the dispatch and its error reaches the
// dispatcher; gates run until a handler's result decides; agui handlers return UI events.
// Handlers of one dispatch share the dispatcher's record: a transform handler's changes are what
// the next handler and the dispatcher see.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>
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

// HookKind is how a point's handlers are run and what their outcome means.
enum HookKind : int { KindObserve = 1, KindTransform = 2, KindGate = 3, KindAGUI = 4 };

// ShutdownPhase orders the "session_shutdown" handlers: lower phases run first.
using ShutdownPhase = int;
inline constexpr ShutdownPhase DefaultShutdownPhase = 100;

// HookPoints is the table of point names and their kinds, fixed at start-up.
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

// MessageUpdateEvent is one streamed delta; Delta is the agent's own, valid while the handlers run
// (a handler that keeps it copies it).
struct MessageUpdateEvent {
  std::string Role;
  MessageUpdateKind Kind;
  std::string_view Delta;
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

// ---- The points

// HookPoint is one point of the bus: its name as extension files write it, its kind, the record its
// handlers are given (Event) and what a handler may answer (Result; std::monostate: nothing).
template <class E, class R = std::monostate>
struct HookPoint {
  using Event = E;
  using Result = R;
  std::string_view Name;
  HookKind Kind = KindObserve;
};

// OpenEvent is the record of the points nobody dispatches yet; their payloads are still open.
struct OpenEvent {};

inline constexpr HookPoint<ToolGeneratingEvent, EventList> HookToolGeneratingAGUI{"tool_generating_agui", KindAGUI};
inline constexpr HookPoint<FinishEvent, EventList> HookFinishAGUI{"finish_agui", KindAGUI};
inline constexpr HookPoint<RunBeforeEvent> HookRunBefore{"run_before", KindObserve};
inline constexpr HookPoint<RunEndEvent> HookRunEnd{"run_end", KindObserve};
inline constexpr HookPoint<OpenEvent> HookInput{"input", KindGate};
inline constexpr HookPoint<AgentStartEvent> HookAgentStart{"agent_start", KindObserve};
inline constexpr HookPoint<BeforeAgentStartEvent, BeforeAgentStartResult> HookBeforeAgentStart{"before_agent_start",
                                                                                              KindTransform};
inline constexpr HookPoint<AgentEndEvent> HookAgentEnd{"agent_end", KindObserve};
inline constexpr HookPoint<AgentSettledEvent> HookAgentSettled{"agent_settled", KindObserve};
inline constexpr HookPoint<TurnEvent> HookTurnStart{"turn_start", KindObserve};
inline constexpr HookPoint<TurnEvent> HookTurnEnd{"turn_end", KindObserve};
inline constexpr HookPoint<ContextEvent> HookContext{"context", KindTransform};
inline constexpr HookPoint<BeforeProviderRequestEvent> HookBeforeProviderRequest{"before_provider_request",
                                                                                 KindTransform};
inline constexpr HookPoint<BeforeProviderHeadersEvent> HookBeforeProviderHeaders{"before_provider_headers",
                                                                                 KindTransform};
inline constexpr HookPoint<AfterProviderResponseEvent> HookAfterProviderResponse{"after_provider_response",
                                                                                 KindObserve};
inline constexpr HookPoint<MessageStartEvent> HookMessageStart{"message_start", KindObserve};
inline constexpr HookPoint<MessageUpdateEvent> HookMessageUpdate{"message_update", KindObserve};
inline constexpr HookPoint<MessageEndEvent> HookMessageEnd{"message_end", KindTransform};
inline constexpr HookPoint<AfterChatModelEvent> HookAfterChatModel{"after_chat_model", KindTransform};
inline constexpr HookPoint<FirstTokenEvent> HookOnFirstToken{"on_first_token", KindObserve};
inline constexpr HookPoint<ToolExecutionEvent> HookToolExecutionStart{"tool_execution_start", KindObserve};
inline constexpr HookPoint<ToolCallEvent, ToolCallDecision> HookToolCall{"tool_call", KindGate};
inline constexpr HookPoint<AfterToolCallEvent> HookAfterToolCall{"after_tool_call", KindTransform};
inline constexpr HookPoint<ToolExecutionEvent> HookToolExecutionEnd{"tool_execution_end", KindObserve};
inline constexpr HookPoint<RetryEvent, RetryDecision> HookBeforeRetry{"before_retry", KindGate};
inline constexpr HookPoint<RetryEvent> HookAfterRetry{"after_retry", KindObserve};
inline constexpr HookPoint<OpenEvent> HookSessionStart{"session_start", KindObserve};
inline constexpr HookPoint<SessionLifecycleEvent> HookSessionShutdown{"session_shutdown", KindObserve};
inline constexpr HookPoint<SessionBeforeCompactEvent, SessionBeforeCompactResult> HookSessionBeforeCompact{
    "session_before_compact", KindGate};
inline constexpr HookPoint<SessionCompactEvent> HookSessionCompact{"session_compact", KindObserve};
inline constexpr HookPoint<SessionCompactFailedEvent> HookSessionCompactFailed{"session_compact_failed",
                                                                               KindObserve};
inline constexpr HookPoint<OpenEvent> HookSessionBeforeRewind{"session_before_rewind", KindGate};
inline constexpr HookPoint<OpenEvent> HookSessionRewind{"session_rewind", KindObserve};
inline constexpr HookPoint<OpenEvent> HookResourcesDiscover{"resources_discover", KindTransform};

// ---- Handlers

namespace internal {
// typedRef is a record as the bus hands it between a typed dispatch and a typed handler: its
// address and its type. Handlers of one dispatch see and change that one record; nothing is copied
// or allocated to pass it.
struct typedRef {
  void* ptr = nullptr;
  const std::type_info* type = nullptr;
  template <class T>
  static typedRef of(T& v) {
    return {&v, &typeid(T)};
  }
  template <class T>
  T* as() const {
    return type && *type == typeid(T) ? static_cast<T*>(ptr) : nullptr;
  }
  // typeName names the record's type as a pointer to it ("<nil>" for none).
  std::string typeName() const;
};

// answer is what a handler did with its result slot: nothing, filled it, or had a result of
// another type than the dispatch wanted (then foreign names that type).
struct answer {
  bool given = false;
  const std::type_info* foreign = nullptr;
};

// invokeFunc runs one handler on a dispatch's record; slot is the dispatch's std::optional<Result>.
using invokeFunc = std::function<base::Result<answer>(const base::Context&, const AgentContext&, typedRef payload,
                                                      typedRef slot)>;

base::Error unexpectedPayload(const std::type_info& expected, typedRef payload);

// deliver puts a handler's result into the dispatch's slot when the types agree.
template <class R>
answer deliver(std::optional<R>&& result, typedRef slot) {
  if (!result) return {};
  if (auto* out = slot.as<std::optional<R>>()) {
    *out = std::move(*result);
    return {.given = true};
  }
  return {.foreign = &typeid(R)};
}
}  // namespace internal

// Handler is one hook handler: its point's name, the point's kind, how it is invoked and its
// shutdown phase. It is made by the constructors below.
class Handler {
 public:
  const std::string& Point() const { return point_; }
  HookKind Kind() const { return kind_; }
  ShutdownPhase Phase() const { return shutdownPhase_; }
  const internal::invokeFunc& Invoke() const { return invoke_; }

 private:
  friend Handler NewHandler(std::string_view point, internal::invokeFunc invoke, ShutdownPhase phase);
  std::string point_;
  HookKind kind_ = KindObserve;
  internal::invokeFunc invoke_;
  ShutdownPhase shutdownPhase_ = DefaultShutdownPhase;
};

// NewHandler makes a handler of the named point with the point's kind from the table; the typed
// constructors below are built on it.
Handler NewHandler(std::string_view point, internal::invokeFunc invoke, ShutdownPhase phase = DefaultShutdownPhase);

template <class E>
using ObserveFunc = std::function<base::Error(const base::Context&, const AgentContext&, E&)>;
template <class E, class R>
using AnswerFunc = std::function<base::Result<std::optional<R>>(const base::Context&, const AgentContext&, E&)>;

// Observe makes a handler that is given the dispatched record, or a fresh empty record when the
// point dispatches another type (a handler registered by name for a point of another record).
template <class E>
Handler Observe(std::string_view point, ObserveFunc<E> fn, ShutdownPhase phase = DefaultShutdownPhase) {
  return NewHandler(
      point,
      [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag, internal::typedRef payload,
                           internal::typedRef) -> base::Result<internal::answer> {
        if (E* ev = payload.as<E>()) {
          if (auto err = fn(ctx, ag, *ev)) return std::unexpected(err);
          return internal::answer{};
        }
        E empty{};
        if (auto err = fn(ctx, ag, empty)) return std::unexpected(err);
        return internal::answer{};
      },
      phase);
}
template <class E, class R>
Handler Observe(const HookPoint<E, R>& point, std::type_identity_t<ObserveFunc<E>> fn,
                ShutdownPhase phase = DefaultShutdownPhase) {
  return Observe<E>(point.Name, std::move(fn), phase);
}

// Answer makes a handler that may change the dispatched record in place and may answer a result
// (none: no opinion): a transform's, a gate's decision or an agui point's events. A record of
// another type (registered by name) fails with "extensionmanager: expected %T, got %T" without
// calling fn.
template <class E, class R>
Handler Answer(std::string_view point, AnswerFunc<E, R> fn) {
  return NewHandler(point, [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag,
                                                internal::typedRef payload,
                                                internal::typedRef slot) -> base::Result<internal::answer> {
    E* ev = payload.as<E>();
    if (!ev) return std::unexpected(internal::unexpectedPayload(typeid(E*), payload));
    auto r = fn(ctx, ag, *ev);
    if (!r) return std::unexpected(r.error());
    return internal::deliver(std::move(*r), slot);
  });
}
template <class E, class R>
Handler Answer(const HookPoint<E, R>& point, std::type_identity_t<AnswerFunc<E, R>> fn) {
  return Answer<E, R>(point.Name, std::move(fn));
}

// Transform makes a handler that changes the dispatched record in place; a record of another type
// fails as at Answer.
template <class E>
Handler Transform(std::string_view point, ObserveFunc<E> fn) {
  return Answer<E, std::monostate>(
      point, [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag,
                                  E& ev) -> base::Result<std::optional<std::monostate>> {
        if (auto err = fn(ctx, ag, ev)) return std::unexpected(err);
        return std::nullopt;
      });
}
template <class E, class R>
Handler Transform(const HookPoint<E, R>& point, std::type_identity_t<ObserveFunc<E>> fn) {
  return Transform<E>(point.Name, std::move(fn));
}

// The typed constructors of the points extensions register at.
Handler RunEnd(ObserveFunc<RunEndEvent> fn);
Handler SessionShutdown(ObserveFunc<SessionLifecycleEvent> fn);
Handler AfterRetry(ObserveFunc<RetryEvent> fn);
// BeforeAgentStart: a result the handler returns is applied to the event (present Messages, a
// non-empty SystemPrompt) before the next handler runs.
Handler BeforeAgentStart(AnswerFunc<BeforeAgentStartEvent, BeforeAgentStartResult> fn);
// ToolCallGate and BeforeRetryGate: the two gates of the agent loop.
Handler ToolCallGate(AnswerFunc<ToolCallEvent, ToolCallDecision> fn);
Handler BeforeRetryGate(AnswerFunc<RetryEvent, RetryDecision> fn);

// ---- The manager

// DispatchResult is a dispatch's outcome: the last result a handler gave, and the error.
template <class R>
struct DispatchResult {
  std::optional<R> Result;
  base::Error Err;
};

// StopFunc decides from one handler's result (possibly none) whether a gate ends.
template <class R>
using StopFunc = std::function<bool(const std::optional<R>& result)>;

// ExtensionManager is the hook bus of one agent. It is filled by Add while the agent is assembled
// and only read afterwards, so dispatches from several tasks at once need no lock.
class ExtensionManager {
 public:
  // Add appends a handler to its point's list; "session_shutdown" keeps its list sorted by
  // shutdown phase (stable: equal phases keep registration order).
  void Add(const Handler& h);
  // Has reports whether the point has any handler.
  bool Has(std::string_view point) const;
  template <class E, class R>
  bool Has(const HookPoint<E, R>& point) const {
    return Has(point.Name);
  }

  // Dispatch calls the point's handlers with the record (in reverse order at the reversed points).
  // An observe handler's failure is logged and passed over (at "session_shutdown" it is also kept,
  // and the kept failures are returned joined); any other handler's failure stops the dispatch.
  template <class E, class R>
  DispatchResult<R> Dispatch(const base::Context& ctx, const HookPoint<E, R>& point, const AgentContext& agent,
                             E& event) const {
    DispatchResult<R> out;
    out.Err = dispatch(ctx, point.Name, agent, internal::typedRef::of(event), internal::typedRef::of(out.Result));
    return out;
  }

  // DispatchGate calls the point's handlers in registration order until one fails or stop answers
  // true for a handler's result.
  template <class E, class R>
  DispatchResult<R> DispatchGate(const base::Context& ctx, const HookPoint<E, R>& point, const AgentContext& agent,
                                 E& event, const StopFunc<R>& stop = nullptr) const {
    DispatchResult<R> out;
    std::optional<R> one;
    out.Err = dispatchGate(ctx, point.Name, agent, internal::typedRef::of(event), internal::typedRef::of(one),
                           [&](bool given) {
                             if (!given) return stop && stop(std::nullopt);
                             out.Result = one;
                             bool done = stop && stop(one);
                             one.reset();
                             return done;
                           });
    return out;
  }

  // DispatchAGUI collects the UI events the point's agui handlers return; failures and results of
  // another type are logged and passed over.
  template <class E>
  EventList DispatchAGUI(const base::Context& ctx, const HookPoint<E, EventList>& point, const AgentContext& agent,
                         E& event) const {
    return dispatchAGUI(ctx, point.Name, agent, internal::typedRef::of(event));
  }

 private:
  base::Error dispatch(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                       internal::typedRef payload, internal::typedRef slot) const;
  base::Error dispatchGate(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                           internal::typedRef payload, internal::typedRef slot,
                           const std::function<bool(bool given)>& stop) const;
  EventList dispatchAGUI(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                         internal::typedRef payload) const;

  struct handlerInvoker {
    HookKind kind;
    internal::invokeFunc invoke;
    ShutdownPhase shutdownPhase;
  };
  std::map<std::string, std::vector<handlerInvoker>, std::less<>> invokersByPoint_;
};

// DispatchAGUI of a manager that may be absent: an absent manager yields no events.
template <class E>
EventList DispatchAGUI(const ExtensionManager* em, const base::Context& ctx, const HookPoint<E, EventList>& point,
                       const AgentContext& agent, E& event) {
  if (!em) return {};
  return em->DispatchAGUI(ctx, point, agent, event);
}

}  // namespace adk::extagent::extensionmanager
