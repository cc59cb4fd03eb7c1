#include "adk/extagent/prompt/mode_texts.h"

#include "adk/extagent/prompt/template.h"
#include "base/strings.h"

namespace adk::extagent::prompt {

namespace {

using modeMap = Value::Map;

constexpr std::string_view kModeFile = "messages/mode_enter_reminder.tmpl";
constexpr std::string_view kSubagentAwaitFile = "tools/subagent_await.tmpl";
constexpr std::string_view kSwitchModeFile = "tools/switch_mode.tmpl";
constexpr std::string_view kTodoWriteFile = "tools/todo_write.tmpl";

std::string renderModeText(std::string_view file, std::string_view block, const Value& data = {}) {
  return ShippedTemplate(file).RenderWithDefine(block, data);
}

}  // namespace

std::string PlanModeEnterReminder() { return renderModeText(kModeFile, "mode_enter_plan_reminder"); }
std::string PlanModeActivePathReminder(std::string_view planPath) {
  return renderModeText(kModeFile, "mode_plan_active_path_reminder", modeMap{{"plan_path", planPath}});
}
std::string AgentModeBuildReminder(std::string_view planPath, bool planAttached) {
  return renderModeText(kModeFile, "mode_enter_agent_reminder",
                        modeMap{{"plan_path", planPath}, {"plan_attached", planAttached}});
}
std::string AgentModeExitPlanReminder() { return renderModeText(kModeFile, "mode_exit_plan_reminder"); }
std::string ModeStayAgentReminder() { return renderModeText(kModeFile, "mode_stay_agent_reminder"); }
std::string ModeStayPlanReminder() { return renderModeText(kModeFile, "mode_stay_plan_reminder"); }
std::string PlanReviewModifyReminder(std::string_view planName) {
  return renderModeText(kModeFile, "plan_review_modify_reminder", modeMap{{"name", planName}});
}

std::string CompactWorkflowReminder(std::string_view mode, std::string_view planPath, bool planAttached) {
  std::string_view path = base::TrimSpace(planPath);
  if (mode == "plan") {
    std::string reminder = PlanModeEnterReminder();
    if (path.empty()) return reminder;
    while (!reminder.empty() && reminder.back() == '\n') reminder.pop_back();
    return reminder + "\n\n" + PlanModeActivePathReminder(path);
  }
  if (path.empty()) return {};
  return AgentModeBuildReminder(path, planAttached);
}

std::string StepLimitReminder() {
  return renderModeText("messages/step_limit_reminder.tmpl", "step_limit_reminder");
}

std::string SubagentAwaitToolDesc(int64_t maxTimeout) {
  return renderModeText(kSubagentAwaitFile, "description",
                        modeMap{{"max_timeout", maxTimeout}, {"supports_subagent", true}});
}
std::string SubagentAwaitTaskIDArgDesc() {
  return renderModeText(kSubagentAwaitFile, "task_id_arg", modeMap{{"supports_subagent", true}});
}
std::string AwaitSubagentResultResp(std::string_view taskID, std::string_view description,
                                    std::string_view subagentType, std::string_view status,
                                    std::string_view summary) {
  return renderModeText(kSubagentAwaitFile, "subagent_result",
                        modeMap{{"task_id", taskID},
                                {"description", description},
                                {"subagent_type", subagentType},
                                {"status", status},
                                {"summary", summary}});
}
std::string AwaitSubagentTimeoutResp(std::string_view taskID, int64_t timeoutSeconds) {
  return renderModeText(kSubagentAwaitFile, "subagent_timeout",
                        modeMap{{"task_id", taskID}, {"timeout", timeoutSeconds}});
}
std::string AwaitSubagentNotFoundResp(std::string_view taskID) {
  return renderModeText(kSubagentAwaitFile, "subagent_not_found", modeMap{{"task_id", taskID}});
}
std::string AwaitSubagentErrorResp(std::string_view taskID, std::string_view error) {
  return renderModeText(kSubagentAwaitFile, "subagent_error", modeMap{{"task_id", taskID}, {"error", error}});
}

std::string SwitchModeToolDesc() { return renderModeText(kSwitchModeFile, "description"); }
std::string SwitchModeTargetModeArgDesc() { return renderModeText(kSwitchModeFile, "target_mode_arg"); }
std::string SwitchModeReasonArgDesc() { return renderModeText(kSwitchModeFile, "reason_arg"); }
std::string SwitchModeInvalidTargetModeResp(std::string_view value) {
  return renderModeText(kSwitchModeFile, "invalid_target_mode", modeMap{{"TargetMode", value}});
}
std::string SwitchModeParseArgsFailedResp(std::string_view error) {
  return renderModeText(kSwitchModeFile, "parse_args_failed", modeMap{{"Error", error}});
}
std::string SwitchModeRespPlanPending() { return renderModeText(kSwitchModeFile, "response_plan_pending"); }
std::string SwitchModeRespAgentPending() { return renderModeText(kSwitchModeFile, "response_agent"); }
std::string SwitchModeAlreadyInAgentResp() { return renderModeText(kSwitchModeFile, "already_in_agent"); }
std::string SwitchModeAlreadyInPlanResp() { return renderModeText(kSwitchModeFile, "already_in_plan"); }

std::string TodoWriteToolDesc() { return renderModeText(kTodoWriteFile, "description"); }
std::string TodoWriteTodosArgDesc() { return renderModeText(kTodoWriteFile, "todos_arg"); }
std::string TodoWriteTodoIDArgDesc() { return renderModeText(kTodoWriteFile, "todo_id_arg"); }
std::string TodoWriteTodoContentArgDesc() { return renderModeText(kTodoWriteFile, "todo_content_arg"); }
std::string TodoWriteTodoStatusArgDesc() { return renderModeText(kTodoWriteFile, "todo_status_arg"); }
std::string TodoWriteMergeArgDesc() { return renderModeText(kTodoWriteFile, "merge_arg"); }
std::string TodoWriteMissingTodosResp() { return renderModeText(kTodoWriteFile, "missing_todos"); }
std::string TodoWriteInvalidTodosResp(std::string_view error) {
  return renderModeText(kTodoWriteFile, "invalid_todos", modeMap{{"Error", error}});
}
std::string TodoWriteParseArgsFailedResp(std::string_view error) {
  return renderModeText(kTodoWriteFile, "parse_args_failed", modeMap{{"Error", error}});
}
std::string TodoWriteWriteFailedResp(std::string_view error) {
  return renderModeText(kTodoWriteFile, "write_failed", modeMap{{"Error", error}});
}
std::string TodoWriteResp(std::string_view summary) {
  return renderModeText(kTodoWriteFile, "response", modeMap{{"Summary", summary}});
}

}  // namespace adk::extagent::prompt
