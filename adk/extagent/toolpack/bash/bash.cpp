#include "adk/extagent/toolpack/bash/bash.h"

#include <algorithm>

#include "adk/extagent/common/permission.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/toolpack/bash/runs.h"
#include "adk/extagent/toolpack/bash/semantics/semantics.h"
#include "base/fmt.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::bash {

namespace logs = rer_over::pkg::logs;

namespace {

bool sameOptions(const checker::Options& a, const checker::Options& b) {
  return a.Role == b.Role && a.RunInBackground == b.RunInBackground && a.OsType == b.OsType &&
         a.WorkSpaceDir == b.WorkSpaceDir;
}

// dedupe drops the entries that repeat one before them (a command listed twice, as written and
// as an alias's text puts it in the line).
void dedupe(std::vector<checker::ImpactedCmd>& list) {
  std::vector<checker::ImpactedCmd> out;
  for (auto& e : list) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const checker::ImpactedCmd& o) {
      return o.Command == e.Command && o.Position == e.Position && o.Reason == e.Reason && o.Verdict == e.Verdict;
    });
    if (!seen) out.push_back(std::move(e));
  }
  list = std::move(out);
}

}  // namespace

base::Result<CheckResult> ASTChecker::Check(const base::Context& ctx, std::string_view script,
                                            checker::Options opts) const {
  std::shared_ptr<const base::Result<CheckResult>> kept;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : recent_) {
      if (r.Script == script && sameOptions(r.Opts, opts)) {
        kept = r.Result;
        break;
      }
    }
  }
  base::Result<CheckResult> got;
  if (kept) {
    logs::WithContext(ctx)->Debug("executor: script judged before, verdict reused");
    got = *kept;
  } else {
    got = judge(ctx, script, opts);
    // A verdict on a script of very many words is not kept: copying it costs about what reading it
    // again does, and it would hold that much memory for the run.
    size_t words = 0;
    if (got)
      for (const auto& c : got->Commands) words += 1 + c.Args.size();
    if (words <= kRecentWords) {
      auto shared = std::make_shared<const base::Result<CheckResult>>(got);
      std::lock_guard lock(mu_);
      if (recent_.size() >= kRecent) recent_.erase(recent_.begin());
      recent_.push_back({std::string(script), opts, std::move(shared)});
    }
  }
  if (!got) return got;
  auto log = logs::WithContext(ctx);
  CheckResult out = std::move(*got);
  if (state_ && !out.Asked.empty()) {
    if (common::HasTurnGrant(state_)) {
      log->Debug("executor: turn grant active, auto-allowing asked command(s)");
      out.Asked.clear();
    } else if (state_->EffectivePermissionMode == common::PermissionModeFullAccess) {
      log->WithFields({"permission_mode", state_->EffectivePermissionMode})
          ->Debug("executor: policy auto-allow, clearing asked command(s)");
      out.Asked.clear();
    }
  }
  return out;
}

base::Result<CheckResult> ASTChecker::judge(const base::Context& ctx, std::string_view script,
                                            checker::Options opts) const {
  auto log = logs::WithContext(ctx);
  if (script.size() > kMaxScriptBytes) {
    // Too long to read in full: what it runs is not known.
    CheckResult out;
    out.Asked.push_back({.Command = "",
                         .Position = "1:1",
                         .Verdict = checker::VerdictAsk,
                         .Reason = base::Sprintf("命令长度 %d 字节超过上限 %d 字节，无法完整检查实际执行的命令，需要用户确认（位置 1:1）",
                                                 int64_t(script.size()), int64_t(kMaxScriptBytes)),
                         .Checker = checker_ ? checker_->Name() : ""});
    log->Infof("executor: ask cmd=%q pos=%s checker=%s reason=%s", "", "1:1", out.Asked[0].Checker, out.Asked[0].Reason);
    return out;
  }
  auto extracted = ListRuns(ctx, script, python_.get());
  if (!extracted) {
    log->Warnf("executor: AST parse failed: %v", extracted.error());
    return std::unexpected(extracted.error());
  }
  const int64_t n = int64_t(extracted->Commands.size());
  log->Debugf("executor: parsed %d command(s) from script", n);
  opts.TotalCommands = n;
  CheckResult out;
  if (checker_) {
    auto impacted = checker::CheckAll(*checker_, extracted->Commands, opts);
    // What the commands run besides (the commands of substitutions, subscripts and assignment
    // values, of wrappers and of scripts handed to a shell) is judged like the rest.
    auto nested = checker::CheckAll(*checker_, extracted->Others, opts);
    out.Denied = std::move(impacted.Denied);
    out.Asked = std::move(impacted.Asked);
    for (auto& d : nested.Denied) out.Denied.push_back(std::move(d));
    for (auto& a : nested.Asked) out.Asked.push_back(std::move(a));
    dedupe(out.Denied);
    dedupe(out.Asked);
  }
  for (const auto& d : out.Denied)
    log->Warnf("executor: deny cmd=%q pos=%s checker=%s reason=%s", d.Command, d.Position, d.Checker, d.Reason);
  for (const auto& a : out.Asked)
    log->Infof("executor: ask cmd=%q pos=%s checker=%s reason=%s", a.Command, a.Position, a.Checker, a.Reason);
  if (out.Denied.empty() && out.Asked.empty()) log->Debugf("executor: all %d command(s) passed permission check", n);
  out.Commands = std::move(extracted->Commands);
  return out;
}

ASTCheckerPtr New(checker::CheckerPtr c, common::SharedState* state, PythonReaderPtr python) {
  return std::make_shared<const ASTChecker>(std::move(c), state, std::move(python));
}

bool DetectCd(const std::vector<parser::AtomicCommand>& cmds) {
  for (const auto& c : cmds)
    if (c.Name == "cd") return true;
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

std::string RenderHistory(const base::Context& ctx, const ASTChecker* checker, const Args& args,
                          const BashExecEndPayload& payload, std::string_view osType, std::string_view workDir,
                          std::string_view parseFailedLog) {
  adk::sandbox::shell::SandboxBashResult r{.ExitCode = payload.ExitCode,
                              .Output = payload.Output,
                              .Cwd = payload.Cwd,
                              .PersistedFileLines = payload.PersistedFileLines,
                              .PersistedFilePath = payload.PersistedFilePath,
                              .PersistedFileSize = payload.PersistedFileSize,
                              .BackgroundPID = payload.BackgroundPID};
  std::vector<parser::AtomicCommand> cmds;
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
  const auto interp = semantics::ComputeRender(semantics::LastCommandName(cmds), r);
  return RenderBashResult({.Result = r,
                           .CwdReset = DetectCd(cmds),
                           .Workspace = std::string(workDir),
                           .DeleteFailedHint = semantics::HasDelete(cmds),
                           .SedInplaceHint = semantics::HasSedInplace(cmds),
                           .InterpMessage = interp.Message,
                           .InterpIsError = interp.IsError,
                           .OsType = std::string(osType)});
}

}  // namespace adk::extagent::toolpack::bash
