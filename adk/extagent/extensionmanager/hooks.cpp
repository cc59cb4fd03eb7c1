#include "adk/extagent/extensionmanager/hooks.h"

#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::extensionmanager {

namespace logs = rer_over::pkg::logs;

const std::map<std::string, HookKind, std::less<>>& HookPoints() {
  static const std::map<std::string, HookKind, std::less<>> table = {
      {std::string(HookToolGeneratingAGUI), KindAGUI},
      {std::string(HookFinishAGUI), KindAGUI},
      {std::string(HookRunBefore), KindObserve},
      {std::string(HookRunEnd), KindObserve},
      {std::string(HookInput), KindGate},
      {std::string(HookAgentStart), KindObserve},
      {std::string(HookBeforeAgentStart), KindTransform},
      {std::string(HookAgentEnd), KindObserve},
      {std::string(HookAgentSettled), KindObserve},
      {std::string(HookTurnStart), KindObserve},
      {std::string(HookTurnEnd), KindObserve},
      {std::string(HookContext), KindTransform},
      {std::string(HookBeforeProviderRequest), KindTransform},
      {std::string(HookBeforeProviderHeaders), KindTransform},
      {std::string(HookAfterProviderResponse), KindObserve},
      {std::string(HookMessageStart), KindObserve},
      {std::string(HookMessageUpdate), KindObserve},
      {std::string(HookMessageEnd), KindTransform},
      {std::string(HookAfterChatModel), KindTransform},
      {std::string(HookOnFirstToken), KindObserve},
      {std::string(HookToolExecutionStart), KindObserve},
      {std::string(HookToolCall), KindGate},
      {std::string(HookAfterToolCall), KindTransform},
      {std::string(HookToolExecutionEnd), KindObserve},
      {std::string(HookBeforeRetry), KindGate},
      {std::string(HookAfterRetry), KindObserve},
      {std::string(HookSessionStart), KindObserve},
      {std::string(HookSessionShutdown), KindObserve},
      {std::string(HookSessionBeforeCompact), KindGate},
      {std::string(HookSessionCompact), KindObserve},
      {std::string(HookSessionCompactFailed), KindObserve},
      {std::string(HookSessionBeforeRewind), KindGate},
      {std::string(HookSessionRewind), KindObserve},
      {std::string(HookResourcesDiscover), KindTransform},
  };
  return table;
}

HookKind KindOf(std::string_view point) {
  const auto& table = HookPoints();
  auto it = table.find(point);
  return it == table.end() ? KindObserve : it->second;
}

bool IsReversed(std::string_view point) {
  static constexpr std::array<std::string_view, 7> reversed = {HookRunEnd,
                                                               HookTurnEnd,
                                                               HookAgentEnd,
                                                               HookAfterRetry,
                                                               HookAfterToolCall,
                                                               HookAfterChatModel,
                                                               HookAfterProviderResponse};
  return std::find(reversed.begin(), reversed.end(), point) != reversed.end();
}

Handler NewHandler(std::string_view point, InvokeFunc invoke, ShutdownPhase phase) {
  Handler h;
  h.point_ = std::string(point);
  h.kind_ = KindOf(point);
  h.invoke_ = std::move(invoke);
  h.shutdownPhase_ = phase;
  return h;
}

std::string PayloadTypeName(const std::any& payload) {
  if (!payload.has_value()) return "<nil>";
  return base::DemangleTypeName(payload.type().name());
}

namespace internal {
base::Error unexpectedPayload(const std::type_info& expected, const std::any& payload) {
  return base::Errorf("extensionmanager: expected %s, got %s", base::DemangleTypeName(expected.name()),
                      PayloadTypeName(payload));
}
}  // namespace internal

ToolCallDecision ToolCallDecision::Normalized() const {
  ToolCallDecision d = *this;
  if (d.Terminate || d.Action == ActionTerminate) {
    d.Action = ActionTerminate;
    d.Block = true;
    d.Terminate = true;
  } else if (d.Block || d.Action == ActionBlock) {
    d.Action = ActionBlock;
    d.Block = true;
  } else if (d.Call || d.Action == ActionRewrite) {
    d.Action = ActionRewrite;
  } else {
    d.Action = ActionContinue;
  }
  return d;
}

Handler RunEnd(ObserveFunc<RunEndEvent> fn) { return Observe<RunEndEvent>(HookRunEnd, std::move(fn)); }

Handler SessionShutdown(ObserveFunc<SessionLifecycleEvent> fn) {
  return Observe<SessionLifecycleEvent>(HookSessionShutdown, std::move(fn));
}

Handler AfterRetry(ObserveFunc<RetryEvent> fn) { return Observe<RetryEvent>(HookAfterRetry, std::move(fn)); }

