// The replay baseline: everything before the last usable compaction is replaced by what that
// compaction left (its summary and the hidden context in force), and only the events after it are
// decoded. Beside the IR a compilation keeps the history state: the agent facts the history
// implies (environment context, turn grant, active plan and todos, the previous mode) and a few
// run facts; the current-input and effect stages read and change it, and the reducer commits it
// into the run's shared state.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/contract.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

struct CompactCheckpoint {
  std::string Summary;
  std::string SummaryMessage;  // preferred over Summary when not blank
  std::string CurrentMode;
  std::string PlanPath;  // as stored
  std::vector<ec::TodoItemPayload> SessionTodos;
  std::string EnvironmentContext;  // trimmed
  std::vector<ec::SystemInjectMessage> SystemInjectMessages;
};

struct HistoryState {
  std::string EnvironmentContext;
  std::optional<ec::TurnGrant> TurnGrant;
  std::string CurrentParentID;
  std::string OsType;
  ec::PermissionMode EffectivePermissionMode;
  bool RuntimeAvailable = false;  // a shared state was given: host execution is possible
  std::string ActivePlanPath;
  ec::AgentMode PreviousMode;
  TodoSnapshot ActiveTodos;
  bool TodosFromCheckpoint = false;

  void GrantTurn();
  // Commit writes the state back: the environment and the turn grant always, the plan path and
  // the todos when there are any.
  void Commit(ec::SharedState* s) const;
};

// EventSpan views events of a list that outlives it.
using EventSpan = std::span<const std::shared_ptr<const v3::Event>>;

struct ReplayWindow {
  std::optional<CompactCheckpoint> Checkpoint;
  EventSpan Window;  // of the events given
  std::vector<Diagnostic> Diagnostics;
};
// SelectReplayWindow finds the last usable compaction (a failed one is passed over silently, one
// without a summary with a diagnostic) and gives the events after it, or all events.
ReplayWindow SelectReplayWindow(const ec::EventList& events);

struct Baseline {
  std::optional<CompactCheckpoint> Checkpoint;
  EventSpan Window;  // of the events given
  std::vector<Diagnostic> Diagnostics;
  HistoryState State;
};
Baseline EstablishBaseline(const ec::EventList& events, const CompileDeps& deps);

HistoryState NewHistoryState(const ec::SharedState* shared, const CompactCheckpoint* checkpoint);

// DerivePlanAndTodoState takes the previous mode, the active plan path and todos from the decoded
// window.
void DerivePlanAndTodoState(const HistoryIR* ir, HistoryState* state);

// PrependBaseline: the checkpoint's summary and restored hidden contexts, then items.
std::vector<HistoryItem> PrependBaseline(std::vector<HistoryItem> items, const CompactCheckpoint* checkpoint);
std::vector<HistoryItem> buildBaselineItems(const CompactCheckpoint* checkpoint);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
