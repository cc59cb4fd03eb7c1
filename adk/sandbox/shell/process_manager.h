// ProcessManager runs each shell command of a session agent runner as a task: one child that leads
// its own process group (the task's process domain), started through the sandbox spawn entry,
// whose output is pumped through the directive filter into an output collector, watched by a
// stall and volume watchdog, and reaped when it exits. Callers await tasks within a time-out and an
// output budget, terminate them, and close the manager, which kills every remaining domain and
// reports the tasks whose exit it could not confirm.
//
// Every task records the session that started it; the ...ForSession operations see only that
// session's tasks (the forms without the suffix use the empty session), and another session's
// task is reported exactly like an unknown one. A task id is a decimal number the process never
// gives twice: the process id of the task's shell, unless an earlier task had that id (the
// system reused the pid), then a number above every process id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/shell/cleanup_handle.h"
#include "adk/sandbox/shell/diagnostics.h"
#include "adk/sandbox/shell/directive.h"
#include "adk/sandbox/shell/termination.h"
#include "adk/sandbox/shell/watchdog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace adk::sandbox::shell {

// ProcessShutdownError counts the tasks whose exit the shutdown could not confirm.
class ProcessShutdownError : public base::ErrorValue {
 public:
  explicit ProcessShutdownError(int unconfirmed) : Unconfirmed(unconfirmed) {}
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override { return {ErrManagedProcessTerminationUnconfirmed}; }
  std::string TypeName() const override { return "*shell.ProcessShutdownError"; }
  int Unconfirmed;
};

// Task statuses.
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusTerminationRequested = "termination_requested";
inline constexpr std::string_view StatusTerminationUnconfirmed = "termination_unconfirmed";
inline constexpr std::string_view StatusCompleted = "completed";
inline constexpr std::string_view StatusKilled = "killed";
// StatusTerminated answers an await of a task that ended by a signal (its error names it).
inline constexpr std::string_view StatusTerminated = "terminated";

// The fixed task diagnostics.
inline constexpr std::string_view DiagTerminationRequested = "命令已请求终止，进程退出尚未确认";
inline constexpr std::string_view DiagKillWaitTimeout = "命令终止未确认：已请求取消，但进程退出等待超时";
inline constexpr std::string_view DiagShutdownKillFailed = "关闭时最终终止请求失败，进程退出仍未确认";
inline constexpr std::string_view DiagShutdownTimeout = "关闭时已执行最终终止/回收尝试，但进程退出仍未确认";
inline constexpr std::string_view DiagStatusUnknown = "命令执行状态未知";
inline constexpr std::string_view DiagVolumeExceeded = "后台命令因输出体积超限被终止（超过 5GB）";
extern const std::string DiagInteractivePrompt;

struct ProcessStartOptions {
  base::Context Context;  // for the spawn only; the task's life does not depend on it
  std::string OwnerSessionID;
  std::string Workdir;            // empty: the server's current folder
  std::vector<std::string> Env;   // NAME=value; empty: the server's own; BASH_ENV always removed
  std::string BashPath;           // empty: CommandShell("", &Programs())
  std::string Script;             // empty: the command itself
  int64_t MaxOutputBytes = 0;     // below 1: 1,048,576
  std::string PersistedOutputDir;     // empty: bash-output in the server's private temporary folder
  domain::PermissionProfile Profile;  // empty enforcement: unconfined
  std::vector<std::string> AllowedUnixSockets;
  std::string SandboxDataDir;
  std::shared_ptr<Sink> Directives;
};

struct ProcessInfo {
  std::string TaskID;
  std::string Command;
  int64_t PID = 0;
  base::Time StartTime{};
  std::string Status;
  int64_t ExitCode = 0;
  std::string Error;
};

struct AwaitResult {
  std::string TaskID;
  std::string Status;
  int64_t ExitCode = 0;
  std::string Output;
  std::string Error;
  std::string PersistedFilePath;  // set when the output file is kept
  int64_t PersistedFileSize = 0;
};

