// PythonExecutor is a session's pair of persistent Python workers: full access and managed
// (confined by the session's permission profile). It routes each operation to its worker. A
// worker is made on the first operation that needs one: a session that never runs a cell keeps
// only the options, and its snapshots, pings and idle reaps answer as a fresh worker's do. Of the
// options, what every session of one configuration gives alike is kept once, for all of them.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include "adk/sandbox/pyworker/worker.h"

namespace adk::sandbox::pyworker {

struct ExecutorOptions {
  std::string PythonExe, RuntimeRoot, Workdir;
  domain::SharedProfile FullAccessProfile;  // empty: full access
  // ManagedProfile confines the managed worker; without one the managed worker does not start.
  domain::SharedProfile ManagedProfile;
  std::string SandboxDataDir;
  std::function<bool(const base::Context&)> SandboxAvailable;
  std::function<base::Error(const base::Context&)> PrepareRuntime;  // the workers' (see WorkerOptions)
  const base::Clock* Clock = nullptr;
  Launcher Launch;  // LaunchPythonWorker when empty
  // Tests shorten the request time limits (zero keeps the defaults).
  base::Duration ExecTimeout{}, PipTimeout{}, ControlTimeout{};
  base::Context Lifetime;  // the workers' (see WorkerOptions)
  // ManagedConfinedDir is the managed worker's folder of installed packages (WorkerOptions'
  // ConfinedDir); the full-access worker has none.
  std::string ManagedConfinedDir;
  // EnvironmentAllowlist and NamespaceNetwork: the workers' (see WorkerOptions).
  std::vector<std::string> EnvironmentAllowlist;
  bool NamespaceNetwork = false;
};

namespace internal {
// sharedOptions is the part of ExecutorOptions that the sessions of one configuration have alike.
struct sharedOptions {
  std::string PythonExe, RuntimeRoot, SandboxDataDir;
  std::vector<std::string> EnvironmentAllowlist;
  domain::SharedProfile FullAccessProfile;
  const base::Clock* Clock = nullptr;
  base::Duration ExecTimeout{}, PipTimeout{}, ControlTimeout{};
  bool NamespaceNetwork = false;
};
// internSharedOptions is the one live instance of that value: equal to one some executor still
// holds, that one; else this one, kept until its last holder goes.
std::shared_ptr<const sharedOptions> internSharedOptions(sharedOptions value);
// internedSharedOptions: the distinct values held now; for tests.
size_t internedSharedOptions();
}  // namespace internal

class PythonExecutor {
 public:
  // Construction makes and starts nothing; each worker is made and started on its first request.
  explicit PythonExecutor(ExecutorOptions opts);
  ~PythonExecutor();
  PythonExecutor(const PythonExecutor&) = delete;
  PythonExecutor& operator=(const PythonExecutor&) = delete;

  base::Result<Json> Execute(const base::Context& ctx, const std::string& code,
                             const std::map<std::string, std::string>& env) {
    return ExecuteManaged(ctx, code, env);
  }
  base::Result<Json> ExecuteManaged(const base::Context& ctx, const std::string& code,
                                    const std::map<std::string, std::string>& env);
  base::Result<Json> ExecuteFullAccess(const base::Context& ctx, const std::string& code,
                                       const std::map<std::string, std::string>& env);
  base::Result<Json> PipInstall(const base::Context& ctx, const std::vector<std::string>& packages, bool upgrade,
                                const std::string& indexURL);
  base::Result<Json> PipInstallFullAccess(const base::Context& ctx, const std::vector<std::string>& packages,
                                          bool upgrade, const std::string& indexURL);
  base::Error Reset(const base::Context& ctx);
  base::Result<Json> Inspect(const base::Context& ctx);
  PythonWorkerSnapshot LifecycleSnapshot();
  RuntimeSnapshot Snapshot();
  PythonPingResult TryPing(const base::Context& ctx);
  // Ping of a channel that is not one: "python executor: invalid channel %d".
  PythonPingResult Ping(const base::Context& ctx, PythonChannel ch);
  PythonIdleReapResult ReapIdleAt(base::Time now, base::Duration idleLimit);
  PythonIdleReapResult ReapIdle(base::Time now, base::Duration idleLimit, PythonChannel ch);
  void SetLifecycleObserver(PythonLifecycleObserver observer);
  void SetRuntimeDiagnosticObserver(shell::RuntimeDiagnosticObserverFunc observer);
  void SetCallbacks(StreamHandler stream, PermissionHandler permission);
  void SetBrowserCallbacks(BrowserHandler browser, BrowserHandler manual);
  void Interrupt();
  // Close closes the full-access worker, then the managed one; their errors joined in that order.
  base::Error Close();

  // Worker is the channel's worker, made now if it was not yet.
  PythonWorker& Worker(PythonChannel ch) { return *made(ch); }
  // Shared is the part of the options this executor shares with those of equal configuration.
  const std::shared_ptr<const internal::sharedOptions>& Shared() const { return shared_; }

 private:
  // made is the channel's worker, made with what was set so far; null for a channel that is none.
  PythonWorker* made(PythonChannel ch);
  // existing is the channel's worker when it was made, else null.
  PythonWorker* existing(PythonChannel ch);
  // unmade is what a worker not made yet answers: a fresh worker's snapshot, or a closed one's.
  PythonWorkerSnapshot unmadeSnapshot(PythonChannel ch);
  void emitUnmade(const std::string& type, const std::string& reason, const PythonWorkerSnapshot& snap);
  // each calls f on every worker made so far.
  template <class F>
  void each(F&& f);

  // ownOptions is what of the options is the session's own.
  struct ownOptions {
    // Folders is the bootstrap folder, a NUL, then the managed worker's confined folder: the two
    // paths in one block (a path holds no NUL).
    std::string Folders;
    std::string_view Workdir() const { return std::string_view(Folders).substr(0, Folders.find('\0')); }
    std::string_view ConfinedDir() const { return std::string_view(Folders).substr(Folders.find('\0') + 1); }
    domain::SharedProfile ManagedProfile;
    std::function<bool(const base::Context&)> SandboxAvailable;
    std::function<base::Error(const base::Context&)> PrepareRuntime;
    Launcher Launch;
    base::Context Lifetime;
  };
  std::shared_ptr<const internal::sharedOptions> shared_;
  ownOptions own_;
  std::mutex mu_;  // guards the slots and the settings below; held while a worker is made, never across a made worker's operation
  std::array<std::unique_ptr<PythonWorker>, 2> workers_;
  bool closed_ = false;
  PythonLifecycleObserver observer_;
  shell::RuntimeDiagnosticObserverFunc diagnosticObserver_;
  // The cells' callbacks, made when one is first set: a session that runs no cell sets none.
  struct cellCallbacks {
    StreamHandler stream;
    PermissionHandler permission;
    BrowserHandler browser, browserManual;
  };
  std::unique_ptr<cellCallbacks> callbacks_;
};

}  // namespace adk::sandbox::pyworker
