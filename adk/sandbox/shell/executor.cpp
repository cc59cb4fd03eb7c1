#include "adk/sandbox/shell/executor.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "adk/sandbox/shell/directive.h"
#include "adk/sandbox/shell/process_manager.h"
#include "adk/sandbox/shell/script.h"
#include "adk/sandbox/shell/workdir.h"
#include "base/detached.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::shell {

namespace {

namespace logs = rer_over::pkg::logs;
namespace diag = rer_over::pkg::diagnosticlog;

constexpr base::Duration defaultTimeout = std::chrono::seconds(30);
constexpr base::Duration defaultSleepTimeout = std::chrono::seconds(300);
constexpr int64_t defaultMaxOutputBytes = 80000;
constexpr size_t streamQueueLines = 100;
constexpr size_t streamMaxLine = 1 << 20;
constexpr size_t streamReadChunk = 64 << 10;

// The two scripts of the built-in skills that run to their end, whatever the caller asked.
constexpr std::string_view runToCompletionScripts[] = {"video-maker/scripts/video.sh",
                                                       "speech-to-text/scripts/cli.py"};

logs::LoggerPtr execLog(std::string_view operation) {
  return logs::WithFields({"component", "exec.bash", "operation", std::string(operation)});
}

logs::LoggerPtr failLog(std::string_view operation, const base::Error& err) {
  return logs::WithFields({"component", "exec.bash", "operation", std::string(operation), "error_kind",
                           diag::ErrorKind(err), "err", diag::SafeError(err)});
}

domain::PermissionProfile unrestrictedProfile() {
  domain::PermissionProfile p;
  p.Enforcement = "disabled";
  p.FileSystem.Kind = "unrestricted";
  p.Network = "enabled";
  return p;
}

int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

bool knownTerminationText(std::string_view t) {
  static const std::string_view known[] = {DiagTerminationRequested, DiagKillWaitTimeout, DiagStatusUnknown,
                                           "清理临时脚本失败",        DiagVolumeExceeded,  DiagShutdownKillFailed,
                                           DiagShutdownTimeout};
  return std::find(std::begin(known), std::end(known), t) != std::end(known) || t == DiagInteractivePrompt;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::map<std::string, std::string> envMap(const Environment& env) {
  std::map<std::string, std::string> out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    out[e.substr(0, eq)] = e.substr(eq + 1);  // a repeated name: the later value
  }
  return out;
}

}  // namespace

bool isWaitCommand(std::string_view command) {
  std::string_view t = base::TrimSpace(command);
  size_t end = 0;
  while (end < t.size() && !std::isspace(static_cast<unsigned char>(t[end]))) ++end;
  return t.substr(0, end) == "sleep";
}

bool runsToCompletion(std::string_view command) {
  std::string c = lower(command);
  std::replace(c.begin(), c.end(), '\\', '/');
  for (std::string_view s : runToCompletionScripts) {
    if (c.find(lower(s)) != std::string::npos) return true;
  }
  return false;
}

base::Result<std::string> resolveBashWorkdir(const std::string& dir) {
  auto abs = base::fs::Abs(dir);
  if (!abs) return std::unexpected(abs.error());
  if (auto err = ValidateWorkdir(*abs)) return std::unexpected(err);
  return *abs;
}

base::Result<std::string> resolveSandboxWorkdir(const std::string& dir, const domain::PermissionProfile& profile) {
  auto resolved = resolveBashWorkdir(dir);
  if (!resolved) return resolved;
  static const domain::PermissionProfile unrestricted = unrestrictedProfile();
  const domain::PermissionProfile& effective = profile.Enforcement.empty() ? unrestricted : profile;
  auto uri = domain::NewPathURI(*resolved, "posix");
  if (!uri) return std::unexpected(base::Errorf("workdir is not a usable host path: %w", uri.error()));
  const auto ctx = domain::PolicyContextForCwdWithEnv(std::nullopt, *uri);
  if (effective.FileSystem.ResolveAccess(*uri, ctx) != "write")
    return std::unexpected(base::New("workdir is outside allowed roots"));
  return resolved;
}

