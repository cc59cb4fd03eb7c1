#include "adk/extagent/toolpack/shell/shell.h"

#include "adk/extagent/common/permission.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/toolpack/bash/semantics/semantics.h"
#include "adk/extagent/toolpack/shell/repositories.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::shell {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace v3 = rer_over::ollmagent::agui::v3;
namespace semantics = bash::semantics;
using bash::parser::AtomicCommand;

agents::ToolOutput textOut(std::string s, base::Error err = {}) {
  return {llm::MakeContent<llm::TextContent>(std::move(s)), std::move(err)};
}

template <class T>
v3::Value jsonValue(const T& rec) {
  return v3::RawJSON{base::record::Marshal(rec).value()};
}

std::string parentOf(const common::SharedState* s) { return s ? s->CurrentParentID : std::string(); }

// goList writes a list of texts as Go's %v does: "[a b]".
std::string goList(const std::vector<std::string>& items) { return "[" + base::Join(items, " ") + "]"; }

std::string describeCommands(const std::vector<AtomicCommand>& cmds) {
  std::vector<std::string> parts;
  for (const auto& c : cmds)
    parts.push_back(base::Sprintf("%s %v %v at %s", c.Name, goList(c.Args), goList(c.Redirects),
                                  bash::checker::PositionString(c)));
  return base::Join(parts, "; ");
}

// deletePaths: the non-option arguments of the rm, rmdir and unlink commands, in script order.
std::vector<std::string> deletePaths(const std::vector<AtomicCommand>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    if (c.Name != "rm" && c.Name != "rmdir" && c.Name != "unlink") continue;
    for (const auto& a : c.Args)
      if (!a.starts_with("-")) out.push_back(a);
  }
  return out;
}

// folderArgs: the folders a script's commands change into (cd, pushd) or name to git (-C,
// --git-dir, --work-tree: a git folder names the folder above it), as written (not expanded), in
// script order.
std::vector<std::string> folderArgs(const std::vector<AtomicCommand>& cmds) {
  std::vector<std::string> out;
  for (const auto& c : cmds) {
    const std::string name = base::fs::Base(c.Name);
    for (size_t i = 0; i < c.Args.size(); ++i) {
      if (i < c.ArgDynamic.size() && c.ArgDynamic[i]) continue;
      const std::string& a = c.Args[i];
      if ((name == "cd" || name == "pushd") && !a.starts_with("-")) {
        out.push_back(a);
        break;
      }
      if (name != "git") continue;
      if ((a == "-C" || a == "--git-dir" || a == "--work-tree") && i + 1 < c.Args.size()) {
        out.push_back(a == "--git-dir" ? base::fs::Dir(c.Args[i + 1]) : c.Args[i + 1]);
      } else if (a.starts_with("--git-dir=")) {
        out.push_back(base::fs::Dir(a.substr(10)));
      } else if (a.starts_with("--work-tree=")) {
        out.push_back(a.substr(12));
      }
    }
  }
  return out;
}

int64_t countCd(const std::vector<AtomicCommand>& cmds) {
  int64_t n = 0;
  for (const auto& c : cmds)
    if (c.Name == "cd") ++n;
  return n;
}

int64_t millisSince(const base::Clock& clock, base::Time start) {
  return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start).count());
}

}  // namespace

std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m) {
  return cards::IdentifierOf(std::move(m));
}

ParsedBashArguments ParseBashArguments(const agents::ToolArguments& args) {
  ParsedBashArguments out;
  auto fail = [&](std::string text) {
    logs::Warnf("BashTool: parse arguments failed: %s", text);
    out.Failure = std::move(text);
    return out;
  };
  auto raw = args.MarshalJSON();
  if (!raw) return fail(prompt::BashParseArgsFailedResp(raw.error().Text()));
  auto decoded = base::record::Decode<BashToolArguments>(*raw);
  if (!decoded) return fail(prompt::BashParseArgsFailedResp(decoded.error().Text()));
  out.Args = std::move(*decoded);
  const auto& a = out.Args;
  if (a.Command.empty()) return fail(prompt::BashEmptyCommandResp());
  if (a.SandboxPermissions == SandboxPermissionsRequireEscalated) {
    if (base::TrimSpace(a.Justification).empty()) return fail(prompt::ExecAuthEscalationWithoutJustificationResp());
  } else if (a.SandboxPermissions.empty() || a.SandboxPermissions == SandboxPermissionsUseDefault) {
    if (!a.Justification.empty()) return fail(prompt::ExecAuthJustificationWithoutEscalationResp());
  } else {
    return fail(prompt::ExecAuthInvalidSandboxPermissionsResp());
  }
  return out;
}