Handler BeforeAgentStart(std::function<base::Result<std::optional<BeforeAgentStartResult>>(
                             const base::Context&, const AgentContext&, BeforeAgentStartEvent&)>
                             fn) {
  return NewHandler(
      HookBeforeAgentStart,
      [fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag,
                           const std::any& payload) -> base::Result<std::any> {
        auto* ev = internal::payloadRecord<BeforeAgentStartEvent>(payload);
        if (!ev) return std::unexpected(internal::unexpectedPayload(typeid(BeforeAgentStartEvent*), payload));
        auto r = fn(ctx, ag, *ev);
        if (!r) return std::unexpected(r.error());
        if (!*r) return std::any();
        BeforeAgentStartResult& res = **r;
        if (res.Messages) ev->Messages = *res.Messages;
        if (!res.SystemPrompt.empty()) ev->SystemPrompt = res.SystemPrompt;
        return std::any(std::move(res));
      });
}

Handler ToolCallGate(std::function<base::Result<std::optional<ToolCallDecision>>(
                         const base::Context&, const AgentContext&, ToolCallEvent&)>
                         fn) {
  return Gate<ToolCallEvent, ToolCallDecision>(HookToolCall, std::move(fn));
}

Handler BeforeRetryGate(std::function<base::Result<std::optional<RetryDecision>>(
                            const base::Context&, const AgentContext&, RetryEvent&)>
                            fn) {
  return Gate<RetryEvent, RetryDecision>(HookBeforeRetry, std::move(fn));
}

void ExtensionManager::Add(const Handler& h) {
  auto& list = invokersByPoint_[h.Point()];
  list.push_back(handlerInvoker{h.Kind(), h.Invoke(), h.Phase()});
  if (h.Point() == HookSessionShutdown) {
    std::stable_sort(list.begin(), list.end(), [](const handlerInvoker& a, const handlerInvoker& b) {
      return a.shutdownPhase < b.shutdownPhase;
    });
  }
}

bool ExtensionManager::Has(std::string_view point) const {
  auto it = invokersByPoint_.find(point);
  return it != invokersByPoint_.end() && !it->second.empty();
}

DispatchResult ExtensionManager::Dispatch(const base::Context& ctx, std::string_view point,
                                          const AgentContext& agent, const std::any& payload) const {
  DispatchResult out;
  auto it = invokersByPoint_.find(point);
  if (it == invokersByPoint_.end()) return out;
  const auto& list = it->second;
  std::vector<base::Error> kept;
  // call runs one handler; false stops the dispatch.
  auto call = [&](const handlerInvoker& h) {
    auto r = h.invoke(ctx, agent, payload);
    if (!r) {
      if (h.kind != KindObserve) {
        out.Err = r.error();
        return false;
      }
      logs::WithContext(ctx)->WithError(r.error())->Warnf("extension observe hook %s failed (fail-soft)",
                                                          point);
      if (point == HookSessionShutdown) kept.push_back(r.error());
      return true;
    }
    if (r->has_value()) out.Result = std::move(*r);
    return true;
  };
  if (list.size() > 1 && IsReversed(point)) {
    for (auto h = list.rbegin(); h != list.rend(); ++h) {
      if (!call(*h)) return out;
    }
  } else {
    for (const auto& h : list) {
      if (!call(h)) return out;
    }
  }
  if (!kept.empty()) out.Err = base::Join(std::move(kept));
  return out;
}

DispatchResult ExtensionManager::DispatchGate(const base::Context& ctx, std::string_view point,
                                              const AgentContext& agent, const std::any& payload,
                                              const StopFunc& stop) const {
  DispatchResult out;
  auto it = invokersByPoint_.find(point);
  if (it == invokersByPoint_.end()) return out;
  for (const auto& h : it->second) {
    auto r = h.invoke(ctx, agent, payload);
    if (!r) {
      out.Err = r.error();
      return out;
    }
    if (r->has_value()) out.Result = *r;
    if (stop && stop(*r)) break;
  }
  return out;
}

EventList ExtensionManager::DispatchAGUI(const base::Context& ctx, std::string_view point,
                                         const AgentContext& agent, const std::any& payload) const {
  EventList out;
  auto it = invokersByPoint_.find(point);
  if (it == invokersByPoint_.end()) return out;
  for (const auto& h : it->second) {
    if (h.kind != KindAGUI) continue;
    auto r = h.invoke(ctx, agent, payload);
    if (!r) {
      logs::WithContext(ctx)->WithError(r.error())->Warnf("extension agui hook %s failed (fail-soft)", point);
      continue;
    }
    if (const auto* events = std::any_cast<EventList>(&*r)) {
      out.insert(out.end(), events->begin(), events->end());
    } else if (r->has_value()) {
      logs::WithContext(ctx)->Warnf("extension agui hook %s returned %s, expected []v3.Event", point,
                                    PayloadTypeName(*r));
    }
  }
  return out;
}

EventList DispatchAGUI(const ExtensionManager* em, const base::Context& ctx, std::string_view point,
                       const AgentContext& agent, const std::any& payload) {
  if (!em) return {};
  return em->DispatchAGUI(ctx, point, agent, payload);
}

}  // namespace adk::extagent::extensionmanager
