#include "adk/extagent/extensionmanager/hooks.h"

#include <algorithm>
#include <array>

#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::extensionmanager {

namespace logs = rer_over::pkg::logs;

const std::map<std::string, HookKind, std::less<>>& HookPoints() {
  static const std::map<std::string, HookKind, std::less<>> table = [] {
    std::map<std::string, HookKind, std::less<>> t;
    auto add = [&t](const auto&... points) { (t.emplace(std::string(points.Name), points.Kind), ...); };
    add(HookToolGeneratingAGUI, HookFinishAGUI, HookRunBefore, HookRunEnd, HookInput, HookAgentStart,
        HookBeforeAgentStart, HookAgentEnd, HookAgentSettled, HookTurnStart, HookTurnEnd, HookContext,
        HookBeforeProviderRequest, HookBeforeProviderHeaders, HookAfterProviderResponse, HookMessageStart,
        HookMessageUpdate, HookMessageEnd, HookAfterChatModel, HookOnFirstToken, HookToolExecutionStart,
        HookToolCall, HookAfterToolCall, HookToolExecutionEnd, HookBeforeRetry, HookAfterRetry, HookSessionStart,
        HookSessionShutdown, HookSessionBeforeCompact, HookSessionCompact, HookSessionCompactFailed,
        HookSessionBeforeRewind, HookSessionRewind, HookResourcesDiscover);
    return t;
  }();
  return table;
}

HookKind KindOf(std::string_view point) {
  const auto& table = HookPoints();
  auto it = table.find(point);
  return it == table.end() ? KindObserve : it->second;
}

bool IsReversed(std::string_view point) {
  static constexpr std::array<std::string_view, 7> reversed = {
      HookRunEnd.Name,        HookTurnEnd.Name,        HookAgentEnd.Name,
      HookAfterRetry.Name,    HookAfterToolCall.Name,  HookAfterChatModel.Name,
      HookAfterProviderResponse.Name};
  return std::find(reversed.begin(), reversed.end(), point) != reversed.end();
}

Handler NewHandler(std::string_view point, internal::invokeFunc invoke, ShutdownPhase phase) {
  Handler h;
  h.point_ = std::string(point);
  h.kind_ = KindOf(point);
  h.invoke_ = std::move(invoke);
  h.shutdownPhase_ = phase;
  return h;
}

namespace internal {
std::string typedRef::typeName() const {
  if (!type) return "<nil>";
  return base::DemangleTypeName(type->name()) + "*";
}

base::Error unexpectedPayload(const std::type_info& expected, typedRef payload) {
  return base::Errorf("extensionmanager: expected %s, got %s", base::DemangleTypeName(expected.name()),
                      payload.typeName());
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

Handler RunEnd(ObserveFunc<RunEndEvent> fn) { return Observe(HookRunEnd, std::move(fn)); }

Handler SessionShutdown(ObserveFunc<SessionLifecycleEvent> fn) { return Observe(HookSessionShutdown, std::move(fn)); }

Handler AfterRetry(ObserveFunc<RetryEvent> fn) { return Observe(HookAfterRetry, std::move(fn)); }

Handler BeforeAgentStart(AnswerFunc<BeforeAgentStartEvent, BeforeAgentStartResult> fn) {
  return Answer(HookBeforeAgentStart,
                AnswerFunc<BeforeAgentStartEvent, BeforeAgentStartResult>([fn = std::move(fn)](const base::Context& ctx, const AgentContext& ag, BeforeAgentStartEvent& ev)
                        -> base::Result<std::optional<BeforeAgentStartResult>> {
                      auto r = fn(ctx, ag, ev);
                      if (!r || !*r) return r;
                      if ((*r)->Messages) ev.Messages = *(*r)->Messages;
                      if (!(*r)->SystemPrompt.empty()) ev.SystemPrompt = (*r)->SystemPrompt;
                      return r;
                    }));
}

Handler ToolCallGate(AnswerFunc<ToolCallEvent, ToolCallDecision> fn) { return Answer(HookToolCall, std::move(fn)); }

Handler BeforeRetryGate(AnswerFunc<RetryEvent, RetryDecision> fn) { return Answer(HookBeforeRetry, std::move(fn)); }

void ExtensionManager::Add(const Handler& h) {
  auto& list = invokersByPoint_[h.Point()];
  list.push_back(handlerInvoker{h.Kind(), h.Invoke(), h.Phase()});
  if (h.Point() == HookSessionShutdown.Name) {
    std::stable_sort(list.begin(), list.end(), [](const handlerInvoker& a, const handlerInvoker& b) {
      return a.shutdownPhase < b.shutdownPhase;
    });
  }
}

bool ExtensionManager::Has(std::string_view point) const {
  auto it = invokersByPoint_.find(point);
  return it != invokersByPoint_.end() && !it->second.empty();
}

base::Error ExtensionManager::dispatch(const base::Context& ctx, std::string_view point, const AgentContext& agent,
                                   internal::typedRef payload, internal::typedRef slot) const {
  auto it = invokersByPoint_.find(point);
  if (it == invokersByPoint_.end()) return {};
  const auto& list = it->second;
  std::vector<base::Error> kept;
  base::Error stopped;
  // call runs one handler; false stops the dispatch.
  auto call = [&](const handlerInvoker& h) {
    auto r = h.invoke(ctx, agent, payload, slot);
    if (!r) {
      if (h.kind != KindObserve) {
        stopped = r.error();
        return false;
      }
      logs::WithContext(ctx)->WithError(r.error())->Warnf("extension observe hook %s failed (fail-soft)",
                                                          point);
      if (point == HookSessionShutdown.Name) kept.push_back(r.error());
    }
    return true;
  };
  if (list.size() > 1 && IsReversed(point)) {
    for (auto h = list.rbegin(); h != list.rend(); ++h) {
      if (!call(*h)) return stopped;
    }
  } else {
    for (const auto& h : list) {
      if (!call(h)) return stopped;
    }
  }
  if (!kept.empty()) return base::Join(std::move(kept));
  return {};
}

base::Error ExtensionManager::dispatchGate(const base::Context& ctx, std::string_view point,
                                           const AgentContext& agent, internal::typedRef payload,
                                           internal::typedRef slot,
                                           const std::function<bool(bool given)>& stop) const {
  auto it = invokersByPoint_.find(point);
  if (it == invokersByPoint_.end()) return {};
  for (const auto& h : it->second) {
    auto r = h.invoke(ctx, agent, payload, slot);
    if (!r) return r.error();
    if (stop(r->given)) break;
  }
  return {};
}

EventList ExtensionManager::dispatchAGUI(const base::Context& ctx, std::string_view point,
                                         const AgentContext& agent, internal::typedRef payload) const {
  EventList out;
  auto it = invokersByPoint_.find(point);
  if (it == invokersByPoint_.end()) return out;
  for (const auto& h : it->second) {
    if (h.kind != KindAGUI) continue;
    std::optional<EventList> events;
    auto r = h.invoke(ctx, agent, payload, internal::typedRef::of(events));
    if (!r) {
      logs::WithContext(ctx)->WithError(r.error())->Warnf("extension agui hook %s failed (fail-soft)", point);
      continue;
    }
    if (events) {
      out.insert(out.end(), events->begin(), events->end());
    } else if (r->foreign) {
      logs::WithContext(ctx)->Warnf("extension agui hook %s returned %s, expected []v3.Event", point,
                                    base::DemangleTypeName(r->foreign->name()));
    }
  }
  return out;
}

}  // namespace adk::extagent::extensionmanager