std::string RenderBashResult(const common::SandboxBashResult& r, const RenderFacts& f) {
  if (r.BackgroundPID > 0)
    return prompt::ExecutionBashIdleTimeoutResp("", f.OsType, r.Output, r.BackgroundPID, r.PersistedFilePath);
  if (f.InterpIsError || !r.Err.empty() || f.SandboxDenied) {
    return prompt::BashErrorResp({.Output = r.Output,
                                  .Error = r.Err,
                                  .HasExitCode = r.ExitCode != 0,
                                  .ExitCode = r.ExitCode,
                                  .CwdReset = f.CwdReset,
                                  .Workspace = f.Workspace,
                                  .PersistedFilePath = r.PersistedFilePath,
                                  .PersistedFileSize = r.PersistedFileSize,
                                  .DeleteFailedHint = f.Delete,
                                  .MkdirParentsFailed = f.MkdirParents,
                                  .SleepLimitExceeded = r.SleepLimitExceeded,
                                  .SandboxEscalation = f.SandboxDenied});
  }
  return prompt::BashSuccessResp({.Output = r.Output,
                                  .InterpMessage = f.InterpMessage,
                                  .ExitCode = r.ExitCode,
                                  .CwdReset = f.CwdReset,
                                  .Workspace = f.Workspace,
                                  .PersistedFilePath = r.PersistedFilePath,
                                  .PersistedFileSize = r.PersistedFileSize,
                                  .SedInplaceHint = f.SedInplace});
}

