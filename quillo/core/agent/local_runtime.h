// The session runtimes the run engine builds on this machine: a LocalSessionContext inside a
// LocalContextManager, seen by the engine as its SessionContextManager.
#pragma once

#include <functional>
#include <memory>

#include "quillo/core/agent/context_manager.h"
#include "quillo/core/runs/runtime_parts.h"

namespace quillo::core::agent {

class PythonExecutionPolicy;

struct LocalRuntimePartsOptions {
  // NewOperator builds the session's operator; none (or a null answer) leaves the session without
  // one: host operations then fail with "operator not configured: <operation>".
  std::function<std::shared_ptr<SessionOperator>(const runs::SessionRuntimeSetup&)> NewOperator;
  // NewProcessManager is the account's process manager; none gives null.
  std::function<std::shared_ptr<runs::ProcessManager>(const runs::ProcessManagerConfig&)> NewProcessManager;
};

std::shared_ptr<runs::SessionRuntimeParts> NewLocalRuntimeParts(LocalRuntimePartsOptions opts = {});

// NewSessionLocalOperator is the session's local operator, configured from the runner's setup
// (its client providers, Python environment, time-outs and telemetry), with the session's shell
// executor over the runner's process manager and its browser sessions. The other executors it
// drives are the setup's; host operations without one answer that it is not configured.
std::shared_ptr<SessionOperator> NewSessionLocalOperator(const runs::SessionRuntimeSetup& setup);
// SessionLocalOperatorsWith builds NewSessionLocalOperator's operators sharing the runner's one
// Python execution policy.
std::function<std::shared_ptr<SessionOperator>(const runs::SessionRuntimeSetup&)> SessionLocalOperatorsWith(
    std::shared_ptr<PythonExecutionPolicy> pythonPolicy);

// LocalSessionRuntime is one session's runtime for the run engine.
class LocalSessionRuntime final : public runs::SessionContextManager {
 public:
  explicit LocalSessionRuntime(std::shared_ptr<LocalContextManager> manager) : manager_(std::move(manager)) {}
  LocalContextManager* Manager() const { return manager_.get(); }

  runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel ch) override {
    return manager_->PythonWorkerSnapshotOf(ch);
  }
  runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idle,
                                                  runs::PythonChannel ch) override {
    return manager_->ReapIdlePythonWorker(now, idle, ch);
  }
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver o) override {
    manager_->SetPythonWorkerLifecycleObserver(std::move(o));
  }
  runs::PythonPingResult TryPingPythonWorker(const base::Context& ctx, runs::PythonChannel ch) override {
    return manager_->TryPingPythonWorker(ctx, ch);
  }
  // LoadHistory gives the session context the run's history events.
  void LoadHistory(const runs::ContinuationHistory& history) override;
  // HistoryMessages is the session context's history, the events rebuilt as the agent reads them.
  runapi::EventHistory HistoryMessages() override { return manager_->Session()->HistoryMessages(); }
  // RunOperation runs one operation on the session's operator and waits for its answer; an
  // answer whose "err" is not empty is that error.
  base::Error RunOperation(const base::Context& ctx, std::string_view operation,
                           std::string_view argumentsJSON) override;
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) override;
  // The run's browser mode and application id, and the end of a run, reach the operator.
  void SetBrowserPluginEnabled(bool enabled) override { manager_->Session()->SetBrowserPluginEnabled(enabled); }
  void SetAppID(const std::string& id) override { manager_->Session()->SetAppID(id); }
  void CloseRun() override { (void)manager_->Session()->CloseRun(); }  // its answer means nothing
  base::Error CloseWithError() override { return manager_->CloseWithError(); }
  std::vector<runs::CleanupHandle> TerminationHandles() override;
  bool SandboxStatus() override { return manager_->SandboxStatus(); }
  void SetRunID(const std::string& runID) override { manager_->SetRunID(runID); }
  // SetModelConfiger gives the context manager the run's resolved model (its configuration,
  // gateway parameters and mode); null takes it away.
  void SetModelConfiger(std::shared_ptr<models::LocalModelConfiger> resolved) override;

 private:
  std::shared_ptr<LocalContextManager> manager_;
};

}  // namespace quillo::core::agent
