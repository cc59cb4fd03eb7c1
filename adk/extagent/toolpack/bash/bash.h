// What the history rebuild needs of the `bash` tool, in its least form: the tool's stored
// arguments and end payload, the meaning of an exit code (Interpret, ComputeRender), small
// classifiers over the commands a checker extracted, and the text the model reads for a finished
// command (RenderBashResult, RenderHistory), built on the command texts of the prompt package.
// The tool itself, its parser and its checkers are not here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/extensionmanager/services.h"
#include "adk/extagent/common/exec_context.h"
#include "base/context.h"
#include "base/json_record.h"

namespace adk::extagent::toolpack::bash {

constexpr std::string_view JSONRecordPackage(const void*) { return "bash"; }

namespace em = extensionmanager;

// Args are the `bash` tool's arguments as the model sends them and the history stores them.
struct Args {
  std::string Command;
  std::string Brief;
  bool RunInBackground = false;

  static constexpr std::string_view kRecordName = "Args";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("command", s.Command);
    v("brief", s.Brief);
    v("run_in_background", s.RunInBackground, base::record::OmitEmpty);
  }
};

// BashExecEndPayload is the full content of a "c_bash" component's end.
struct BashExecEndPayload {
  std::string ToolResponse;
  std::string Err;
  std::string Output;
  std::string Cwd;
  int64_t ExitCode = 0;
  int64_t DurationMs = 0;
  int64_t BackgroundPID = 0;
  bool IsBackground = false;
  std::string PersistedFilePath;
  int64_t PersistedFileLines = 0;
  int64_t PersistedFileSize = 0;

  static constexpr std::string_view kRecordName = "BashExecEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::OmitEmpty;
    v("tool_response", s.ToolResponse, OmitEmpty);
    v("err", s.Err, OmitEmpty);
    v("output", s.Output, OmitEmpty);
    v("cwd", s.Cwd, OmitEmpty);
    v("exit_code", s.ExitCode);
    v("duration_ms", s.DurationMs, OmitEmpty);
    v("background_pid", s.BackgroundPID, OmitEmpty);
    v("is_background", s.IsBackground, OmitEmpty);
    v("persisted_file_path", s.PersistedFilePath, OmitEmpty);
    v("persisted_file_lines", s.PersistedFileLines, OmitEmpty);
    v("persisted_file_size", s.PersistedFileSize, OmitEmpty);
  }
};

// Interpretation is what an exit code means: a failure or not, and the text shown instead of the
// bare exit code (may be empty).
struct Interpretation {
  bool IsError = false;
  std::string Message;
  friend bool operator==(const Interpretation&, const Interpretation&) = default;
};

// Interpret reads an exit code by the command's exact name: 0 is success; 1 is no failure for
// grep/rg ("No matches found"), diff ("Files differ"), find ("Some directories were inaccessible")
// and test/[ ("Condition is false"); every other code is an error "退出码 <code>".
Interpretation Interpret(std::string_view name, int64_t exitCode);
// ComputeRender: a result carrying an error text is an error with that text; otherwise Interpret.
Interpretation ComputeRender(std::string_view lastCommandName, const common::SandboxBashResult& r);

// LastCommandName is the name of the last command, "" when there is none.
std::string LastCommandName(const std::vector<em::AtomicCommand>& cmds);
// HasInplaceFlag: an argument is "--in-place", or a short-option group holding "i" ("-i.bak").
bool HasInplaceFlag(const std::vector<std::string>& args);
// IsDeleteCommand: rm, rmdir, unlink or shred.
bool IsDeleteCommand(const em::AtomicCommand& cmd);
bool DetectCd(const std::vector<em::AtomicCommand>& cmds);
bool HasDelete(const std::vector<em::AtomicCommand>& cmds);
bool HasSedInplace(const std::vector<em::AtomicCommand>& cmds);

// BashRenderInput is a finished command and what the text about it depends on.
struct BashRenderInput {
  common::SandboxBashResult Result;
  bool CwdReset = false;
  std::string Workspace;
  bool DeleteFailedHint = false;
  bool SedInplaceHint = false;
  std::string InterpMessage;
  bool InterpIsError = false;
  std::string OsType;
};

// RenderBashResult: the background text when the command moved to the background, the error text
// for a failure, else the success text.
std::string RenderBashResult(const BashRenderInput& in);

// RenderHistory is the text of a stored command exchange, checked again with checker (may be
// null) for the command-based hints; a script that no longer parses gets none.
std::string RenderHistory(const base::Context& ctx, em::ASTChecker* checker, const Args& args,
                          const BashExecEndPayload& payload, std::string_view osType, std::string_view workDir,
                          std::string_view parseFailedLog = "desktop Bash history parse failed: %v");

}  // namespace adk::extagent::toolpack::bash