llm::Function BashTool::Signature() const {
  const bool groupChat = State && State->GroupChatEnabled;
  // The shipped texts, for a group chat or not.
  return agents::KeptSignature(groupChat, [groupChat] {
    llm::Function f;
    f.Name = "bash";
    f.Description = prompt::ExecutionBashToolDesc(30, groupChat);
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("command", llm::ObjectProperty{.Type = "string", .Description = prompt::BashCommandArgDesc()});
    props->Set("brief", llm::ObjectProperty{.Type = "string", .Description = prompt::BashBriefArgDesc()});
    props->Set("run_in_background",
               llm::ObjectProperty{.Type = "boolean", .Description = prompt::BashRunInBackgroundArgDesc()});
    props->Set("sandbox_permissions",
               llm::ObjectProperty{.Type = "string",
                                   .Description = prompt::BashSandboxPermissionsArgDesc(),
                                   .Enum = {std::string(SandboxPermissionsUseDefault),
                                            std::string(SandboxPermissionsRequireEscalated)}});
    props->Set("justification", llm::ObjectProperty{.Type = "string", .Description = prompt::BashJustificationArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"command", "brief"};
    return f;
  });
}

bash::checker::Options BashTool::options(const BashToolArguments& args) const {
  return {.RunInBackground = args.RunInBackground, .OsType = State ? State->OsType : "", .WorkSpaceDir = WorkDir};
}

std::pair<bool, std::string> BashTool::ParallelSafe(const base::Context& ctx, const agents::ToolArguments& args) {
  auto parsed = ParseBashArguments(args);
  if (!parsed.Failure.empty()) return {false, "bash arguments invalid"};
  if (parsed.Args.SandboxPermissions == SandboxPermissionsRequireEscalated)
    return {false, "bash requires escalation auth"};
  if (SandboxUnavailable && !SandboxAvailable && !common::HasExecutionApproval(State))
    return {false, "bash sandbox unavailable"};
  // The walk is not kept for the call: the calls of a batch are all asked this before the first of
  // them runs, so the earlier calls of the batch, and a background command of the session, may make
  // a repository before this call runs. Call walks again, as it runs.
  if (runsOnHostUnasked(common::HasExecutionApproval(State)) && !changedRepositories(ctx, parsed.Args, {}).empty())
    return {false, "bash asks about a repository changed within the sandbox's reach"};
  if (Checker) {
    auto got = Checker->Check(ctx, parsed.Args.Command, options(parsed.Args));
    if (!got) return {false, "bash ast parse failed"};
    if (!got->Asked.empty()) return {false, "bash requires auth"};
  }
  return {true, ""};
}

agents::ToolOutput BashTool::Call(agents::Channel& ch, const agents::ToolArguments& rawArgs) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx)->WithDetails({"tool", "BashTool.Call"});
  auto parsed = ParseBashArguments(rawArgs);
  if (!parsed.Failure.empty()) {
    log->Debugf("BashTool: parse arguments failed: %v", parsed.Failure);
    return textOut(std::move(parsed.Failure));
  }
  const BashToolArguments& args = parsed.Args;
  log->Debugf("BashTool: command=%q run_in_background=%v", args.Command, args.RunInBackground);
  const bool fullAccess = State && State->EffectivePermissionMode == common::PermissionModeFullAccess;
  const bool approval = common::HasExecutionApproval(State);

  bash::CheckResult check;
  if (Checker && !fullAccess) {
    const std::string id = CtxMgr ? CtxMgr->ID() : std::string();
    auto refuse = [&](std::string endText) {
      v3::Component comp(id, parentOf(State), "c_bash");
      ch.Send(comp.Start(jsonValue(args)));
      ch.Send(comp.End(jsonValue(bash::BashExecEndPayload{.Output = std::move(endText)})));
    };
    auto got = Checker->Check(ctx, args.Command, options(args));
    if (!got) {
      log->Warnf("BashTool: script parse failed, rejecting: %v", got.error());
      refuse(prompt::BashParseFailedDeniedErr());
      return textOut(prompt::BashParseFailedDeniedResp(args.Command, got.error().Text()));
    }
    if (!got->Denied.empty()) {
      std::vector<std::string> parts;
      std::vector<prompt::ExecAuthDeniedCommand> denied;
      for (const auto& d : got->Denied) {
        parts.push_back(base::Sprintf("%s at %s: %s", d.Command, d.Position, d.Reason));
        denied.push_back({.Command = d.Command, .Position = d.Position, .Reason = d.Reason});
      }
      log->Warnf("BashTool: script blocked, %d denied command(s): %v", int64_t(got->Denied.size()),
                 base::Join(parts, "; "));
      refuse(prompt::ExecAuthPermissionDeniedErr());
      return textOut(prompt::ExecAuthPermissionDeniedResp(denied));
    }
    log->Debugf("BashTool: parsed %d commands: %s", int64_t(got->Commands.size()), describeCommands(got->Commands));
    check = std::move(*got);
  }
  const bool escalated = args.SandboxPermissions == SandboxPermissionsRequireEscalated;
  // What a card lets run outside the sandbox runs git as the user: the card names what confined
  // commands left for it in the repositories it may run in.
  auto warning = [&] { return repositoryWarning(ctx, args, check); };
  if (escalated && !approval) {
    log->Debug("BashTool: require_escalated permission requested without auto-approval");
    const std::string& brief = args.Justification.empty() ? args.Brief : args.Justification;
    return emitBashAuth(ch, {.Type = "command", .Brief = WithRepositoryWarning(brief, warning()), .Command = args.Command});
  }
  if (!check.Asked.empty() && !approval) {
    log->Infof("BashTool: script requires user confirmation, %d asked command(s)", int64_t(check.Asked.size()));
    return emitBashAuth(ch, {.Type = "delete",
                             .Brief = WithRepositoryWarning(args.Brief, warning()),
                             .Command = args.Command,
                             .Paths = deletePaths(check.Commands)});
  }
  if (runsOnHostUnasked(approval)) {
    // Full access, a granted turn or a profile without the sandbox runs it on the host unasked, but
    // not into what a confined command planted.
    if (std::string w = warning(); !w.empty()) {
      log->Warn("BashTool: a repository changed within the sandbox's reach, asking before running outside it");
      return emitBashAuth(ch,
                          {.Type = "command", .Brief = WithRepositoryWarning(args.Brief, w), .Command = args.Command});
    }
  }
  if (SandboxUnavailable && !SandboxAvailable && !approval) {
    // Nothing of the default mode runs unconfined unasked: the user decides on running it directly.
    log->Warnf("BashTool: sandbox unavailable, asking to run the command outside it: %s",
               SandboxUnavailableReason);
    const std::string why = SandboxUnavailableReason.empty()
                                ? "沙箱当前不可用"
                                : "沙箱当前不可用（" + SandboxUnavailableReason + "）";
    return emitBashAuth(ch, {.Type = "command",
                             .Brief = WithRepositoryWarning(why + "，需要在沙箱外直接运行：" + args.Brief, warning()),
                             .Command = args.Command});
  }
  return run(ch, args, check, approval);
}

