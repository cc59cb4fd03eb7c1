// The shell family of host operations (family.h says what a family is): commands, commands under
// the session's sandbox profile, and waits on the session's background tasks; their records, and
// the family's executor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"
#include "adk/sandbox/shell/bash_result.h"

namespace adk::extagent::common {

// ---- the records

// SandboxBashResult is the host's answer to a shell command: the shell executor's own record.
using SandboxBashResult = adk::sandbox::shell::SandboxBashResult;

struct BashExecParams {
  std::string Command;
  std::string Brief;
  bool RunInBackground = false;

  static constexpr std::string_view kRecordName = "BashExecParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.Command);
    v("brief", s.Brief, OmitEmpty);
    v("run_in_background", s.RunInBackground, OmitEmpty);
  }
};

struct AwaitExecParams {
  int64_t TaskID = 0;
  int64_t Timeout = 0;  // seconds
  int64_t MaxTokens = 0;
  bool Terminate = false;
};

using AwaitStatus = std::string;

struct AwaitResult : BaseResult {
  AwaitStatus Status;
  std::string Output;
  int64_t TaskID = 0;

  static constexpr std::string_view kRecordName = "AwaitResult";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("status", s.Status);
    v("output", s.Output);
    v("task_id", s.TaskID);
  }
};

// ---- the operations

struct BashExecOp : HostOperation<BashExecParams, SandboxBashResult, ShellExecutor> {
  static constexpr std::string_view Kind = "bash_exec";
};
struct BashExecSandboxOp : HostOperation<BashExecParams, SandboxBashResult, ShellExecutor> {
  static constexpr std::string_view Kind = "bash_exec_sandbox";
};
struct AwaitProcessOp : HostOperation<AwaitExecParams, AwaitResult, ShellExecutor> {
  static constexpr std::string_view Kind = "await_process";
};

// QUILLO_SHELL_OPERATIONS(X) names every operation of the family, X(Op) for each.
#define QUILLO_SHELL_OPERATIONS(X) X(BashExecOp) X(BashExecSandboxOp) X(AwaitProcessOp)
using ShellOperations = QUILLO_OPERATION_LIST(QUILLO_SHELL_OPERATIONS);

class ShellExecutor : public Executor<ShellOperations> {};

}  // namespace adk::extagent::common
