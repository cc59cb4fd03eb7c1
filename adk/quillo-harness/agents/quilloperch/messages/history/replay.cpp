#include "adk/quillo-harness/agents/quilloperch/messages/history/replay.h"

#include "adk/extagent/extensionmanager/compaction.h"
#include "adk/extagent/systeminject/systeminject.h"
#include "base/strings.h"

#include <typeinfo>

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

constexpr std::string_view kCompactType = "c_compact";

ec::AgentMode modeOf(std::string_view mode) {
  return std::string(mode == ec::AgentModePlan ? ec::AgentModePlan : ec::AgentModeAgent);
}

}  // namespace

void HistoryState::GrantTurn() {
  if (!TurnGrant) TurnGrant.emplace();
  TurnGrant->Granted = true;
}

void HistoryState::Commit(ec::SharedState* s) const {
  if (!s) return;
  s->EnvironmentContext = EnvironmentContext;
  if (!ActivePlanPath.empty()) s->ActivePlanPath = ActivePlanPath;
  s->TurnGrant.Store(TurnGrant);
  if (ActiveTodos.Items.empty()) return;
  std::vector<ec::TodoItemPayload> todos;
  todos.reserve(ActiveTodos.Items.size());
  for (size_t i = 0; i < ActiveTodos.Items.size(); ++i) {
    const auto& item = ActiveTodos.Items[i];
    todos.push_back({.ID = item.ID.empty() ? std::to_string(i + 1) : item.ID, .Content = item.Content,
                     .Status = item.Status});
  }
  s->SessionTodos.Store(std::move(todos));
}

ReplayWindow SelectReplayWindow(const ec::EventList& events) {
  ReplayWindow out;
  for (size_t i = events.size(); i-- > 0;) {
    // A component end is of that exact type (none derives from it): the type compares faster than a cast.
    if (!events[i] || typeid(*events[i]) != typeid(v3::ComponentEnd)) continue;
    const auto* end = static_cast<const v3::ComponentEnd*>(events[i].get());
    if (end->Type != kCompactType) continue;
    adk::extagent::extensionmanager::CompressingEndPayload p;
    if (!decodePayload(end->FullContent, p)) p = {};
    if (!p.Err.empty()) continue;
    const SourceRef source{.EventIndex = int64_t(i), .ComponentID = end->ID, .Type = std::string(kCompactType)};
    if (base::TrimSpace(p.Summary).empty()) {
      out.Diagnostics.push_back({.Code = std::string(DiagnosticInvalidCheckpoint),
                                 .Severity = DiagnosticWarning,
                                 .Source = source,
                                 .Message = "ignored compact checkpoint with empty summary"});
      continue;
    }
    CompactCheckpoint cp;
    cp.EnvironmentContext = std::string(base::TrimSpace(p.EnvironmentContext));
    cp.SystemInjectMessages =
        adk::extagent::systeminject::CompactInjectionSnapshot(p.SystemInjectMessages, cp.EnvironmentContext);
    if (cp.SystemInjectMessages.empty() && !cp.EnvironmentContext.empty())
      out.Diagnostics.push_back({.Code = std::string(DiagnosticInvalidCheckpoint),
                                 .Severity = DiagnosticWarning,
                                 .Source = source,
                                 .Message = "dropped legacy compact environment that is not an envContext envelope"});
    cp.Summary = p.Summary;
    cp.SummaryMessage = p.SummaryMessage;
    cp.CurrentMode = p.CurrentMode;
    cp.PlanPath = p.PlanPath;
    cp.SessionTodos = p.SessionTodos;
    out.Checkpoint = std::move(cp);
    out.Window = EventSpan(events).subspan(i + 1);
    return out;
  }
  out.Window = events;
  return out;
}

Baseline EstablishBaseline(const ec::EventList& events, const CompileDeps& deps) {
  ReplayWindow w = SelectReplayWindow(events);
  Baseline out;
  out.State = NewHistoryState(deps.State.get(), w.Checkpoint ? &*w.Checkpoint : nullptr);
  out.Checkpoint = std::move(w.Checkpoint);
  out.Window = w.Window;
  out.Diagnostics = std::move(w.Diagnostics);
  return out;
}

HistoryState NewHistoryState(const ec::SharedState* shared, const CompactCheckpoint* checkpoint) {
  HistoryState s;
  if (shared) {
    s.EnvironmentContext = shared->EnvironmentContext;
    s.TurnGrant = shared->TurnGrant.Load();
    s.CurrentParentID = shared->CurrentParentID;
    s.OsType = shared->OsType;
    s.EffectivePermissionMode = shared->EffectivePermissionMode;
    s.RuntimeAvailable = true;
  }
  if (checkpoint) {
    s.EnvironmentContext = checkpoint->EnvironmentContext;
    s.PreviousMode = modeOf(checkpoint->CurrentMode);
    if (auto plan = base::TrimSpace(checkpoint->PlanPath); !plan.empty()) s.ActivePlanPath = std::string(plan);
    if (!checkpoint->SessionTodos.empty()) {
      s.ActiveTodos.PlanPath = checkpoint->PlanPath;
      for (const auto& t : checkpoint->SessionTodos)
        s.ActiveTodos.Items.push_back({.ID = t.ID, .Content = t.Content, .Status = t.Status});
      s.TodosFromCheckpoint = true;
    }
  }
  return s;
}

void DerivePlanAndTodoState(const HistoryIR* ir, HistoryState* state) {
  if (!ir || !state) return;
  std::optional<ec::AgentMode> mode;
  for (const auto& item : ir->Items) {
    if (const auto* u = item.AsUser(); u && u->Kind == UserItemInput) mode = modeOf(u->In().CurrentMode);
  }
  if (mode) state->PreviousMode = *mode;
  for (const auto& item : ir->Items) {
    const auto* c = item.AsControl();
    if (!c) continue;
    if (c->Kind == ControlPlanReview && !c->PlanReviewPath.empty()) state->ActivePlanPath = c->PlanReviewPath;
    if (c->Kind == ControlTodoSnapshot && c->TodoDecoded && !c->Todo.Items.empty()) {
      state->ActiveTodos = c->Todo;
      state->TodosFromCheckpoint = false;
    }
  }
}

std::vector<HistoryItem> buildBaselineItems(const CompactCheckpoint* checkpoint) {
  std::vector<HistoryItem> out;
  if (!checkpoint) return out;
  out.push_back(UserHistoryItem({.Kind = UserItemCompactSummary,
                                 .Input = {},
                                 .Text = base::TrimSpace(checkpoint->SummaryMessage).empty() ? checkpoint->Summary
                                                                                             : checkpoint->SummaryMessage,
                                 .Renderable = {}}));
  for (const auto& m : checkpoint->SystemInjectMessages)
    out.push_back(UserHistoryItem({.Kind = UserItemSystemInject, .Input = {}, .Text = m.ModelContext(), .Renderable = {}}));
  return out;
}

std::vector<HistoryItem> PrependBaseline(std::vector<HistoryItem> items, const CompactCheckpoint* checkpoint) {
  std::vector<HistoryItem> out = buildBaselineItems(checkpoint);
  if (out.empty()) return items;
  out.reserve(out.size() + items.size());
  for (auto& it : items) out.push_back(std::move(it));
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