bool BashTool::runsOnHostUnasked(bool approval) const {
  return approval || (!SandboxAvailable && !SandboxUnavailable);
}

std::vector<ChangedRepository> BashTool::changedRepositories(const base::Context& ctx, const BashToolArguments& args,
                                                             const bash::CheckResult& check) const {
  if (ConfinedWrites.Roots.empty() || WorkDir.empty()) return {};
  // Full access skips the policy check: the script is read here for the folders it goes to.
  std::vector<AtomicCommand> commands = check.Commands;
  if (commands.empty() && Checker) {
    if (auto got = Checker->Check(ctx, args.Command, options(args))) commands = std::move(got->Commands);
  }
  std::vector<std::string> folders = {WorkDir};
  for (const auto& f : folderArgs(commands)) folders.push_back(f.starts_with('/') ? f : base::fs::Join({WorkDir, f}));
  return ChangedRepositories(ConfinedWrites, folders);
}

std::string BashTool::repositoryWarning(const base::Context& ctx, const BashToolArguments& args,
                                       const bash::CheckResult& check) const {
  return RepositoryWarning(AskedRepositoryFindings(ctx, Shell.get(), changedRepositories(ctx, args, check)));
}

agents::ToolOutput BashTool::emitBashAuth(agents::Channel& ch, BashAuthStartPayload payload) {
  v3::Component comp(CtxMgr ? CtxMgr->ID() : std::string(), parentOf(State), "c_bash_auth");
  ch.Send(comp.Start(jsonValue(payload)));
  ch.Send(comp.End(std::monostate{}));
  return textOut(std::string(AuthPendingText), rer_over::ollmagent::agents::ErrAgentTurnFinish);
}

agents::ToolOutput BashTool::run(agents::Channel& ch, const BashToolArguments& args, const bash::CheckResult& check,
                                 bool approval) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx)->WithDetails({"tool", "BashTool.Call"});
  const base::Clock& clock = Clock ? *Clock : base::RealClock();
  const std::string id = CtxMgr ? CtxMgr->ID() : std::string();
  const std::string parent = parentOf(State);
  v3::Component comp(id, parent, "c_bash");
  ch.Send(comp.Start(jsonValue(args)));

  const bool sandboxed =
      SandboxAvailable && !approval && args.SandboxPermissions != SandboxPermissionsRequireEscalated;
  const common::BashExecParams params{
      .Command = args.Command, .Brief = args.Brief, .RunInBackground = args.RunInBackground};
  const base::Time start = clock.Now();
  base::Result<common::SandboxBashResult> got =
      !Shell      ? std::unexpected(base::New("bash host is not available"))
      : sandboxed ? common::Run<common::BashExecSandboxOp>(*Shell, ctx, params)
                  : common::Run<common::BashExecOp>(*Shell, ctx, params);
  const int64_t durationMs = millisSince(clock, start);
  const bool callFailed = !got;
  common::SandboxBashResult r;
  if (callFailed) {
    log->WithFields({"exec_duration_ms", durationMs})->Warnf("BashTool: ExecBash error: %v", got.error());
    r.Err = got.error().Text();
    r.Output = prompt::ExecErrMessage();
  } else {
    r = std::move(*got);
  }
  const auto interp = semantics::ComputeRender(semantics::LastCommandName(check.Commands), r);

  bash::BashExecEndPayload end{.Output = r.Output.empty() ? r.Err : r.Output,
                               .ExitCode = r.ExitCode,
                               .DurationMs = durationMs,
                               .BackgroundPID = r.BackgroundPID,
                               .IsBackground = r.BackgroundPID > 0,
                               .PersistedFilePath = r.PersistedFilePath,
                               .PersistedFileLines = r.PersistedFileLines};
  ch.Send(comp.End(jsonValue(end)));

  if (!callFailed && r.Err.empty() && r.BackgroundPID <= 0 && !args.RunInBackground) {
    (void)common::EmitImageEditResults(
        ctx, [&ch](std::shared_ptr<const v3::Event> ev) { ch.Send(std::move(ev)); },
        [this] { return CtxMgr ? CtxMgr->ID() : std::string(); }, parent, ImageEditTaskResolver.get(), State,
        r.Output, clock);
  }

  RenderFacts f;
  if (r.BackgroundPID <= 0) {
    const int64_t cds = countCd(check.Commands);
    if (cds > 0) f.CwdReset = common::ConsumeCdReminder(State, cds);
  }
  f.Workspace = WorkDir;
  f.OsType = State ? State->OsType : "";
  f.Delete = semantics::HasDelete(check.Commands);
  f.MkdirParents = sandboxed && semantics::HasMkdirParents(check.Commands);
  f.SedInplace = semantics::HasSedInplace(check.Commands);
  f.InterpMessage = interp.Message;
  f.InterpIsError = interp.IsError || callFailed;
  f.SandboxDenied = sandboxed && !callFailed && common::IsLikelySandboxDenied(r);
  return textOut(RenderBashResult(r, f));
}

