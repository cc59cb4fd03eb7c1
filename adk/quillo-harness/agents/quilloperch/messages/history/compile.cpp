#include "adk/quillo-harness/agents/quilloperch/messages/history/compile.h"

#include "adk/quillo-harness/agents/quilloperch/messages/history/decode.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/emit.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/normalize.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/passes.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/policies.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/render.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

namespace logs = rer_over::pkg::logs;

HistoryIR decodeFacts(const base::Context& ctx, Baseline& b) {
  // The window is not read again.
  HistoryIR ir = DecodeKnownHistoryIR(ctx, b.Window);
  for (const auto& d : b.Diagnostics) ir.Diagnostics.push_back(d);
  SanitizeToolExchanges(ir);
  for (const auto& d : ir.Diagnostics) {
    logs::WithContext(ctx)
        ->WithFields({"diagnostic_code", d.Code, "diagnostic_severity", int64_t(d.Severity), "suffix_event_index",
                      d.Source.EventIndex, "component_id", d.Source.ComponentID, "component_type", d.Source.Type})
        ->Warnf("[history_compiler] %s", d.Message);
  }
  return ir;
}

std::optional<ContextSnipIntent> deriveAndAdapt(HistoryIR& ir, Baseline& b, const CompileDeps& deps) {
  DerivePlanAndTodoState(&ir, &b.State);
  ir.Items = PrependBaseline(std::move(ir.Items), b.Checkpoint ? &*b.Checkpoint : nullptr);
  const base::Time now = deps.Now ? deps.Now->Now() : base::RealClock().Now();
  auto snip = ApplyCacheExpireSnip(ir, deps.CacheExpire, now, CompactToolOutcome);
  AdaptUnsupportedMultimodal(ir, deps.SupportMultimodal, ClearedNotice);
  return snip;
}

CurrentInput settleAndResolveInput(const base::Context& ctx, HistoryIR& ir, HistoryState& state,
                                   const CompileDeps& deps) {
  std::erase_if(ir.Items, [](const HistoryItem& it) { return it.Kind == HistoryItemControl; });
  CompleteMissingToolOutcomes(ir, MissingOutcomeText);
  return PrepareCurrentInput(ctx, ir, &state, deps);
}

}  // namespace

Compiled compileHistory(const base::Context& ctx, const ec::EventList& events, rer_over::ollmagent::agents::Channel* ch,
                        const CompileDeps& deps) {
  Baseline b = EstablishBaseline(events, deps);
  HistoryIR ir = decodeFacts(ctx, b);
  NormalizeControlItems(ir);
  auto snip = deriveAndAdapt(ir, b, deps);
  CurrentInput current = settleAndResolveInput(ctx, ir, b.State, deps);
  PrepareRenderableUsers(ctx, ir, deps);
  // The IR and its rendering copy are not used again: each stage takes the last one's.
  auto [prepared, effects] = PrepareRenderableHistory(ctx, std::move(ir), current.Intent, current.Injections, deps);
  HistoryIR rendered;
  std::vector<rer_over::ollmagent::llm::Message> messages =
      Execute(ctx, ch, &b.State, snip, deps, std::move(prepared), effects, &rendered);
  return {.Messages = std::move(messages), .State = std::move(b.State), .Rendered = std::move(rendered)};
}

void WarmHistory(const base::Context& ctx, const ec::EventList& events) {
  WarmKnownHistoryIR(ctx, SelectReplayWindow(events).Window);
}

void ForgetHistory(const ec::EventList& events) { ForgetKnownHistoryIR(events); }

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
