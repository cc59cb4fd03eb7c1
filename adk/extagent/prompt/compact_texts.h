// Texts of compaction (compact/compact.tmpl, compact/im_compact.tmpl) and the hidden turn reminders
// (messages/current_todos.tmpl, messages/force_stop.tmpl). Each renderer parses its file and renders
// one block; a failure gives "".
//
// Other code recognises a summary message by its opening: SummaryUserMessage begins with
// kSummaryUserMessagePrefix and IMSummaryUserMessage with kIMSummaryUserMessagePrefix, whatever
// the summary. The IM compaction answer is an <analysis> block followed by a <summary> block.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"

namespace adk::extagent::prompt {

inline constexpr std::string_view kSummaryUserMessagePrefix = "以下内容是对先前对话历史的整理";
inline constexpr std::string_view kIMSummaryUserMessagePrefix = "以下内容是本 IM 频道历史对话的压缩摘要";

std::string CompactBrief();
std::string CompactError();
// NopToolRejection is the tool result the compaction model gets when it calls a tool.
std::string NopToolRejection();
// CompactPrompt asks for the hand-over summary; hasSummary adds the step and the rule that carry
// an earlier summary into the new one.
std::string CompactPrompt(bool hasSummary);
std::string SummaryUserMessage(std::string_view summary);
std::string IMCompactPrompt(bool hasSummary);
std::string IMSummaryUserMessage(std::string_view summary);

// CurrentTodosContext is the reminder of the to-do list's latest state; "" for an empty list.
std::string CurrentTodosContext(const std::vector<common::TodoItemPayload>& todos, std::string_view planPath);
// ForceStopNotice tells the model the previous turn ended abnormally, with the recorded reason
// ("interrupted", "internal_failure" or "credit_insufficient"; others read as not recorded).
std::string ForceStopNotice(std::string_view reason);

}  // namespace adk::extagent::prompt