std::string ExecuteAndRender(agents::Channel& ch, Context& mgr, common::ShellExecutor& shell,
                             common::SharedState* state, std::string_view workDir,
                             const BashToolArguments& args, const bash::CheckResult& check,
                             const base::Clock& clock) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  const base::Time start = clock.Now();
  v3::Component comp(mgr.ID(), parentOf(state), "c_bash");
  ch.Send(comp.Start(jsonValue(args)));
  auto got = common::Run<common::BashExecOp>(
      shell, ctx, {.Command = args.Command, .Brief = args.Brief, .RunInBackground = args.RunInBackground});
  const int64_t durationMs = millisSince(clock, start);
  if (!got) {
    log->WithFields({"exec_duration_ms", durationMs})->Warnf("ExecuteAndRender: ExecBash error: %v", got.error());
    std::string text = prompt::BashErrorResp({.Error = got.error().Text()});
    ch.Send(comp.End(jsonValue(bash::BashExecEndPayload{
        .ToolResponse = text, .Output = prompt::ExecErrMessage(), .DurationMs = durationMs})));
    return text;
  }
  const common::SandboxBashResult& r = *got;
  const std::string last = semantics::LastCommandName(check.Commands);
  const auto interp = semantics::ComputeRender(last, r);
  std::string text = RenderBashResult(r, {.CwdReset = bash::DetectCd(check.Commands),
                                          .Workspace = std::string(workDir),
                                          .OsType = state ? state->OsType : "",
                                          .Delete = semantics::HasDelete(check.Commands),
                                          .SedInplace = semantics::HasSedInplace(check.Commands),
                                          .InterpMessage = interp.Message,
                                          .InterpIsError = interp.IsError});
  ch.Send(comp.End(jsonValue(bash::BashExecEndPayload{.ToolResponse = text,
                                                      .Output = r.Output,
                                                      .Cwd = r.Cwd,
                                                      .ExitCode = r.ExitCode,
                                                      .DurationMs = durationMs,
                                                      .BackgroundPID = r.BackgroundPID,
                                                      .IsBackground = r.BackgroundPID > 0,
                                                      .PersistedFilePath = r.PersistedFilePath,
                                                      .PersistedFileLines = r.PersistedFileLines,
                                                      .PersistedFileSize = r.PersistedFileSize})));
  auto timed = log->WithFields({"exec_duration_ms", durationMs});
  if (r.BackgroundPID > 0) {
    timed->Debugf("ExecuteAndRender: process detached as PID %d", r.BackgroundPID);
  } else if (interp.IsError || !r.Err.empty()) {
    log->WithFields({"exec_duration_ms", durationMs, "command_type", last})
        ->Debugf("ExecuteAndRender: command failed: err=%q exit_code=%d interp_msg=%q", r.Err, r.ExitCode,
                 interp.Message);
  } else {
    log->WithFields({"exec_duration_ms", durationMs, "command_type", last})
        ->Debugf("ExecuteAndRender: command executed: exit_code=%d", r.ExitCode);
  }
  return text;
}

}  // namespace adk::extagent::toolpack::shell
