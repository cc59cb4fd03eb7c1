#include "adk/extagent/prompt/compact_texts.h"

#include "adk/extagent/prompt/template.h"
#include "base/strings.h"

namespace adk::extagent::prompt {

namespace {

using compactMap = Value::Map;

std::string renderCompactText(std::string_view file, std::string_view block, const Value& data = {}) {
  return ShippedTemplate(file).RenderWithDefine(block, data);
}

constexpr std::string_view kCompactFile = "compact/compact.tmpl";
constexpr std::string_view kIMCompactFile = "compact/im_compact.tmpl";

}  // namespace

std::string CompactBrief() { return renderCompactText(kCompactFile, "compact_brief"); }
std::string CompactError() { return renderCompactText(kCompactFile, "compact_error"); }
std::string NopToolRejection() { return renderCompactText(kCompactFile, "nop_tool_rejection"); }
std::string CompactPrompt(bool hasSummary) {
  return renderCompactText(kCompactFile, "compact_prompt", compactMap{{"HasSummary", hasSummary}});
}
std::string SummaryUserMessage(std::string_view summary) {
  return renderCompactText(kCompactFile, "summary_user_message", compactMap{{"Summary", summary}});
}
std::string IMCompactPrompt(bool hasSummary) {
  return renderCompactText(kIMCompactFile, "im_compact_prompt", compactMap{{"HasSummary", hasSummary}});
}
std::string IMSummaryUserMessage(std::string_view summary) {
  return renderCompactText(kIMCompactFile, "im_summary_user_message", compactMap{{"Summary", summary}});
}

std::string CurrentTodosContext(const std::vector<common::TodoItemPayload>& todos,
                                std::string_view planPath) {
  if (todos.empty()) return {};
  Value::List items;
  items.reserve(todos.size());
  for (const auto& t : todos)
    items.push_back(compactMap{{"Content", t.Content}, {"Status", base::TrimSpace(t.Status)}});
  return renderCompactText("messages/current_todos.tmpl", "current_todos",
                           compactMap{{"Todos", std::move(items)}, {"PlanPath", base::TrimSpace(planPath)}});
}

std::string ForceStopNotice(std::string_view reason) {
  std::string_view r = base::TrimSpace(reason);
  return renderCompactText("messages/force_stop.tmpl", "force_stop_notice",
                           compactMap{{"interrupted", r == "interrupted"},
                                      {"internal_failure", r == "internal_failure"},
                                      {"credit_insufficient", r == "credit_insufficient"}});
}

}  // namespace adk::extagent::prompt