struct AwaitBudget {
  int64_t MaxTokens = 0;  // 0 or below: none
  bool Terminate = false;
};

// processCleanupHandle is the retry obligation for one task whose exit was not confirmed.
class ProcessManager;
class processCleanupHandle final : public CleanupHandle {
 public:
  processCleanupHandle(std::weak_ptr<ProcessManager> m, std::string taskID)
      : manager_(std::move(m)), taskID_(std::move(taskID)) {}
  std::string Key() const override { return "proc:" + taskID_; }
  std::string Describe() const override { return "bash process " + taskID_; }
  // Close tries the termination again.
  base::Error Close() override;

 private:
  std::weak_ptr<ProcessManager> manager_;
  std::string taskID_;
};

// A spawn takes the request it is handed (its profile is handed on to the sandbox, not copied).
using SpawnFunc = std::function<base::Result<std::unique_ptr<pty::SpawnedProcess>>(const base::Context&,
                                                                                   manager::SpawnRequest)>;
// LoginEnvironmentCapture reads the login shell's environment (NAME=value entries).
using LoginEnvironmentCapture =
    std::function<std::vector<std::string>(const base::Context&, const std::string& fallbackShell)>;

struct ProcessManagerOptions {
  const base::Clock* Clock = nullptr;  // the real clock when null
  SpawnFunc Spawn;                     // the sandbox spawn entry when empty
  // KillTree kills the process tree of a task without a spawned-process handle.
  std::function<base::Error(int)> KillTree;
  base::Duration KillWaitTimeout{};  // 0 or below: 15 s
  base::Duration CompletedRetention = std::chrono::seconds(300);  // 0 or below: no timed removal
  LoginEnvironmentCapture CaptureLoginEnvironment;  // none: the capture leaves the list empty
  std::shared_ptr<RuntimeDiagnostics> Diagnostics;  // none: one writing to the standard logger
  // Lifetime is the root of the manager's watch, wait and kill tasks (its maker's); they end with
  // it or at Close.
  base::Context Lifetime;
  // Sandboxes makes the sandboxes of the commands the default Spawn starts.
  manager::SandboxManager Sandboxes;
};

class ProcessManager : public std::enable_shared_from_this<ProcessManager> {
 public:
  explicit ProcessManager(ProcessManagerOptions opts = {});
  ~ProcessManager();
  ProcessManager(const ProcessManager&) = delete;
  ProcessManager& operator=(const ProcessManager&) = delete;

  // The options are taken by value: a caller that hands them over (std::move) hands their profile
  // on to the sandbox without a copy (a session's profile is tens of kilobytes).
  base::Result<std::string> Start(const std::string& command, ProcessStartOptions opts);

  base::Result<std::string> SnapshotForSession(const std::string& sessionID, const std::string& taskID);
  base::Result<std::string> Snapshot(const std::string& taskID) { return SnapshotForSession("", taskID); }
  base::Result<ProcessInfo> GetForSession(const std::string& sessionID, const std::string& taskID);
  base::Result<ProcessInfo> Get(const std::string& taskID) { return GetForSession("", taskID); }
  std::vector<ProcessInfo> ListForSession(const std::string& sessionID);
  std::vector<ProcessInfo> List() { return ListForSession(""); }
  base::Error MarkDetachedForSession(const std::string& sessionID, const std::string& taskID);
  base::Error MarkDetached(const std::string& taskID) { return MarkDetachedForSession("", taskID); }
  // cleanupInlineOutputFileForSession removes the output file of a finished task whose output was
  // given inline and need not be kept.
  void cleanupInlineOutputFileForSession(const std::string& sessionID, const std::string& taskID);

