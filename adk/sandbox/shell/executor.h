// BashExecutor runs a session's shell commands on this machine, as tasks of the session's process
// manager: in the foreground (waited for within a time limit, then handed to the background),
// in the background, under the session's permission profile (ExecuteSandboxed), or streamed line
// by line without the process manager (ExecuteStreaming). Every command passes the working
// directory check and the banned-command check first, runs as a private script with its fixed
// prelude, and gets the environment of environment.h.
//
// Refusals come back inside the result (exit code 1, or -1 for a sandboxed command whose folder is
// unusable); an error is returned only when a process cannot be started, awaited or read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/shell/bash_result.h"
#include "adk/sandbox/shell/environment.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace adk::sandbox::shell {

class ProcessManager;

struct BashResult {
  int64_t ExitCode = 0;
  std::string Output;
  std::string Error;
  std::string PersistedFilePath;
  int64_t PersistedFileSize = 0;
  std::string Status;  // "termination_requested", "termination_unconfirmed", ...
  int64_t BackgroundPID = 0;
  bool SleepLimitExceeded = false;
};

struct BashCommandOptions {
  bool RunInBackground = false;
  std::string Brief;  // BROWSER_BRIEF
  bool PluginEnabled = false;
  std::string AppID;  // replaces the configured application id when set
  std::function<void()> OnCancel;  // the caller's context ended a foreground wait
  bool Confined = false;  // set by ExecuteSandboxed
  // Run metadata given explicitly; used only when all three are set.
  std::string QuilloSessionID;
  std::string QuilloGroupID;
  std::string QuilloExecEnv;
};

struct BashExecutorConfig {
  std::string SessionID;  // owner of every task; SESSION_ID
  std::string GroupID;    // the current turn; GROUP_ID
  std::string Workdir;    // empty: "/"
  Environment Env;        // empty: the server's own
  base::Duration Timeout{};       // 0: 30 s; also the limit of a streaming run
  base::Duration SleepTimeout{};  // 0: 300 s, for a command whose first word is sleep
  int64_t MaxOutputBytes = 0;     // 0: 80,000
  std::string BashPath;           // the setting: CommandShell of it, pinned by Processes, is what runs
  std::shared_ptr<ProcessManager> Processes;  // none: a new one
  std::string SkillsDir;
  std::function<std::string()> VeloSidProvider;
  std::function<std::string()> CCRegionProvider;
  std::string PythonExecutablePath;
  std::string PythonRuntimeRoot;
  // PrepareRuntime makes the server's own Python runtime usable before a command starts (its
  // commands find that python on their PATH); a failure leaves them without it. Empty for a
  // configured runtime.
  std::function<base::Error(const base::Context&)> PrepareRuntime;
  // TrashDir is the folder the commands' recoverable delete moves into (QUILLO_TRASH_DIR): the
  // session's trash as its set-up made it (exec::PrepareTrashDir); empty: <Workdir>/.trash.
  std::string TrashDir;
  std::string NodePath;
  std::string ImageEditAPIBase;
  std::string PapyraCliPath;
  std::string BrowserExecutablePath;
  std::string VeloCliPath;
  std::vector<std::string> AllowedUnixSockets;
  std::function<std::string()> AppIDProvider;
  std::function<int64_t()> NativeHostPortProvider;
  std::function<int64_t()> BrowserRunIDProvider;
  int64_t BrowserInAppPort = 0;
  // Profile is that of sandboxed commands, shared with the session's other executors; empty: none
  // configured.
  domain::SharedProfile Profile;
  // SandboxedRunError, when it answers an error, refuses every sandboxed command with it (the
  // session's profile could not be built).
  std::function<base::Error()> SandboxedRunError;
  std::string SandboxDataDir;
  // OutputDir is the folder of the commands' output files (empty: the process manager's); the
  // executor's Close removes it.
  std::string OutputDir;
  // ConfinedDir is the session's folder of what sandboxed commands install: their Python user
  // base, pip's and npm's caches (see SandboxBashEnvironmentOptions). Unconfined commands never
  // get it; empty: sandboxed commands install nowhere.
  std::string ConfinedDir;
  std::function<bool(const base::Context&)> SandboxAvailable;  // asked under the command's context
  CombinedCABundle* CABundle = nullptr;  // null: the process's own
  // EnvironmentAllowlist names what a sandboxed command inherits of the server's environment
  // beside the fixed names (SandboxBashEnvironmentOptions).
  std::vector<std::string> EnvironmentAllowlist;
  // NamespaceNetwork: the sandboxes of the process manager made when none is given take the
  // namespace form of the network (manager::SandboxManager).
  bool NamespaceNetwork = false;
  // Lifetime is the root of the streaming runs' tasks and of the process manager made when none
  // is given (the maker's).
  base::Context Lifetime;
};

