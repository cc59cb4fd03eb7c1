// The last stages of a compilation: the turn the user sends now is applied to the history (an
// answer on an authorisation card changes the approval it targets and, when it grants a call,
// asks the effects to carry it out; any other turn closes the open approvals and becomes a user
// item with its hidden context bundled after it), every user item is resolved into the messages it
// stands for, a rendering copy of the history is taken with the approved call's slot and the
// effects to run, and last the history renders into model messages.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/contract.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/replay.h"
#include "base/context.h"
#include "rer-over/ollmagent/llm/message.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace llm = rer_over::ollmagent::llm;

// UnsupportedUserItemText renders a user item of a kind the renderer does not know.
inline constexpr std::string_view UnsupportedUserItemText = "[unsupported history user item]";

struct CurrentInput {
  std::optional<ApprovalEffectIntent> Intent;
  std::vector<ec::SystemInjectMessage> Injections;
};
CurrentInput PrepareCurrentInput(const base::Context& ctx, HistoryIR& ir, HistoryState* state, const CompileDeps& deps);

void PrepareRenderableUsers(const base::Context& ctx, HistoryIR& ir, const CompileDeps& deps);

struct approvalBindingSlot {
  size_t item = 0;
  size_t tool = 0;
};

struct terminalApprovalOutcome {
  ToolOutcomeState state = ToolOutcomeNone;
  Content content;
};
struct boundApprovalResult {
  terminalApprovalOutcome outcome;
};

struct PreparedHistory {
  HistoryIR History;  // a rendering copy; no diagnostics
  std::optional<approvalBindingSlot> ApprovalSlot;

  // bind is a fresh copy of History with the approved call's outcome in its slot; on a prepared
  // history that is not used again, History itself.
  HistoryIR bind(const std::optional<boundApprovalResult>& result) const&;
  HistoryIR bind(const std::optional<boundApprovalResult>& result) &&;
};

struct preparedApprovalEffect {
  ApprovalEffectIntent intent;
};

struct PreparedEffects {
  std::optional<preparedApprovalEffect> ApprovalEffect;
  std::vector<ec::SystemInjectMessage> TurnInjections;
  bool RunPlanReviewTodos = false;
  bool RunPptxTemplate = false;
};

std::pair<PreparedHistory, PreparedEffects> PrepareRenderableHistory(const base::Context& ctx, const HistoryIR& ir,
                                                                     const std::optional<ApprovalEffectIntent>& intent,
                                                                     const std::vector<ec::SystemInjectMessage>& injections,
                                                                     const CompileDeps& deps);
// With an IR that is not used again, its items become the rendering copy (those it shares with
// anything else are copied).
std::pair<PreparedHistory, PreparedEffects> PrepareRenderableHistory(const base::Context& ctx, HistoryIR&& ir,
                                                                     const std::optional<ApprovalEffectIntent>& intent,
                                                                     const std::vector<ec::SystemInjectMessage>& injections,
                                                                     const CompileDeps& deps);

std::vector<llm::Message> RenderHistoryIR(const HistoryIR& ir);
// RenderedMessageCount is how many of the messages RenderHistoryIR gives come of ir.Items[0, items).
size_t RenderedMessageCount(const HistoryIR& ir, size_t items);

// cloneRenderHistory copies, deeply, what rendering needs of the IR.
HistoryIR cloneRenderHistory(const HistoryIR& ir);

// contentFromLLM converts model content into IR content.
Content contentFromLLM(const llm::ContentPtr& c);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