BashResult bashResultFromAwait(const AwaitResult& r) {
  BashResult out;
  const bool terminated = r.Status == StatusTerminationRequested || r.Status == StatusTerminationUnconfirmed;
  if (!terminated) {
    out.ExitCode = r.ExitCode;
    out.Output = r.Output;
    out.Error = r.Error;
    out.PersistedFilePath = r.PersistedFilePath;
    out.PersistedFileSize = r.PersistedFileSize;
    return out;
  }
  out.BackgroundPID = decimalOrZero(r.TaskID);
  out.Error = r.Error;
  if (!out.Error.empty() && !knownTerminationText(out.Error)) out.Error = std::string(DiagStatusUnknown);
  if (out.Error.empty()) {
    out.Error = std::string(r.Status == StatusTerminationUnconfirmed ? DiagKillWaitTimeout : DiagTerminationRequested);
  }
  out.ExitCode = r.ExitCode == 0 ? -1 : r.ExitCode;
  out.Output = r.Output;
  out.Status = r.Status;
  out.PersistedFilePath = r.PersistedFilePath;
  out.PersistedFileSize = r.PersistedFileSize;
  return out;
}

BashExecutor::BashExecutor(BashExecutorConfig cfg) : cfg_(std::move(cfg)), streams_(cfg_.Lifetime) {
  if (cfg_.Workdir.empty()) cfg_.Workdir = "/";
  if (cfg_.Timeout <= base::Duration::zero()) cfg_.Timeout = defaultTimeout;
  if (cfg_.SleepTimeout <= base::Duration::zero()) cfg_.SleepTimeout = defaultSleepTimeout;
  if (cfg_.MaxOutputBytes <= 0) cfg_.MaxOutputBytes = defaultMaxOutputBytes;
  processMgr_ = cfg_.Processes;
  if (!processMgr_) {
    processMgr_ = NewProcessManager({.KillTree = KillProcessTree,
                                     .KillWaitTimeout = std::chrono::seconds(15),
                                     .CompletedRetention = std::chrono::minutes(5),
                                     .CaptureLoginEnvironment = CaptureLoginEnvironment,
                                     .Lifetime = cfg_.Lifetime,
                                     .Sandboxes = {.NamespaceNetwork = cfg_.NamespaceNetwork}});
  }
  cfg_.Processes = processMgr_;
  // The shell is pinned by the process manager that runs the commands: one for the server.
  cfg_.BashPath = CommandShell(cfg_.BashPath, &processMgr_->Programs());
}

BashExecutor::~BashExecutor() {
  streams_.Close();
  (void)Close();  // a destructor has no one to tell
}

base::Error BashExecutor::Close() {
  std::call_once(closeOnce_, [this] {
    const std::string dir = Config().OutputDir;
    if (!dir.empty()) closeErr_ = base::fs::RemoveAll(dir);
  });
  return closeErr_;
}

std::shared_ptr<BashExecutor> NewBashExecutor(BashExecutorConfig cfg) {
  return std::make_shared<BashExecutor>(std::move(cfg));
}

void BashExecutor::Configure(const std::function<void(BashExecutorConfig&)>& change) {
  std::lock_guard l(mu_);
  change(cfg_);
  if (cfg_.Processes) processMgr_ = cfg_.Processes;
  cfg_.Processes = processMgr_;
}

BashExecutorConfig BashExecutor::Config() const {
  std::lock_guard l(mu_);
  return cfg_;
}

void BashExecutor::SetWorkdir(std::string dir) {
  Configure([&](BashExecutorConfig& c) { c.Workdir = std::move(dir); });
}
base::Error BashExecutor::EnsureWorkdir() const { return ValidateWorkdir(Config().Workdir); }
void BashExecutor::SetSessionID(std::string id) {
  Configure([&](BashExecutorConfig& c) { c.SessionID = std::move(id); });
}
void BashExecutor::SetGroupID(std::string id) {
  Configure([&](BashExecutorConfig& c) { c.GroupID = std::move(id); });
}
void BashExecutor::SetSkillsDir(std::string dir) {
  Configure([&](BashExecutorConfig& c) { c.SkillsDir = std::move(dir); });
}
void BashExecutor::SetProcessManager(std::shared_ptr<ProcessManager> m) {
  if (!m) return;
  Configure([&](BashExecutorConfig& c) { c.Processes = std::move(m); });
}

