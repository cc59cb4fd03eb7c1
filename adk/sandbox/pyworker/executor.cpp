#include "adk/sandbox/pyworker/executor.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::sandbox::pyworker {

PythonExecutor::PythonExecutor(ExecutorOptions opts) {
  for (PythonChannel ch : {PythonChannel::FullAccess, PythonChannel::Managed}) {
    const bool managed = ch == PythonChannel::Managed;
    auto w = std::make_unique<PythonWorker>(WorkerOptions{
        .PythonExe = opts.PythonExe,
        .RuntimeRoot = opts.RuntimeRoot,
        .Workdir = opts.Workdir,
        .Channel = ch,
        .Profile = managed ? opts.ManagedProfile : opts.FullAccessProfile,
        .RequireProfile = managed,
        .SandboxAvailable = opts.SandboxAvailable,
        .SandboxDataDir = opts.SandboxDataDir,
        .PrepareRuntime = opts.PrepareRuntime,
        .Clock = opts.Clock,
        .Launch = opts.Launch,
        .ExecTimeout = opts.ExecTimeout,
        .PipTimeout = opts.PipTimeout,
        .ControlTimeout = opts.ControlTimeout,
        .Lifetime = opts.Lifetime,
        .ConfinedDir = managed ? opts.ManagedConfinedDir : std::string(),
    });
    w->SetDiagnosticHandler([](const std::string& line) {
      rer_over::pkg::logs::Infof("[python-stderr] %s", rer_over::pkg::diagnosticlog::SafeText(line));
    });
    workers_[static_cast<size_t>(ch)] = std::move(w);
  }
}

PythonWorker* PythonExecutor::worker(PythonChannel ch) {
  const auto i = static_cast<size_t>(ch);
  return i < workers_.size() ? workers_[i].get() : nullptr;
}

base::Result<Json> PythonExecutor::ExecuteManaged(const base::Context& ctx, const std::string& code,
                                                  const std::map<std::string, std::string>& env) {
  return workers_[1]->Execute(ctx, code, env);
}

base::Result<Json> PythonExecutor::ExecuteFullAccess(const base::Context& ctx, const std::string& code,
                                                     const std::map<std::string, std::string>& env) {
  return workers_[0]->Execute(ctx, code, env);
}

base::Result<Json> PythonExecutor::PipInstall(const base::Context& ctx, const std::vector<std::string>& packages,
                                              bool upgrade, const std::string& indexURL) {
  return workers_[1]->PipInstall(ctx, packages, upgrade, indexURL);
}

base::Result<Json> PythonExecutor::PipInstallFullAccess(const base::Context& ctx,
                                                        const std::vector<std::string>& packages, bool upgrade,
                                                        const std::string& indexURL) {
  return workers_[0]->PipInstall(ctx, packages, upgrade, indexURL);
}

base::Error PythonExecutor::Reset(const base::Context& ctx) { return workers_[1]->Reset(ctx); }
base::Result<Json> PythonExecutor::Inspect(const base::Context& ctx) { return workers_[1]->Inspect(ctx); }
PythonWorkerSnapshot PythonExecutor::LifecycleSnapshot() { return workers_[1]->LifecycleSnapshot(); }

RuntimeSnapshot PythonExecutor::Snapshot() {
  RuntimeSnapshot s;
  s.FullAccess = workers_[0]->LifecycleSnapshot();
  s.Managed = workers_[1]->LifecycleSnapshot();
  return s;
}

PythonPingResult PythonExecutor::TryPing(const base::Context& ctx) { return workers_[1]->TryPing(ctx); }

PythonPingResult PythonExecutor::Ping(const base::Context& ctx, PythonChannel ch) {
  PythonWorker* w = worker(ch);
  if (!w) {
    base::Error err = base::Errorf("python executor: invalid channel %d", static_cast<int>(ch));
    return {.Skipped = true, .Reason = "invalid_channel", .Err = err};
  }
  return w->TryPing(ctx);
}

PythonIdleReapResult PythonExecutor::ReapIdleAt(base::Time now, base::Duration idleLimit) {
  return workers_[1]->ReapIdleAt(now, idleLimit);
}

PythonIdleReapResult PythonExecutor::ReapIdle(base::Time now, base::Duration idleLimit, PythonChannel ch) {
  PythonWorker* w = worker(ch);
  if (!w) return {.Skipped = true, .Reason = "invalid_channel"};
  return w->ReapIdleAt(now, idleLimit);
}

void PythonExecutor::SetLifecycleObserver(PythonLifecycleObserver observer) {
  for (auto& w : workers_) w->SetLifecycleObserver(observer);
}

void PythonExecutor::SetRuntimeDiagnosticObserver(shell::RuntimeDiagnosticObserverFunc observer) {
  for (auto& w : workers_) w->SetRuntimeDiagnosticObserver(observer);
}

void PythonExecutor::SetCallbacks(StreamHandler stream, PermissionHandler permission) {
  for (auto& w : workers_) w->SetCallbacks(stream, permission);
}

void PythonExecutor::SetBrowserCallbacks(BrowserHandler browser, BrowserHandler manual) {
  for (auto& w : workers_) w->SetBrowserCallbacks(browser, manual);
}

void PythonExecutor::Interrupt() {
  for (auto& w : workers_) w->Interrupt();
}

base::Error PythonExecutor::Close() {
  std::vector<base::Error> errs;
  for (auto& w : workers_) {
    if (base::Error err = w->Close()) errs.push_back(err);
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs[0];
  return base::Join(std::move(errs));
}

}  // namespace adk::sandbox::pyworker