  // StartLoginEnvironmentCapture starts the capture once, in the background.
  void StartLoginEnvironmentCapture(const std::string& fallbackShell);
  // LoginEnvironment never waits: empty until the capture has finished.
  std::vector<std::string> LoginEnvironment();
  // AwaitLoginEnvironment is LoginEnvironment once the capture has finished (within its own time
  // limit) or ctx has ended; at once when no capture was started.
  std::vector<std::string> AwaitLoginEnvironment(const base::Context& ctx);
  void SetRuntimeDiagnosticObserver(RuntimeDiagnosticObserverFunc observer);
  void SetRuntimeDiagnosticLogger(std::shared_ptr<RuntimeDiagnosticLogger> logger);

  // KillForSession requests the termination of a running task and kills its domain in the
  // background; the exit is recorded when it comes.
  base::Error KillForSession(const std::string& sessionID, const std::string& taskID);
  base::Error Kill(const std::string& taskID) { return KillForSession("", taskID); }
  // ReleaseTaskDomainForSession kills what is left of the task's process group, synchronously.
  void ReleaseTaskDomainForSession(const std::string& sessionID, const std::string& taskID);
  // Cleanup removes every finished task whose domain is released.
  void Cleanup();
  // Close refuses new tasks, kills every remaining domain and waits at most the kill-wait window
  // for their exits; it runs once and every call returns its result (no error, or a
  // ProcessShutdownError).
  base::Error Close();
  // Programs pins the programs its commands run by a setting (the shell of each executor over it):
  // each once for the manager's life.
  pty::ProgramPins& Programs() { return programs_; }
  // TerminationHandles are the retry obligations of the tasks still in the table.
  std::vector<std::shared_ptr<processCleanupHandle>> TerminationHandles();
  base::Error PersistPIDFileForSession(const std::string& sessionID, const std::string& taskID,
                                       const std::string& path);
  base::Error PersistPIDFile(const std::string& taskID, const std::string& path) {
    return PersistPIDFileForSession("", taskID, path);
  }

  // Awaits never fail: an unknown task answers "not_found", an ended context "cancelled". A
  // time-out of 0 or below waits without limit.
  AwaitResult AwaitContextForSessionWithBudget(const base::Context& ctx, const std::string& sessionID,
                                               const std::string& taskID, base::Duration timeout,
                                               AwaitBudget budget);
  AwaitResult AwaitContextForSession(const base::Context& ctx, const std::string& sessionID,
                                     const std::string& taskID, base::Duration timeout) {
    return AwaitContextForSessionWithBudget(ctx, sessionID, taskID, timeout, {});
  }
  AwaitResult AwaitContext(const base::Context& ctx, const std::string& taskID, base::Duration timeout) {
    return AwaitContextForSession(ctx, "", taskID, timeout);
  }
  AwaitResult SnapshotNowForSession(const std::string& sessionID, const std::string& taskID);
  AwaitResult SnapshotNow(const std::string& taskID) { return SnapshotNowForSession("", taskID); }

  struct managedProcess;

 private:
  friend class processCleanupHandle;
  struct shutdownProcess;