Environment BashExecutor::environment(const base::Context& ctx, const BashCommandOptions* opts) {
  return environmentOf(ctx, Config(), opts);
}

Environment BashExecutor::environmentOf(const base::Context& ctx, const BashExecutorConfig& cfg,
                                        const BashCommandOptions* opts) {
  auto text = [](const std::function<std::string()>& f) { return f ? f() : std::string(); };
  // The runtime is begun beside the session's runs: a command is the first that needs it.
  if (cfg.PrepareRuntime) {
    if (base::Error err = cfg.PrepareRuntime(ctx)) {
      failLog("prepare_python_runtime", err)->Warn("the server's python runtime is not usable");
    }
  }
  auto abs = base::fs::Abs(cfg.Workdir);
  const std::string workdir = abs ? *abs : cfg.Workdir;
  const bool explicitMeta =
      opts && !opts->QuilloSessionID.empty() && !opts->QuilloGroupID.empty() && !opts->QuilloExecEnv.empty();
  SandboxBashEnvironmentOptions o{
      .VeloSid = text(cfg.VeloSidProvider),
      .SkillsDir = cfg.SkillsDir,
      .PythonExecutablePath = cfg.PythonExecutablePath,
      .PythonRuntimeRoot = cfg.PythonRuntimeRoot,
      .NodePath = cfg.NodePath,
      .PapyraCliPath = cfg.PapyraCliPath,
      .VeloCliPath = cfg.VeloCliPath,
      .BrowserExecutablePath = cfg.BrowserExecutablePath,
      .PapyraCliAppID = opts && !opts->AppID.empty() ? opts->AppID : text(cfg.AppIDProvider),
      .SessionID = cfg.SessionID,
      .GroupID = explicitMeta ? opts->QuilloGroupID : cfg.GroupID,
      .WorkspaceDir = workdir,
      .NativeHostPort = cfg.NativeHostPortProvider ? cfg.NativeHostPortProvider() : 0,
      .BrowserInAppPort = cfg.BrowserInAppPort,
      .BrowserRunID = cfg.BrowserRunIDProvider ? std::to_string(cfg.BrowserRunIDProvider()) : "",
      .BrowserBrief = opts ? opts->Brief : "",
      .BrowserPluginMode = opts ? (opts->PluginEnabled ? "extension" : "cdp") : "",
      .CCRegion = text(cfg.CCRegionProvider),
      .ImageEditAPIBase = cfg.ImageEditAPIBase,
      .TrashDir = cfg.TrashDir.empty() ? TrashDir({}, workdir) : cfg.TrashDir,
      .Confined = opts && opts->Confined,
      .ConfinedDir = cfg.ConfinedDir,
      .SandboxAvailable = cfg.SandboxAvailable && cfg.SandboxAvailable(ctx),
      .CABundle = cfg.CABundle,
      .EnvironmentAllowlist = cfg.EnvironmentAllowlist,
  };
  Environment env =
      BuildSandboxBashEnvironment(cfg.Env, cfg.Processes ? cfg.Processes->LoginEnvironment() : Environment{}, o);
  // Appended, not merged: of a repeated name the later entry reaches the child.
  for (auto& e : runmeta::BillingEnv(ctx)) env.push_back(std::move(e));
  if (explicitMeta) {
    env.push_back("QUILLO_SESSION_ID=" + opts->QuilloSessionID);
    env.push_back("QUILLO_GROUP_ID=" + opts->QuilloGroupID);
    env.push_back("QUILLO_EXEC_ENV=" + opts->QuilloExecEnv);
  }
  return env;
}

std::pair<std::string, Environment> BashExecutor::StdioBashConfig(const base::Context& ctx) {
  const BashExecutorConfig cfg = Config();
  return {cfg.BashPath, environmentOf(ctx, cfg, nullptr)};
}

