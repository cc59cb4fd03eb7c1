#include "adk/quillo-harness/agents/quilloperch/messages/history/normalize.h"

#include <algorithm>
#include <set>

#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace {

namespace prompt = adk::extagent::prompt;

HistoryItem textUserItem(std::string text, UserItemKind kind = UserItemText) {
  return UserHistoryItem({.Kind = kind, .Input = {}, .Text = std::move(text), .Renderable = {}});
}

std::set<std::string> authCardIDs(HistoryIR& ir) {
  std::set<std::string> out;
  for (const auto& l : LocateExchanges(ir))
    if (!l.Exchange->AuthCardID.empty()) out.insert(l.Exchange->AuthCardID);
  return out;
}

struct normalizeState {
  std::vector<HistoryItem> items;
  std::vector<ToolExchange*> openApprovals;
  ToolExchange* lastExchange = nullptr;
  std::set<std::string> authCards;

  void remove(ToolExchange* ex) {
    openApprovals.erase(std::remove(openApprovals.begin(), openApprovals.end(), ex), openApprovals.end());
  }

  void closeAll() {
    for (ToolExchange* ex : openApprovals) {
      if (ex->Approval == ApprovalGranted) ex->CloseGrantedApproval(OneTextContent(prompt::BashAuthUserGrantedNoResultResp()));
      else ex->CloseApproval();
    }
    openApprovals.clear();
  }

  void acceptApprovalAnswer(HistoryItem item) {
    const auto answer = item.AsControl()->BashApproval;
    items.push_back(std::move(item));
    if (!answer) return;
    if (!answer->AuthID.empty() && !authCards.contains(answer->AuthID)) {
      items.push_back(textUserItem(prompt::ExecAuthMismatchResp()));
      return;
    }
    ToolExchange* target = nullptr;
    if (!answer->AuthID.empty()) {
      for (ToolExchange* ex : openApprovals)
        if (ex->AuthCardID == answer->AuthID) {
          target = ex;
          break;
        }
    } else {
      // Without a card id the answer can only name the one call that waits: with several it
      // cannot tell which card the user saw.
      std::vector<ToolExchange*> waiting;
      for (ToolExchange* ex : openApprovals)
        if (ex->Approval == ApprovalPending || ex->Approval == ApprovalAmbiguous) waiting.push_back(ex);
      if (waiting.size() > 1) {
        items.push_back(textUserItem(prompt::ExecAuthMismatchResp()));
        return;
      }
      if (!waiting.empty()) target = waiting.front();
      else if (!openApprovals.empty()) target = openApprovals.back();
    }
    switch (classifyApprovalAnswer(target ? target->Approval : ApprovalNone, answer->Granted)) {
      case AnswerRejected:
        target->ResolveApproval(ToolOutcomeRejected, OneTextContent(prompt::ExecAuthUserRejectedResp()));
        remove(target);
        break;
      case AnswerGranted:
        target->GrantApproval();
        break;
      case AnswerRepeated:
        items.push_back(textUserItem(prompt::BashAuthUserRepeatResp(answer->Granted)));
        break;
      case AnswerMismatched:
        items.push_back(textUserItem(prompt::ExecAuthMismatchResp()));
        break;
    }
  }

  void acceptBashExecResult(const ControlItem& c) {
    ToolExchange* found = nullptr;
    for (auto it = openApprovals.rbegin(); it != openApprovals.rend(); ++it)
      if ((*it)->Approval == ApprovalGranted && (*it)->Call.Name == "bash") {
        found = *it;
        break;
      }
    ToolExchange* target = found ? found : lastExchange;
    if (!target) return;
    v3::Value payload = v3::RawJSON{base::record::Marshal(c.BashExec).value_or("null")};
    target->Evidence.push_back({.Type = "c_bash", .Payload = std::move(payload)});
    if (!found) return;
    applyBashExecResult(found, c);
    remove(found);
  }

  static void applyBashExecResult(ToolExchange* ex, const ControlItem& c) {
    if (!c.BashExec.ToolResponse.empty())
      return ex->ResolveApproval(ToolOutcomeCompleted, OneTextContent(c.BashExec.ToolResponse));
    if (!c.BashExecDecoded)
      return ex->ResolveApproval(ToolOutcomeAwaitingApproval, OneTextContent(prompt::BashAuthUserSkippedResp()));
    if (!c.BashExec.Err.empty())
      return ex->ResolveApproval(ToolOutcomeRejected, OneTextContent(prompt::ExecAuthUserRejectedResp()));
    ex->ResolveApproval(ToolOutcomeCompleted, OneTextContent(c.BashExec.Output));
  }