  const base::Clock& clock() const { return *clock_; }
  base::Duration killWaitDuration();
  // newTaskIDLocked is the id of a new task whose shell has pid: the pid itself the first time,
  // then a number above the largest pid the system hands out, so that an await of an earlier task
  // never finds a later one.
  std::string newTaskIDLocked(int64_t pid);
  std::shared_ptr<managedProcess> findLocked(const std::string& sessionID, const std::string& taskID);
  void pump(const std::shared_ptr<managedProcess>& mp, std::shared_ptr<Sink> sink);
  void waitTask(const std::shared_ptr<managedProcess>& mp);
  void watch(const std::shared_ptr<managedProcess>& mp, base::Context token, Watchdog& watchdog);
  void awaitExit(const std::shared_ptr<managedProcess>& mp);
  void watchTick(const std::shared_ptr<managedProcess>& mp, base::Context token,
                 std::shared_ptr<Watchdog> watchdog, std::shared_ptr<int64_t> last);
  bool checkWatchdog(const std::shared_ptr<managedProcess>& mp, Watchdog& watchdog, int64_t& last);
  void drainTimedOut(const std::shared_ptr<managedProcess>& mp);
  void pumpDidNotStop(const std::shared_ptr<managedProcess>& mp);
  void finish(const std::shared_ptr<managedProcess>& mp, const base::Error& waitErr);
  void scheduleCompletedCleanup(const std::shared_ptr<managedProcess>& mp);
  void cleanupCompletedProcessOutput(const std::shared_ptr<managedProcess>& mp);
  base::Error kill(const std::string& taskID, const std::string& sessionID, const managedProcess* given);
  bool markTerminationRequestedLocked(const std::shared_ptr<managedProcess>& mp);
  void markKilledLocked(const std::shared_ptr<managedProcess>& mp);
  void markTerminationUnconfirmed(const std::shared_ptr<managedProcess>& mp, std::string_view text);
  void terminateExecution(const std::shared_ptr<managedProcess>& mp);
  base::Error killDomainWith(const std::shared_ptr<managedProcess>& mp, const std::function<base::Error(int)>& killFn);
  // releaseSpentLocked lets go of the process handle's operations once the task is finished, its
  // output read to the end and its domain released (domainReleaseMu held).
  void releaseSpentLocked(managedProcess& mp);
  base::Error shutdown();
  base::Error finalShutdownPass(std::vector<std::shared_ptr<managedProcess>> list,
                                const std::function<base::Error(int)>& killFn);
  base::Error retryTerminate(const std::string& taskID);
  AwaitResult readAwaitResult(const std::string& sessionID, const std::string& taskID, const managedProcess* awaited,
                              int64_t maxTokens);
  AwaitResult awaitTerminated(const base::Context& ctx, const std::string& sessionID, const std::string& taskID,
                              const std::shared_ptr<managedProcess>& mp);
  void requestAwaitTermination(const base::Context& ctx, const std::string& sessionID, const std::string& taskID,
                               std::string_view reason);
  void emitProcessDiagnostic(std::string_view event, std::string_view reason, std::string_view state,
                             base::Duration d, uint64_t count);
  base::Duration processDiagnosticDuration(const managedProcess& mp);

  const base::Clock* clock_;
  SpawnFunc spawn_;
  LoginEnvironmentCapture capture_;
  std::shared_ptr<RuntimeDiagnostics> diagnostics_;

  std::shared_mutex lifecycleMu_;
  bool closed_ = false;
  std::once_flag closeOnce_;
  base::Error closeErr_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<managedProcess>> processes_;
  // givenPIDs_ marks the pids given as task ids (at most pidLimit bits, as far as the largest pid
  // seen); lastTaskID_ is the last id given above them.
  static constexpr int64_t pidLimit = int64_t{1} << 22;
  std::vector<bool> givenPIDs_;
  int64_t lastTaskID_ = pidLimit;
  std::function<base::Error(int)> killTree_;
  base::Duration killWaitTimeout_;
  base::Duration completedRetention_;

  std::once_flag loginOnce_;
  std::atomic<bool> loginStarted_{false};
  base::Signal loginRead_;  // fired when the started capture has finished
  std::shared_mutex loginMu_;
  std::vector<std::string> loginEnv_;

  pty::ProgramPins programs_;

  // tasks_ runs every background task of the manager; its context ends only when the manager is
  // destroyed, so that tasks waiting for a child that never exits are released then.
  base::TaskGroup tasks_;
};

// NewProcessManager builds a manager owned by a shared pointer, as its timers expect.
std::shared_ptr<ProcessManager> NewProcessManager(ProcessManagerOptions opts = {});

// KillProcessTree sends SIGKILL to the process group of pid and to pid; processes already gone
// count as killed. A pid of 0 or below does nothing.
base::Error KillProcessTree(int pid);

// formatProcessOutput is how collected bytes are shown: a notice for image data, else the
// sanitised text.
std::string formatProcessOutput(std::string_view b);

}  // namespace adk::sandbox::shell
