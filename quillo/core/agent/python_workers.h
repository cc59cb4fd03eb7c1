// The session's pair of persistent Python workers, seen through the operator's interface.
#pragma once

#include <memory>

#include "adk/sandbox/pyworker/executor.h"
#include "quillo/core/agent/local_operator.h"

namespace quillo::core::agent {

// SessionPythonWorkers runs cells in the session's full-access and managed workers. A managed run
// of a session whose profile could not be built fails with the profile's error, and starts nothing;
// full-access runs need the full-access profile (previews have none).
class SessionPythonWorkers final : public PythonExecutor, public runs::PythonRuntimeDiagnosticReceiver {
 public:
  SessionPythonWorkers(adk::sandbox::pyworker::ExecutorOptions opts,
                       std::shared_ptr<const runs::SessionProfile> managedProfile, bool fullAccess = true);

  base::Error Close() override { return exec_.Close(); }
  base::Result<Json> ExecuteFullAccess(const base::Context& ctx, const std::string& code,
                                       const std::map<std::string, std::string>& env) override;
  base::Result<Json> ExecuteManaged(const base::Context& ctx, const std::string& code,
                                    const std::map<std::string, std::string>& env) override;
  void Interrupt() override { exec_.Interrupt(); }
  PythonPingResult Ping(const base::Context& ctx, PythonChannel ch) override { return exec_.Ping(ctx, ch); }
  PythonIdleReapResult ReapIdle(base::Time now, base::Duration idleLimit, PythonChannel ch) override {
    return exec_.ReapIdle(now, idleLimit, ch);
  }
  void SetCallbacks(PythonStreamHandler stream, PythonPermissionHandler permission) override;
  void SetLifecycleObserver(runs::PythonLifecycleObserver observer) override {
    exec_.SetLifecycleObserver(std::move(observer));
  }
  RuntimeSnapshot Snapshot() override { return exec_.Snapshot(); }
  runs::PythonRuntimeDiagnosticReceiver* Diagnostics() override { return this; }
  void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer) override {
    exec_.SetRuntimeDiagnosticObserver(std::move(observer));
  }

  adk::sandbox::pyworker::PythonExecutor& Executor() { return exec_; }

 private:
  adk::sandbox::pyworker::PythonExecutor exec_;
  std::shared_ptr<const runs::SessionProfile> managedProfile_;
  bool fullAccess_;
};

// NewSessionPythonWorkers builds the workers of a runtime setup: full access only with its
// profile, the managed one under the session's profile. Nothing starts before the first cell.
std::shared_ptr<SessionPythonWorkers> NewSessionPythonWorkers(const runs::PythonExecutorSetup& setup);

}  // namespace quillo::core::agent