  void acceptConnectorExecResult(const ControlItem& c) {
    for (ToolExchange* ex : openApprovals) {
      if (ex->Call.ID != c.ConnectorExec.ToolCallID || ex->Call.Name != "connector_exec" ||
          ex->Approval != ApprovalGranted)
        continue;
      ex->ResolveApproval(ToolOutcomeCompleted, OneTextContent(c.ConnectorExec.ToolResponse));
      remove(ex);
      return;
    }
  }

  void acceptFileExecResult(const ControlItem& c) {
    if (c.FileExecToolResponse.empty()) return;
    for (auto it = openApprovals.rbegin(); it != openApprovals.rend(); ++it) {
      ToolExchange* ex = *it;
      if (ex->Approval != ApprovalGranted || ex->Call.Name != "file") continue;
      ex->ResolveApproval(ToolOutcomeCompleted, OneTextContent(c.FileExecToolResponse));
      remove(ex);
      return;
    }
  }
};

}  // namespace

ApprovalAnswer classifyApprovalAnswer(ApprovalState target, bool granted) {
  if (target == ApprovalPending) return granted ? AnswerGranted : AnswerRejected;
  if (target == ApprovalAmbiguous) return AnswerMismatched;
  return AnswerRepeated;
}

void NormalizeControlItems(HistoryIR& ir) {
  normalizeState st;
  st.authCards = authCardIDs(ir);
  st.items.reserve(ir.Items.size());
  for (auto& item : ir.Items) {
    if (auto* step = item.AsAssistant()) {
      for (auto& ex : step->Tools) {
        if (ex.Approval == ApprovalPending || ex.Approval == ApprovalAmbiguous || ex.Approval == ApprovalGranted)
          st.openApprovals.push_back(&ex);
        st.lastExchange = &ex;
      }
      st.items.push_back(std::move(item));
      continue;
    }
    if (auto* user = item.AsUser()) {
      if (user->Kind == UserItemInput) st.closeAll();
      st.items.push_back(std::move(item));
      continue;
    }
    auto* c = item.AsControl();
    if (!c) {
      st.items.push_back(std::move(item));
      continue;
    }
    switch (c->Kind) {
      case ControlBashApproval:
        st.acceptApprovalAnswer(std::move(item));
        break;
      case ControlBashExec:
        st.acceptBashExecResult(*c);
        break;
      case ControlConnectorExec:
        st.acceptConnectorExecResult(*c);
        break;
      case ControlFileExec:
        st.acceptFileExecResult(*c);
        break;
      case ControlSystemInject:
        st.items.push_back(textUserItem(c->SystemInject, UserItemSystemInject));
        break;
      case ControlForceStop:
        st.items.push_back(textUserItem(prompt::ForceStopNotice(c->ForceStopReason), UserItemSystemInject));
        break;
      case ControlTurnStart:
        break;
      case ControlRecall: {
        std::string notice(base::TrimSpace(c->RecallNotice));
        if (notice.empty()) notice = RecallFallbackNotice;
        st.items.push_back(std::move(item));
        st.items.push_back(AssistantHistoryItem({.Content = OneTextContent(std::move(notice)),
                                                 .Reasoning = {},
                                                 .EncryptedReasoning = {},
                                                 .Tools = {}}));
        break;
      }
      default:
        st.items.push_back(std::move(item));
        break;
    }
  }
  ir.Items = std::move(st.items);
}

ToolExchange* OpenApprovalFor(HistoryIR& ir, std::string_view authCardID) {
  if (!authCardID.empty()) {
    for (const auto& l : LocateExchanges(ir))
      if (l.Exchange->AuthCardID == authCardID) return l.Exchange;
    return nullptr;
  }
  for (auto it = ir.Items.rbegin(); it != ir.Items.rend(); ++it) {
    auto* step = it->AsAssistant();
    if (!step) continue;
    for (auto ex = step->Tools.rbegin(); ex != step->Tools.rend(); ++ex)
      if (ex->Approval == ApprovalPending || ex->Approval == ApprovalAmbiguous) return &*ex;
  }
  return nullptr;
}

void CloseUnresolvedApprovals(HistoryIR& ir, const Content& content) {
  for (const auto& l : LocateExchanges(ir)) l.Exchange->CloseGrantedApproval(content);
}

void CloseApprovals(HistoryIR& ir) {
  CloseUnresolvedApprovals(ir, OneTextContent(prompt::BashAuthUserGrantedNoResultResp()));
  for (const auto& l : LocateExchanges(ir)) l.Exchange->CloseApproval();
}

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
