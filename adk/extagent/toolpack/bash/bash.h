// The command policy and the rendering of shell results: ASTChecker judges a whole script before it
// runs (extract its simple commands, run a checker over all of them); RenderBashResult and
// RenderHistory give the text the model reads for a finished command, also when a stored exchange
// is rebuilt. The `bash` tool itself lives in toolpack/shell; the parser, the checkers and the
// exit-code semantics in the sub-packages.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/bash/checker/checker.h"
#include "adk/extagent/toolpack/bash/parser/parser.h"
#include "adk/extagent/toolpack/bash/python_reader.h"
#include "adk/sandbox/shell/bash_result.h"
#include "base/context.h"
#include "base/json_record.h"

namespace adk::extagent::toolpack::bash {

constexpr std::string_view JSONRecordPackage(const void*) { return "bash"; }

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

// CheckResult is the policy's verdict on a whole script: its simple commands in order, the ones
// refused and the ones that need the user's approval (including what the commands run besides,
// which the simple-command list leaves out: the commands of substitutions and subscripts, those
// that wrappers run, and those of scripts handed to a shell; see ListRuns).
struct CheckResult {
  std::vector<parser::AtomicCommand> Commands;
  std::vector<checker::ImpactedCmd> Denied;
  std::vector<checker::ImpactedCmd> Asked;
  bool Blocked() const { return !Denied.empty() || !Asked.empty(); }
};

// kMaxScriptBytes bounds the script the policy reads: a longer one is asked about whole, unread.
inline constexpr size_t kMaxScriptBytes = 256 * 1024;

// ASTChecker judges scripts with one checker (normally the default chain). With a shared state,
// asked commands are cleared under a turn grant or full access; denied ones never are. A script
// past kMaxScriptBytes is asked about as a whole. The verdicts of the last few scripts are kept,
// so that a call checked twice (whether it may run beside others, then the call itself) is read
// once.
class ASTChecker {
 public:
  ASTChecker(checker::CheckerPtr c, common::SharedState* state, PythonReaderPtr python = nullptr)
      : checker_(std::move(c)), state_(state), python_(std::move(python)) {}
  // Check fails only when the script does not parse; the caller then refuses the whole script.
  // The options' TotalCommands is replaced by the number of commands.
  base::Result<CheckResult> Check(const base::Context& ctx, std::string_view script, checker::Options opts) const;

 private:
  struct judged {
    std::string Script;
    checker::Options Opts;
    std::shared_ptr<const base::Result<CheckResult>> Result;
  };
  base::Result<CheckResult> judge(const base::Context& ctx, std::string_view script, checker::Options opts) const;

  checker::CheckerPtr checker_;
  common::SharedState* state_;
  PythonReaderPtr python_;  // reads inline Python programs first; may be null
  mutable std::mutex mu_;
  mutable std::vector<judged> recent_;  // newest last, at most kRecent
  static constexpr size_t kRecent = 4;
  static constexpr size_t kRecentWords = 4096;  // a verdict on a script of more words is not kept
};
using ASTCheckerPtr = std::shared_ptr<const ASTChecker>;

// New builds a policy checker; state and python may be null (see ListRuns).
ASTCheckerPtr New(checker::CheckerPtr c, common::SharedState* state = nullptr, PythonReaderPtr python = nullptr);

// DetectCd: some command is named exactly cd.
bool DetectCd(const std::vector<parser::AtomicCommand>& cmds);

// BashRenderInput is a finished command and what the text about it depends on.
struct BashRenderInput {
  adk::sandbox::shell::SandboxBashResult Result;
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
std::string RenderHistory(const base::Context& ctx, const ASTChecker* checker, const Args& args,
                          const BashExecEndPayload& payload, std::string_view osType, std::string_view workDir,
                          std::string_view parseFailedLog = "desktop Bash history parse failed: %v");

}  // namespace adk::extagent::toolpack::bash