base::Result<BashResult> BashExecutor::ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                      const BashCommandOptions& opts) {
  const BashExecutorConfig cfg = Config();
  auto workdir = resolveBashWorkdir(cfg.Workdir);
  if (!workdir) {
    failLog("validate_workdir", workdir.error())->Warn("bash workdir resolution failed");
    return BashResult{.ExitCode = 1, .Error = workdir.error().Text()};
  }
  if (base::TrimSpace(command).empty()) {
    execLog("validate_command")->Warn("bash command is empty");
    return BashResult{.ExitCode = 1, .Error = std::string(EmptyCommandText)};
  }
  if (auto reason = CheckSandboxBanned(command)) {
    logs::WithFields({"component", "exec.bash", "operation", "validate_command", "reason", diag::SafeText(*reason)})
        ->Warn("bash command rejected by policy");
    return BashResult{.ExitCode = 1, .Error = *reason};
  }
  const Environment env = environmentOf(ctx, cfg, &opts);
  return runBashCommand(ctx, cfg, command, *workdir, env, opts, unrestrictedProfile());
}

base::Result<BashResult> BashExecutor::runBashCommand(const base::Context& ctx, const BashExecutorConfig& cfg,
                                                      const std::string& command, const std::string& workdir,
                                                      const Environment& env, const BashCommandOptions& opts,
                                                      domain::PermissionProfile profile) {
  const std::shared_ptr<ProcessManager> pm = cfg.Processes;
  const bool toCompletion = runsToCompletion(command);
  const bool background = opts.RunInBackground && !toCompletion;
  const std::string& sid = cfg.SessionID;
  const bool sandboxed =
      profile.Enforcement == "managed" && !profile.FileSystem.HasFullDiskWriteAccess("posix");
  auto id = pm->Start(command, {.Context = ctx,
                                .OwnerSessionID = sid,
                                .Workdir = workdir,
                                .Env = env,
                                .BashPath = cfg.BashPath,
                                .Script = ComposeShellScript(command, toCompletion),
                                .MaxOutputBytes = cfg.MaxOutputBytes,
                                .PersistedOutputDir = cfg.OutputDir,
                                .Profile = std::move(profile),
                                .AllowedUnixSockets = cfg.AllowedUnixSockets,
                                .SandboxDataDir = cfg.SandboxDataDir,
                                .Directives = SinkFromContext(ctx)});
  if (!id) {
    logs::WithFields({"component", "exec.bash", "operation", "process.start", "background", background,
                      "background_requested", opts.RunInBackground, "error_kind", diag::ErrorKind(id.error()), "err",
                      diag::SafeError(id.error())})
        ->Warn("bash process start failed");
    return std::unexpected(id.error());
  }
  const int64_t pid = decimalOrZero(*id);
  logs::WithFields({"component", "exec.bash", "operation", "process.start", "pid", pid, "background", background,
                    "background_requested", opts.RunInBackground, "sandboxed", sandboxed})
      ->Debug("bash process started");

  auto handOver = [&](std::string_view detachOp, std::string_view detachMsg) {
    if (auto err = pm->MarkDetachedForSession(sid, *id)) {
      logs::WithFields({"component", "exec.bash", "operation", std::string(detachOp), "pid", pid, "error_kind",
                        diag::ErrorKind(err), "err", diag::SafeError(err)})
          ->Warn(std::string(detachMsg));
    }
    BashResult out = bashResultFromAwait(pm->SnapshotNowForSession(sid, *id));
    out.BackgroundPID = pid;
    return out;
  };
  if (background) return handOver("process.detach", "bash background detach failed");

  const bool sleeping = isWaitCommand(command);
  const base::Duration limit = sleeping ? cfg.SleepTimeout : toCompletion ? base::Duration::zero() : cfg.Timeout;
  AwaitResult r = pm->AwaitContextForSessionWithBudget(ctx, sid, *id, limit, {});
  // (An await never fails: an unknown task is "not_found", handled as an abnormal status below.)
  // A command ended by a signal from outside answers as a finished one, its error naming the signal.
  if (r.Status == StatusCompleted || r.Status == StatusTerminated) {
    BashResult out = bashResultFromAwait(r);
    pm->cleanupInlineOutputFileForSession(sid, *id);
    pm->ReleaseTaskDomainForSession(sid, *id);
    out.Output = addVeloCliUpgradeHint(command, out.ExitCode, out.Error, out.Status, std::move(out.Output));
    return out;
  }
  if (r.Status == "timeout") {
    if (!sleeping) return handOver("process.detach_after_timeout", "bash timeout detach failed");
    if (auto err = pm->KillForSession(sid, *id)) {
      failLog("process.timeout_kill", err)->Warn("bash sleep timeout termination request failed");
    }
    pm->ReleaseTaskDomainForSession(sid, *id);
    return BashResult{.ExitCode = 0,
                      .Output = base::Sprintf("命令已达到 %s 上限", base::FormatDuration(cfg.SleepTimeout)),
                      .SleepLimitExceeded = true};
  }
  if (r.Status == "cancelled") {
    if (opts.OnCancel) opts.OnCancel();
    // The await only says that it was given up; what the command printed so far is the task's.
    r = pm->SnapshotNowForSession(sid, *id);
    base::Error killErr = pm->KillForSession(sid, *id);
    if (killErr) failLog("process.cancel", killErr)->Warn("bash process cancellation request failed");
    return BashResult{.ExitCode = 1,
                      .Output = r.Output.empty() ? std::string(CancelledText)
                                                 : r.Output + "\n\n" + std::string(CancelledText),
                      .Error = std::string(CancelledText),
                      .PersistedFilePath = r.PersistedFilePath,
                      .PersistedFileSize = r.PersistedFileSize,
                      .Status = std::string(killErr ? StatusTerminationUnconfirmed : StatusTerminationRequested),
                      .BackgroundPID = pid};
  }
  if (r.Status == StatusTerminationRequested || r.Status == StatusTerminationUnconfirmed) return bashResultFromAwait(r);
  return BashResult{.ExitCode = 1, .Output = r.Output, .Error = "bash 进程状态异常: " + r.Status};
}

