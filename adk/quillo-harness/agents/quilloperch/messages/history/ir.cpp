#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"

#include "adk/extagent/systeminject/systeminject.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

std::string Content::Text() const {
  std::string out;
  for (const auto& p : Parts) out += p.Text;
  return out;
}

bool Content::IsBlank() const {
  for (const auto& p : Parts)
    if (p.Kind != ContentPartText || !base::TrimSpace(p.Text).empty()) return false;
  return true;
}

Content OneTextContent(std::string text) {
  Content c;
  c.Parts.push_back({.Kind = ContentPartText, .Text = std::move(text), .Key = {}});
  return c;
}

void ToolExchange::SetOutcome(ToolOutcomeState state, history::Content content) {
  Outcome.State = state;
  Outcome.Content = std::move(content);
}

void ToolExchange::OpenApproval() { Approval = ApprovalPending; }

bool ToolExchange::GrantApproval() {
  if (Approval != ApprovalPending) return false;
  Approval = ApprovalGranted;
  return true;
}

void ToolExchange::ResolveApproval(ToolOutcomeState state, history::Content content) {
  if (Approval != ApprovalPending && Approval != ApprovalGranted) return;
  SetOutcome(state, std::move(content));
  Approval = ApprovalClosed;
}

void ToolExchange::CloseGrantedApproval(history::Content content) {
  if (Approval != ApprovalGranted) return;
  SetOutcome(ToolOutcomeInterrupted, std::move(content));
  Approval = ApprovalClosed;
}

void ToolExchange::CloseApproval() {
  if (Approval == ApprovalPending || Approval == ApprovalAmbiguous) Approval = ApprovalClosed;
}

void ToolExchange::CompleteMissing(history::Content content) {
  if (Outcome.State == ToolOutcomeNone) SetOutcome(ToolOutcomeInterrupted, std::move(content));
}

const ec::UserInput& UserItem::In() const {
  static const ec::UserInput empty;
  return Input ? *Input : empty;
}

HistoryItem UserHistoryItem(UserItem u) {
  return {.Kind = HistoryItemUser, .User = std::make_shared<UserItem>(std::move(u)), .Assistant = {}, .Control = {}};
}
HistoryItem AssistantHistoryItem(AssistantStep s) {
  return {.Kind = HistoryItemAssistant,
          .User = {},
          .Assistant = std::make_shared<AssistantStep>(std::move(s)),
          .Control = {}};
}
HistoryItem ControlHistoryItem(ControlItem c) {
  return {.Kind = HistoryItemControl, .User = {}, .Assistant = {}, .Control = std::make_shared<ControlItem>(std::move(c))};
}

std::vector<LocatedExchange> LocateExchanges(HistoryIR& ir) {
  std::vector<LocatedExchange> out;
  for (size_t i = 0; i < ir.Items.size(); ++i) {
    auto* step = ir.Items[i].AsAssistant();
    if (!step) continue;
    for (auto& ex : step->Tools) out.push_back({.ItemIndex = i, .Exchange = &ex});
  }
  return out;
}

namespace internal {

std::string payloadJSON(const v3::Value& payload) {
  std::string json = adk::extagent::systeminject::ValueJSON(payload);
  std::string_view trimmed = base::TrimSpace(json);
  if (trimmed.empty() || trimmed == "null") return {};
  return std::string(trimmed);
}

}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
