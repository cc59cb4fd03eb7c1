// Folding the control items of the history into its tool exchanges: an answer on an
// authorisation card changes the approval of the call it targets, the result of a call the user
// granted (shell, file or connector card) becomes its outcome, an ordinary user turn closes what
// is still open, and the message-like facts (hidden contexts, force stops, recalls) become user or
// assistant items. Also the approval operations the current turn uses.
#pragma once

#include <string_view>

#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

// ApprovalAnswer is what an answer on a card does, judged from the target's approval state.
enum ApprovalAnswer : uint8_t { AnswerRejected = 1, AnswerGranted = 2, AnswerMismatched = 3, AnswerRepeated = 4 };
ApprovalAnswer classifyApprovalAnswer(ApprovalState target, bool granted);

// RecallFallbackNotice is the assistant's reply to a recalled turn without a notice of its own.
inline constexpr std::string_view RecallFallbackNotice = "我无法提供相关信息，换个话题聊吧";

void NormalizeControlItems(HistoryIR& ir);

// OpenApprovalFor: with a card id the exchange bound to that card, whatever its state; without,
// the newest pending or ambiguous exchange. Null when none.
ToolExchange* OpenApprovalFor(HistoryIR& ir, std::string_view authCardID);
// CloseApprovals closes every approval: granted calls without a result are interrupted.
void CloseApprovals(HistoryIR& ir);
// CloseUnresolvedApprovals closes every granted call with the content.
void CloseUnresolvedApprovals(HistoryIR& ir, const Content& content);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