SandboxBashResult BashExecutor::ExecuteSandboxed(const base::Context& ctx, const SandboxBashParams& params,
                                                 bool pluginEnabled) {
  const BashExecutorConfig cfg = Config();
  if (cfg.SandboxedRunError) {
    if (base::Error err = cfg.SandboxedRunError()) return {.Err = err.Text(), .ExitCode = -1};
  }
  // Without a configured profile a "sandboxed" command would run unconfined: it is refused.
  // With room for the entry of the command's script folder (withScriptReadable).
  domain::PermissionProfile profile = cfg.Profile.Get(1);
  if (profile.Enforcement.empty()) {
    return {.Err = "sandboxed command refused: no sandbox permission profile is configured", .ExitCode = -1};
  }
  auto workdir = resolveSandboxWorkdir(cfg.Workdir, profile);
  if (!workdir) return {.Err = workdir.error().Text(), .ExitCode = -1};
  if (base::TrimSpace(params.Command).empty()) return {.Err = std::string(EmptyCommandText), .ExitCode = 1};
  if (auto reason = CheckSandboxBanned(params.Command)) return {.Err = *reason, .ExitCode = 1};
  const BashCommandOptions opts{.RunInBackground = params.RunInBackground,
                                .Brief = params.Brief,
                                .PluginEnabled = pluginEnabled,
                                .Confined = true};
  const Environment env = environmentOf(ctx, cfg, &opts);
  auto r = runBashCommand(ctx, cfg, params.Command, *workdir, env, opts, std::move(profile));
  if (!r) return {.Err = r.error().Text(), .ExitCode = -1};
  return {.Err = r->Error,
          .ExitCode = r->ExitCode,
          .Output = r->Output,
          .PersistedFilePath = r->PersistedFilePath,
          .PersistedFileSize = r->PersistedFileSize,
          .BackgroundPID = r->BackgroundPID,
          .SleepLimitExceeded = r->SleepLimitExceeded};
}

