// Texts of the command tools: `bash` (tools/bash.tmpl), its authorisation texts
// (tools/exec_auth.tmpl, tools/exec.tmpl), the background-task companion `await` (tools/await.tmpl)
// and the persistent Python cell `python_cell_exec` (tools/execute_jupyter.tmpl). Each renderer
// parses its file and renders one block; a failure gives "".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/toolpack/bash/checker/checker.h"

namespace adk::extagent::prompt {

// ---- bash

std::string ExecutionBashToolDesc(int64_t maxTimeout, bool groupChat);
std::string BashCommandArgDesc();
std::string BashBriefArgDesc();
std::string BashRunInBackgroundArgDesc();
std::string BashSandboxPermissionsArgDesc();
std::string BashJustificationArgDesc();

struct BashSuccessParams {
  std::string Output;
  std::string InterpMessage;
  int64_t ExitCode = 0;
  bool CwdReset = false;
  std::string Workspace;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
  bool SedInplaceHint = false;
};
std::string BashSuccessResp(const BashSuccessParams& p);

struct BashErrorParams {
  std::string Output;
  std::string Error;
  bool HasExitCode = false;
  int64_t ExitCode = 0;
  bool CwdReset = false;
  std::string Workspace;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
  bool DeleteFailedHint = false;
  bool MkdirParentsFailed = false;
  bool SleepLimitExceeded = false;
  bool SandboxEscalation = false;
};
std::string BashErrorResp(const BashErrorParams& p);

// The idle-timeout texts: the command moved to the background. ExecutionBashIdleTimeoutResp ignores
// the task id and OS name; BashIdleTimeoutResp gives platform advice from the OS name.
std::string ExecutionBashIdleTimeoutResp(std::string_view taskID, std::string_view osName,
                                         std::string_view output, int64_t backgroundPID,
                                         std::string_view persistedFilePath);
std::string BashIdleTimeoutResp(std::string_view taskID, std::string_view osName, std::string_view output,
                                int64_t backgroundPID, std::string_view persistedFilePath);

std::string BashEmptyCommandResp();
std::string BashParseArgsFailedResp(std::string_view error);
std::string BashParseFailedDeniedResp(std::string_view command, std::string_view error);
std::string BashParseFailedDeniedErr();
std::string BashAuthUserGrantedNoResultResp();
std::string BashAuthUserRejectedResp();

// ---- authorisation

// ExecAuthDeniedCommand is one command the checker refused: the command, where it stands in the
// command line and why.
struct ExecAuthDeniedCommand {
  std::string Command;
  std::string Position;
  std::string Reason;
};

std::string BashPermissionDeniedResp(const std::vector<toolpack::bash::checker::ImpactedCmd>& denied);
std::string ExecAuthPermissionDeniedResp(const std::vector<ExecAuthDeniedCommand>& denied);
std::string BashPermissionDeniedErr();
std::string ExecAuthPermissionDeniedErr();
std::string BashAuthUserSkippedResp();
std::string BashAuthUserRepeatResp(bool granted);
std::string ExecAuthUserRejectedResp();
std::string ExecAuthMismatchResp();
std::string ExecAuthJustificationWithoutEscalationResp();
std::string ExecAuthEscalationWithoutJustificationResp();
std::string ExecAuthInvalidSandboxPermissionsResp();
std::string ExecErrMessage();

// ---- await

struct AwaitTimeoutRespParams {
  int64_t TaskID = 0;
  int64_t Timeout = 0;  // seconds waited
  std::string Output;
  int64_t AwaitCount = 0;  // waits of this task that timed out so far
};

std::string AwaitToolDesc(int64_t maxTimeout);
std::string AwaitTaskIDArgDesc();
std::string AwaitTimeoutArgDesc(int64_t maxTimeout);
std::string AwaitBriefArgDesc();
std::string AwaitMaxTokensArgDesc();
std::string AwaitTerminateArgDesc();
std::string AwaitCompletedResp(std::string_view output, bool sandboxEscalation);
// AwaitTerminatedResp never carries the escalation reminder: the process was ended on purpose.
std::string AwaitTerminatedResp(std::string_view output, bool sandboxEscalation,
                                std::string_view unused = {});
std::string AwaitTimeoutResp(const AwaitTimeoutRespParams& p);
// AwaitTimeoutRespWithThreshold adds the repeated-timeout reminder from threshold timeouts on (5
// when threshold is 0).
std::string AwaitTimeoutRespWithThreshold(const AwaitTimeoutRespParams& p, int64_t threshold);
std::string AwaitOutputLimitResp(std::string_view output, bool sandboxEscalation,
                                 std::string_view unused = {});
std::string AwaitNotFoundResp(int64_t taskID);
std::string AwaitCancelledResp(std::string_view output);
std::string AwaitInvalidParamsResp(std::string_view error);
std::string AwaitExecErrorResp(std::string_view error);

// ---- python_cell_exec: each takes the client type first (no block reads it yet)

std::string ExecuteJupyterToolDesc(std::string_view clientType);
std::string ExecuteJupyterCodeArgDesc(std::string_view clientType);
std::string ExecuteJupyterBriefArgDesc(std::string_view clientType);
std::string ExecuteJupyterErrorEmptyCodeResp(std::string_view clientType);
std::string ExecuteJupyterEmptyCodeUserResp(std::string_view clientType);
std::string ExecuteJupyterParseArgsFailedUserResp(std::string_view clientType);
std::string ExecuteJupyterParseArgsFailedResp(std::string_view clientType, std::string_view error);
std::string ExecuteJupyterErrorKernelResp(std::string_view clientType, std::string_view error);
std::string ExecuteJupyterSuccessNoOutputResp(std::string_view clientType);
// ExecuteJupyterSuccessReminder is "" unless the output was cut (kept < original).
std::string ExecuteJupyterSuccessReminder(std::string_view clientType, int64_t originalLength,
                                          int64_t keptLength);
std::string ExecuteJupyterSuccessPersistedReminder(std::string_view clientType, int64_t charCount,
                                                   int64_t lineCount, int64_t previewLength,
                                                   std::string_view outputFile);
std::string ExecuteJupyterKernelFailedUserResp(std::string_view clientType);
std::string ExecuteJupyterSessionStateReminder(std::string_view sessionState);

}  // namespace adk::extagent::prompt
