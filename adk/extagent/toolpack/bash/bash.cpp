#include "adk/extagent/toolpack/bash/bash.h"

#include "adk/extagent/prompt/command_texts.h"
#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::bash {

namespace logs = rer_over::pkg::logs;

Interpretation Interpret(std::string_view name, int64_t exitCode) {
  if (exitCode == 0) return {};
  if (exitCode == 1) {
    if (name == "grep" || name == "rg") return {false, "No matches found"};
    if (name == "diff") return {false, "Files differ"};
    if (name == "find") return {false, "Some directories were inaccessible"};
    if (name == "test" || name == "[") return {false, "Condition is false"};
  }
  return {true, base::Sprintf("退出码 %d", exitCode)};
}

Interpretation ComputeRender(std::string_view lastCommandName, const common::SandboxBashResult& r) {
  if (!r.Err.empty()) return {true, r.Err};
  return Interpret(lastCommandName, r.ExitCode);
}

std::string LastCommandName(const std::vector<em::AtomicCommand>& cmds) {
  return cmds.empty() ? std::string() : cmds.back().Name;
}

bool HasInplaceFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--in-place") return true;
    if (a.starts_with("-") && !a.starts_with("--") && a.find('i') != std::string::npos) return true;
  }
  return false;
}

bool IsDeleteCommand(const em::AtomicCommand& cmd) {
  return cmd.Name == "rm" || cmd.Name == "rmdir" || cmd.Name == "unlink" || cmd.Name == "shred";
}

bool DetectCd(const std::vector<em::AtomicCommand>& cmds) {
  for (const auto& c : cmds)
    if (c.Name == "cd") return true;
  return false;
}

bool HasDelete(const std::vector<em::AtomicCommand>& cmds) {
  for (const auto& c : cmds)
    if (IsDeleteCommand(c)) return true;
  return false;
}

bool HasSedInplace(const std::vector<em::AtomicCommand>& cmds) {
  for (const auto& c : cmds)
    if (c.Name == "sed" && HasInplaceFlag(c.Args)) return true;
  return false;
}

std::string RenderBashResult(const BashRenderInput& in) {
  const auto& r = in.Result;
  if (r.BackgroundPID > 0) {
    return prompt::BashIdleTimeoutResp("", in.OsType, r.Output, r.BackgroundPID, r.PersistedFilePath);
  }
  if (in.InterpIsError || !r.Err.empty()) {
    return prompt::BashErrorResp({.Output = r.Output,
                                  .Error = r.Err,
                                  .HasExitCode = r.ExitCode != 0,
                                  .ExitCode = r.ExitCode,
                                  .CwdReset = in.CwdReset,
                                  .Workspace = in.Workspace,
                                  .PersistedFilePath = r.PersistedFilePath,
                                  .PersistedFileSize = r.PersistedFileSize,
                                  .DeleteFailedHint = in.DeleteFailedHint});
  }
  return prompt::BashSuccessResp({.Output = r.Output,
                                  .InterpMessage = in.InterpMessage,
                                  .ExitCode = r.ExitCode,
                                  .CwdReset = in.CwdReset,
                                  .Workspace = in.Workspace,
                                  .PersistedFilePath = r.PersistedFilePath,
                                  .PersistedFileSize = r.PersistedFileSize,
                                  .SedInplaceHint = in.SedInplaceHint});
}

std::string RenderHistory(const base::Context& ctx, em::ASTChecker* checker, const Args& args,
                          const BashExecEndPayload& payload, std::string_view osType, std::string_view workDir,
                          std::string_view parseFailedLog) {
  common::SandboxBashResult r{.ExitCode = payload.ExitCode,
                                           .Output = payload.Output,
                                           .Cwd = payload.Cwd,
                                           .PersistedFileLines = payload.PersistedFileLines,
                                           .PersistedFilePath = payload.PersistedFilePath,
                                           .PersistedFileSize = payload.PersistedFileSize,
                                           .BackgroundPID = payload.BackgroundPID};
  std::vector<em::AtomicCommand> cmds;
  if (checker) {
    auto checked = checker->Check(ctx, args.Command,
                                  {.RunInBackground = args.RunInBackground,
                                   .OsType = std::string(osType),
                                   .WorkSpaceDir = std::string(workDir)});
    if (checked) {
      cmds = std::move(checked->Commands);
    } else {
      logs::WithContext(ctx)->Warnf(parseFailedLog, checked.error());
    }
  }
  const Interpretation interp = ComputeRender(LastCommandName(cmds), r);
  return RenderBashResult({.Result = r,
                           .CwdReset = DetectCd(cmds),
                           .Workspace = std::string(workDir),
                           .DeleteFailedHint = HasDelete(cmds),
                           .SedInplaceHint = HasSedInplace(cmds),
                           .InterpMessage = interp.Message,
                           .InterpIsError = interp.IsError,
                           .OsType = std::string(osType)});
}

}  // namespace adk::extagent::toolpack::bash