// streamRun is one streaming command: its child, its script and the finish step, which runs once.
struct BashExecutor::streamRun {
  std::shared_ptr<pty::SpawnedProcess> proc;
  std::shared_ptr<privateShellScript> script;
  base::Context ctx;
  base::CancelFunc release;  // the run's time limit and its link to the executor's life
  base::Subscription linked;
  std::once_flag finishOnce;
  base::Signal finished;

  void finish() {
    std::call_once(finishOnce, [this] {
      (void)proc->Wait(base::Detached());  // killed or ended: its status is not reported
      if (script->remove()) rer_over::pkg::logs::Warn("[bash] temporary script cleanup failed");
      finished.Fire();
    });
  }
};

base::Result<base::Chan<std::string>> BashExecutor::ExecuteStreaming(const base::Context& ctx,
                                                                     const std::string& command) {
  const BashExecutorConfig cfg = Config();
  auto run = std::make_shared<streamRun>();
  {
    auto [limited, cancel] = !ctx.Deadline() ? base::WithTimeout(ctx, cfg.Timeout) : base::WithCancel(ctx);
    run->ctx = limited;
    run->release = cancel;
  }
  // The executor's end ends the run too.
  run->linked = streams_.Ctx().Done().OnFire([c = run->release] { c(); });
  auto fail = [&](base::Error err) -> base::Result<base::Chan<std::string>> {
    run->linked = base::Subscription();
    run->release();
    return std::unexpected(std::move(err));
  };
  auto abs = base::fs::Abs(cfg.Workdir);
  const std::string workdir = abs ? *abs : cfg.Workdir;
  auto script = writePrivateShellScript(command);
  if (!script) return fail(script.error());
  run->script = *script;
  auto args = bashScriptCommand(cfg.BashPath, workdir);
  if (!args) {
    (void)run->script->remove();  // the command never starts; its error is what matters
    return fail(base::Errorf("prepare command: %w", args.error()));
  }
  auto child = pty::Spawn({.Program = cfg.BashPath,
                           .Args = std::move(*args),
                           .Cwd = run->script->dir(),
                           .Env = manager::OutsideSandboxEnvironment(envMap(environmentOf(ctx, cfg, nullptr))),
                           .MergeStderr = true});
  if (!child) {
    if (run->script->remove()) return fail(base::New("start command; cleanup temporary script failed"));
    return fail(base::Errorf("start command: %w", child.error()));
  }
  run->proc = std::move(*child);

  base::Chan<std::string> lines(streamQueueLines);
  const int64_t budget = cfg.MaxOutputBytes;
  streams_.Go([run, lines, budget] {
    base::Reader& r = *run->proc->Stdout;
    std::string buf, chunk(streamReadChunk, '\0');
    int64_t total = 0;
    bool stop = false, eof = false;
    while (!stop) {
      size_t nl = buf.find('\n');
      if (nl == std::string::npos) {
        if (eof) {
          if (buf.empty()) break;
          nl = buf.size();  // the last line, without its line feed
        } else if (buf.size() > streamMaxLine) {
          break;  // a line longer than the reader takes
        } else {
          auto n = r.Read(chunk);
          if (!n || *n == 0) {
            eof = true;
          } else {
            buf.append(chunk.data(), *n);
          }
          continue;
        }
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, std::min(buf.size(), nl + 1));
      if (line.ends_with('\r')) line.pop_back();
      total += static_cast<int64_t>(line.size()) + 1;
      if (total > budget) break;
      if (lines.Send(run->ctx, std::move(line))) {
        stop = true;  // the run's context ended: no waiting for the child here
      }
    }
    if (!run->ctx.Err()) run->finish();
    run->release();
    (void)run->proc->Stdout->Close();
    lines.Close();
  });
  streams_.Go([this, run] {
    auto runDone = run->ctx.Done();
    base::Signal either;
    auto a = runDone.OnFire([either] { either.Fire(); });
    auto b = run->finished.OnFire([either] { either.Fire(); });
    either.Wait();
    if (run->finished.Fired()) return;
    (void)KillProcessTree(run->proc->PID);
    (void)run->proc->Stdout->Close();
    if (!streams_.Go([run] { run->finish(); })) run->finish();  // closing: finish here
  });
  return lines;
}

}  // namespace adk::sandbox::shell
