// PythonExecutor is a session's pair of persistent Python workers: full access and managed
// (confined by the session's permission profile). It routes each operation to its worker.
#pragma once

#include <array>
#include <functional>
#include <memory>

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
};

class PythonExecutor {
 public:
  // Construction starts nothing; each worker starts on its first request.
  explicit PythonExecutor(ExecutorOptions opts);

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

  PythonWorker& Worker(PythonChannel ch) { return *workers_[static_cast<size_t>(ch)]; }

 private:
  PythonWorker* worker(PythonChannel ch);
  std::array<std::unique_ptr<PythonWorker>, 2> workers_;
};

}  // namespace adk::sandbox::pyworker
