#include "adk/extagent/prompt/command_texts.h"

#include "adk/extagent/common/os_path.h"
#include "adk/extagent/prompt/template.h"

namespace adk::extagent::prompt {

namespace {

using cmdMap = Value::Map;

constexpr std::string_view kBashFile = "tools/bash.tmpl";
constexpr std::string_view kExecAuthFile = "tools/exec_auth.tmpl";
constexpr std::string_view kAwaitFile = "tools/await.tmpl";
constexpr std::string_view kJupyterFile = "tools/execute_jupyter.tmpl";

std::string renderCommandText(std::string_view file, std::string_view block, const Value& data = {}) {
  return ShippedTemplate(file).RenderWithDefine(block, data);
}

std::string renderJupyter(std::string_view block, std::string_view clientType, cmdMap extra = {}) {
  extra["ClientType"] = clientType;
  return renderCommandText(kJupyterFile, block, std::move(extra));
}

Value deniedList(const std::vector<ExecAuthDeniedCommand>& denied) {
  Value::List list;
  list.reserve(denied.size());
  for (const auto& d : denied)
    list.push_back(cmdMap{{"Command", d.Command}, {"Position", d.Position}, {"Reason", d.Reason}});
  return list;
}

cmdMap idleTimeoutData(std::string_view output, int64_t backgroundPID, std::string_view persistedFilePath) {
  return {{"output", output}, {"background_pid", backgroundPID}, {"persisted_file_path", persistedFilePath}};
}

}  // namespace

std::string ExecutionBashToolDesc(int64_t maxTimeout, bool groupChat) {
  return renderCommandText(kBashFile, "description",
                           cmdMap{{"max_timeout", maxTimeout}, {"group_chat", groupChat}});
}
std::string BashCommandArgDesc() { return renderCommandText(kBashFile, "command_arg"); }
std::string BashBriefArgDesc() { return renderCommandText(kBashFile, "brief_arg"); }
std::string BashRunInBackgroundArgDesc() { return renderCommandText(kBashFile, "run_in_background_arg"); }
std::string BashSandboxPermissionsArgDesc() {
  return renderCommandText(kBashFile, "sandbox_permissions_arg");
}
std::string BashJustificationArgDesc() { return renderCommandText(kBashFile, "justification_arg"); }

std::string BashSuccessResp(const BashSuccessParams& p) {
  return renderCommandText(kBashFile, "success",
                           cmdMap{{"output", p.Output},
                                  {"interp_message", p.InterpMessage},
                                  {"exit_code", p.ExitCode},
                                  {"cwd_reset", p.CwdReset},
                                  {"workspace", p.Workspace},
                                  {"persisted_file_path", p.PersistedFilePath},
                                  {"persisted_file_size", p.PersistedFileSize},
                                  {"sed_inplace_hint", p.SedInplaceHint}});
}

std::string BashErrorResp(const BashErrorParams& p) {
  return renderCommandText(kBashFile, "error",
                           cmdMap{{"output", p.Output},
                                  {"error", p.Error},
                                  {"has_exit_code", p.HasExitCode},
                                  {"exit_code", p.ExitCode},
                                  {"cwd_reset", p.CwdReset},
                                  {"workspace", p.Workspace},
                                  {"persisted_file_path", p.PersistedFilePath},
                                  {"persisted_file_size", p.PersistedFileSize},
                                  {"delete_failed_hint", p.DeleteFailedHint},
                                  {"mkdir_parents_failed", p.MkdirParentsFailed},
                                  {"sleep_limit_exceeded", p.SleepLimitExceeded},
                                  {"sandbox_escalation", p.SandboxEscalation}});
}

std::string ExecutionBashIdleTimeoutResp(std::string_view, std::string_view, std::string_view output,
                                         int64_t backgroundPID, std::string_view persistedFilePath) {
  return renderCommandText(kBashFile, "idle_timeout",
                           idleTimeoutData(output, backgroundPID, persistedFilePath));
}

std::string BashIdleTimeoutResp(std::string_view taskID, std::string_view osName, std::string_view output,
                                int64_t backgroundPID, std::string_view persistedFilePath) {
  cmdMap data = idleTimeoutData(output, backgroundPID, persistedFilePath);
  data["task_id"] = taskID;
  data["is_windows"] = common::IsWindows(osName);
  data["is_mac"] = common::IsMac(osName);
  return renderCommandText(kBashFile, "native_idle_timeout", std::move(data));
}

std::string BashEmptyCommandResp() { return renderCommandText(kBashFile, "empty_command"); }
std::string BashParseArgsFailedResp(std::string_view error) {
  return renderCommandText(kBashFile, "parse_args_failed", cmdMap{{"error", error}});
}
std::string BashParseFailedDeniedResp(std::string_view command, std::string_view error) {
  return renderCommandText(kBashFile, "parse_failed_denied", cmdMap{{"command", command}, {"error", error}});
}
std::string BashParseFailedDeniedErr() { return renderCommandText(kBashFile, "parse_failed_denied_err"); }
std::string BashAuthUserGrantedNoResultResp() {
  return renderCommandText(kBashFile, "auth_user_granted_no_result");
}
std::string BashAuthUserRejectedResp() { return renderCommandText(kBashFile, "auth_user_rejected"); }

std::string BashPermissionDeniedResp(const std::vector<toolpack::bash::checker::ImpactedCmd>& denied) {
  std::vector<ExecAuthDeniedCommand> list;
  list.reserve(denied.size());
  for (const auto& d : denied) list.push_back({d.Command, d.Position, d.Reason});
  return ExecAuthPermissionDeniedResp(list);
}
std::string ExecAuthPermissionDeniedResp(const std::vector<ExecAuthDeniedCommand>& denied) {
  return renderCommandText(kExecAuthFile, "permission_denied", cmdMap{{"denied", deniedList(denied)}});
}
std::string BashPermissionDeniedErr() { return renderCommandText(kExecAuthFile, "permission_denied_err"); }
std::string ExecAuthPermissionDeniedErr() {
  return renderCommandText(kExecAuthFile, "permission_denied_err");
}
std::string BashAuthUserSkippedResp() { return renderCommandText(kExecAuthFile, "auth_user_skipped"); }
std::string BashAuthUserRepeatResp(bool granted) {
  return renderCommandText(kExecAuthFile, "auth_repeat", cmdMap{{"granted", granted}});
}
std::string ExecAuthUserRejectedResp() { return renderCommandText(kExecAuthFile, "user_rejected"); }
std::string ExecAuthMismatchResp() { return renderCommandText(kExecAuthFile, "auth_mismatch"); }
std::string ExecAuthJustificationWithoutEscalationResp() {
  return renderCommandText(kExecAuthFile, "justification_without_escalation");
}
std::string ExecAuthEscalationWithoutJustificationResp() {
  return renderCommandText(kExecAuthFile, "escalation_without_justification");
}
std::string ExecAuthInvalidSandboxPermissionsResp() {
  return renderCommandText(kExecAuthFile, "invalid_sandbox_permissions");
}
std::string ExecErrMessage() { return renderCommandText("tools/exec.tmpl", "exec_err"); }

std::string AwaitToolDesc(int64_t maxTimeout) {
  return renderCommandText(kAwaitFile, "description", cmdMap{{"max_timeout", maxTimeout}});
}
std::string AwaitTaskIDArgDesc() { return renderCommandText(kAwaitFile, "task_id_arg"); }
std::string AwaitTimeoutArgDesc(int64_t maxTimeout) {
  return renderCommandText(kAwaitFile, "timeout_arg", cmdMap{{"max_timeout", maxTimeout}});
}
std::string AwaitBriefArgDesc() { return renderCommandText(kAwaitFile, "brief_arg"); }
std::string AwaitMaxTokensArgDesc() { return renderCommandText(kAwaitFile, "max_tokens_arg"); }
std::string AwaitTerminateArgDesc() { return renderCommandText(kAwaitFile, "terminate_arg"); }

std::string AwaitCompletedResp(std::string_view output, bool sandboxEscalation) {
  return renderCommandText(
      kAwaitFile, "completed",
      cmdMap{{"output", output}, {"terminated", false}, {"sandbox_escalation", sandboxEscalation}});
}
std::string AwaitTerminatedResp(std::string_view output, bool, std::string_view) {
  return renderCommandText(kAwaitFile, "completed", cmdMap{{"output", output}, {"terminated", true}});
}
std::string AwaitTimeoutResp(const AwaitTimeoutRespParams& p) { return AwaitTimeoutRespWithThreshold(p, 5); }
std::string AwaitTimeoutRespWithThreshold(const AwaitTimeoutRespParams& p, int64_t threshold) {
  return renderCommandText(kAwaitFile, "timeout",
                           cmdMap{{"task_id", p.TaskID},
                                  {"timeout", p.Timeout},
                                  {"output", p.Output},
                                  {"await_count", p.AwaitCount},
                                  {"timeout_reminder_threshold", threshold}});
}
std::string AwaitOutputLimitResp(std::string_view output, bool, std::string_view) {
  return renderCommandText(kAwaitFile, "output_limit", cmdMap{{"output", output}});
}
std::string AwaitNotFoundResp(int64_t taskID) {
  return renderCommandText(kAwaitFile, "not_found", cmdMap{{"task_id", taskID}});
}
std::string AwaitCancelledResp(std::string_view output) {
  return renderCommandText(kAwaitFile, "cancelled", cmdMap{{"output", output}});
}
std::string AwaitInvalidParamsResp(std::string_view error) {
  return renderCommandText(kAwaitFile, "invalid_params", cmdMap{{"error", error}});
}
std::string AwaitExecErrorResp(std::string_view error) {
  return renderCommandText(kAwaitFile, "exec_error", cmdMap{{"error", error}});
}

std::string ExecuteJupyterToolDesc(std::string_view clientType) {
  return renderJupyter("description", clientType);
}
std::string ExecuteJupyterCodeArgDesc(std::string_view clientType) {
  return renderJupyter("code_arg", clientType);
}
std::string ExecuteJupyterBriefArgDesc(std::string_view clientType) {
  return renderJupyter("brief_arg", clientType);
}
std::string ExecuteJupyterErrorEmptyCodeResp(std::string_view clientType) {
  return renderJupyter("error_empty_code", clientType);
}
std::string ExecuteJupyterEmptyCodeUserResp(std::string_view clientType) {
  return renderJupyter("error_empty_code_user", clientType);
}
std::string ExecuteJupyterParseArgsFailedUserResp(std::string_view clientType) {
  return renderJupyter("parse_args_failed_user", clientType);
}
std::string ExecuteJupyterParseArgsFailedResp(std::string_view clientType, std::string_view error) {
  return renderJupyter("parse_args_failed", clientType, {{"error", error}});
}
std::string ExecuteJupyterErrorKernelResp(std::string_view clientType, std::string_view error) {
  return renderJupyter("error_kernel", clientType, {{"error", error}});
}
std::string ExecuteJupyterSuccessNoOutputResp(std::string_view clientType) {
  return renderJupyter("success_no_output", clientType);
}
std::string ExecuteJupyterSuccessReminder(std::string_view clientType, int64_t originalLength,
                                          int64_t keptLength) {
  return renderJupyter("success_reminder", clientType,
                       {{"truncated", keptLength < originalLength},
                        {"original_length", originalLength},
                        {"kept_length", keptLength}});
}
std::string ExecuteJupyterSuccessPersistedReminder(std::string_view clientType, int64_t charCount,
                                                   int64_t lineCount, int64_t previewLength,
                                                   std::string_view outputFile) {
  return renderJupyter("success_persisted", clientType,
                       {{"char_count", charCount},
                        {"line_count", lineCount},
                        {"preview_length", previewLength},
                        {"output_file", outputFile}});
}
std::string ExecuteJupyterKernelFailedUserResp(std::string_view clientType) {
  return renderJupyter("kernel_failed_user", clientType);
}
std::string ExecuteJupyterSessionStateReminder(std::string_view sessionState) {
  return renderCommandText(kJupyterFile, "session_state_reminder", cmdMap{{"session_state", sessionState}});
}

}  // namespace adk::extagent::prompt
