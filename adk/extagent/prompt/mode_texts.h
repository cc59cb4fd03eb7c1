// Texts that steer the agent's working mode and long-running work: the mode and plan reminders
// (messages/mode_enter_reminder.tmpl), the step-limit alert (messages/step_limit_reminder.tmpl) and
// the tools `switch_mode`, `await` in its sub-agent form and `todo_write`. Each renderer parses its
// file and renders one block; a failure gives "". The reminders come without their
// <system_reminder> envelope: the caller adds it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace adk::extagent::prompt {

// ---- mode reminders

std::string PlanModeEnterReminder();
std::string PlanModeActivePathReminder(std::string_view planPath);
std::string AgentModeBuildReminder(std::string_view planPath, bool planAttached);
std::string AgentModeExitPlanReminder();
std::string ModeStayAgentReminder();
std::string ModeStayPlanReminder();
std::string PlanReviewModifyReminder(std::string_view planName);
// CompactWorkflowReminder is the workflow reminder put back after a compaction: in mode "plan"
// (exactly) the plan-mode reminder, followed by the active-path reminder when there is a plan
// path; in any other mode the agent-mode reminder when there is a plan path, else "".
std::string CompactWorkflowReminder(std::string_view mode, std::string_view planPath, bool planAttached);

std::string StepLimitReminder();

// ---- await (sub-agent form)

std::string SubagentAwaitToolDesc(int64_t maxTimeout);
std::string SubagentAwaitTaskIDArgDesc();
std::string AwaitSubagentResultResp(std::string_view taskID, std::string_view description,
                                    std::string_view subagentType, std::string_view status,
                                    std::string_view summary);
std::string AwaitSubagentTimeoutResp(std::string_view taskID, int64_t timeoutSeconds);
std::string AwaitSubagentNotFoundResp(std::string_view taskID);
std::string AwaitSubagentErrorResp(std::string_view taskID, std::string_view error);

// ---- switch_mode

std::string SwitchModeToolDesc();
std::string SwitchModeTargetModeArgDesc();
std::string SwitchModeReasonArgDesc();
std::string SwitchModeInvalidTargetModeResp(std::string_view value);
std::string SwitchModeParseArgsFailedResp(std::string_view error);
std::string SwitchModeRespPlanPending();
std::string SwitchModeRespAgentPending();
std::string SwitchModeAlreadyInAgentResp();
std::string SwitchModeAlreadyInPlanResp();

// ---- todo_write

std::string TodoWriteToolDesc();
std::string TodoWriteTodosArgDesc();
std::string TodoWriteTodoIDArgDesc();
std::string TodoWriteTodoContentArgDesc();
std::string TodoWriteTodoStatusArgDesc();
std::string TodoWriteMergeArgDesc();
std::string TodoWriteMissingTodosResp();
std::string TodoWriteInvalidTodosResp(std::string_view error);
std::string TodoWriteParseArgsFailedResp(std::string_view error);
std::string TodoWriteWriteFailedResp(std::string_view error);
std::string TodoWriteResp(std::string_view summary);

}  // namespace adk::extagent::prompt