// SandboxBashParams is the argument object of a sandboxed command.
struct SandboxBashParams {
  std::string Command;
  bool RunInBackground = false;
  std::string Brief;
};


// The texts a command's result may carry.
inline constexpr std::string_view EmptyCommandText = "command 参数不能为空";
inline constexpr std::string_view CancelledText = "命令执行已取消";

class BashExecutor {
 public:
  // The defaults of BashExecutorConfig are filled in; a process manager is made when none is given.
  explicit BashExecutor(BashExecutorConfig cfg);
  ~BashExecutor();
  BashExecutor(const BashExecutor&) = delete;
  BashExecutor& operator=(const BashExecutor&) = delete;

  base::Result<BashResult> Execute(const base::Context& ctx, const std::string& command) {
    return ExecuteCommand(ctx, command, {});
  }
  base::Result<BashResult> ExecuteWithOptions(const base::Context& ctx, const std::string& command, bool background) {
    return ExecuteCommand(ctx, command, {.RunInBackground = background});
  }
  base::Result<BashResult> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                          const BashCommandOptions& opts);
  // ExecuteSandboxed never fails: every failure is reported in Err.
  SandboxBashResult ExecuteSandboxed(const base::Context& ctx, const SandboxBashParams& params, bool pluginEnabled);
  // ExecuteStreaming delivers the command's output lines (standard output and error merged, at
  // most MaxOutputBytes counting a line feed per line) on a queue that closes when the run ends.
  base::Result<base::Chan<std::string>> ExecuteStreaming(const base::Context& ctx, const std::string& command);
  // StdioBashConfig is the shell and the environment (without run options) of long-lived child
  // processes other components start.
  std::pair<std::string, Environment> StdioBashConfig(const base::Context& ctx);
  // Environment is what a command receives: without options when opts is null.
  Environment environment(const base::Context& ctx, const BashCommandOptions* opts);

  // Settings: Configure changes them under the executor's lock; a run reads them once at its start.
  void Configure(const std::function<void(BashExecutorConfig&)>& change);
  BashExecutorConfig Config() const;
  std::string GetCurrentDir() const { return Config().Workdir; }
  void SetWorkdir(std::string dir);
  base::Error EnsureWorkdir() const;
  std::string SessionID() const { return Config().SessionID; }
  void SetSessionID(std::string id);
  void SetGroupID(std::string id);
  void SetSkillsDir(std::string dir);
  void SetProcessManager(std::shared_ptr<ProcessManager> m);
  const std::shared_ptr<ProcessManager>& Processes() const { return processMgr_; }
  // Close removes the output folder with the output files in it (a background command that still
  // writes keeps its open file); tasks of the process manager are its owner's to end. Later calls
  // do nothing.
  base::Error Close();

 private:
  struct streamRun;
  base::Result<BashResult> runBashCommand(const base::Context& ctx, const BashExecutorConfig& cfg,
                                          const std::string& command, const std::string& workdir,
                                          const Environment& env, const BashCommandOptions& opts,
                                          domain::PermissionProfile profile);
  Environment environmentOf(const base::Context& ctx, const BashExecutorConfig& cfg, const BashCommandOptions* opts);

  mutable std::mutex mu_;
  BashExecutorConfig cfg_;
  std::shared_ptr<ProcessManager> processMgr_;
  base::TaskGroup streams_;  // the reader and watcher tasks of streaming runs
  std::once_flag closeOnce_;
  base::Error closeErr_;
};

// NewBashExecutor builds an executor owned by a shared pointer.
std::shared_ptr<BashExecutor> NewBashExecutor(BashExecutorConfig cfg);

// The result of a finished await, as a command's result.
struct AwaitResult;
BashResult bashResultFromAwait(const AwaitResult& r);
// isWaitCommand: the first word of the trimmed command is "sleep".
bool isWaitCommand(std::string_view command);
// runsToCompletion: the command runs one of the built-in skills' long scripts, which is never
// handed to the background nor limited in time.
bool runsToCompletion(std::string_view command);
// resolveBashWorkdir makes dir absolute and requires an existing folder.
base::Result<std::string> resolveBashWorkdir(const std::string& dir);
// resolveSandboxWorkdir also requires that profile lets a command write dir.
base::Result<std::string> resolveSandboxWorkdir(const std::string& dir, const domain::PermissionProfile& profile);

}  // namespace adk::sandbox::shell
