// The per-account runtime: the session agent runner through which the signed-in account's runs
// start, with its session registry and its credits client. SetupResult is built once, when the
// server is assembled, and outlives accounts: a logout resets it (the runner retires with every
// session runtime and a fresh one serves the next account), shutdown closes it. Its run functions
// always reach whichever runner is active when they are called.
//
//   auto setup = setup::SetupFromConfigWithOptions(cfg, {.Sessions = sessions, ...});
//   manager->SetStartRunFunc((*setup)->StartRunFunc);
//   ...
//   base::Error err = (*setup)->ResetAccountRuntime();  // at logout
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/account/account_module.h"
#include "quillo/core/connectors/cli/cli.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/runner.h"
#include "quillo/protocol/methods.h"

namespace quillo::core {
struct Config;
}
namespace quillo::core::models {
class ModelCatalog;
}

namespace quillo::core::account::setup {

// ErrAccountRuntimeUnavailable: "account runtime is unavailable" — no active runner (closed, or a
// reset failed).
extern const base::Error ErrAccountRuntimeUnavailable;

// AccountRunner is what the runtime needs of a session agent runner (the real one is
// runs::SessionAgentRunner; tests give their own).
class AccountRunner {
 public:
  virtual ~AccountRunner() = default;
  virtual base::Result<base::Chan<runs::RunEvent>> RunWithResolvedModel(const base::Context& ctx,
                                                                        const std::string& sessionID,
                                                                        const std::string& runID,
                                                                        const runs::ModelRef& model,
                                                                        const runs::TurnPtr& turn) = 0;
  // ResolveRunID answers the run's id; a runner that bills nothing keeps the drawn one.
  virtual base::Result<std::string> ResolveRunID(const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& clientRequestID, const runs::ModelRef& model,
                                                 const runs::TurnPtr& turn) = 0;
  // PrepareRun begins what a run can do beside the resolution of its id (none by default).
  virtual std::shared_ptr<runs::RunPreparation> PrepareRun(const base::Context&, const std::string&) { return nullptr; }
  virtual std::shared_ptr<runapi::BillingRunFactory> BillingRunFactory() const = 0;
  // Registry is the session registry the runner keeps its session runtimes in.
  virtual std::shared_ptr<runs::SessionRuntimeRegistry> Registry() const = 0;
  virtual base::Error RemoveSessionRuntime(const std::string& sessionID) = 0;
  virtual base::Error Close() = 0;
  virtual std::vector<runs::CleanupHandle> Cleanup() = 0;
  virtual void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) = 0;
  virtual void SetRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer) = 0;
  virtual void SetPythonWorkerSupervisorObserver(runs::PythonWorkerSupervisorObserver observer) = 0;
};

// SetupOptions are the inputs of the runtime; every provider may be empty.
struct SetupOptions {
  // Lifetime is the root context of the runners' background loops (see runs/runner.h).
  base::Context Lifetime;
  std::shared_ptr<sessions::RuntimeSessionRegistry> Sessions;
  std::shared_ptr<auth::AuthManager> AuthMgr;  // may be null
  // ModelCatalog resolves the runs' models; a reset needs it.
  std::shared_ptr<models::ModelCatalog> ModelCatalog;
  std::string DataDir;
  // PreparePythonRuntime makes the server's own Python runtime usable (see runs/runner.h).
  std::function<base::Error(const base::Context&)> PreparePythonRuntime;
  // SandboxFacts are the server's facts the sessions' sandbox policies are made from (see
  // runs/runner.h).
  adk::sandbox::policy::ServerFacts SandboxFacts;
  // Agents are the agent factories by agent type (runs::RegisteredAgentFactories() when empty).
  runs::AgentRegistry Agents;
  std::function<std::string(std::string_view)> AgentTypeResolver;
  std::shared_ptr<runs::SessionRuntimeParts> Parts;
  std::function<void(const std::string&)> ClearMemoryExhaustion;  // the runner's, see runs/runner.h
  runs::RunRecorder::StoreOwner ConversationStore;
  // Recorder writes the runs' stored history (the one the request processor shares).
  std::shared_ptr<runs::RunRecorder> Recorder;
  runs::SkillListContextProvider SkillListContext;
  runs::BashAuthProvider BashAuth;
  runs::TimerTaskProvider TimerTask;
  runs::RuntimeAuthRefreshProvider RuntimeAuthRefresh;
  runs::ConnectorManageProvider ConnectorManage;
  runs::ConnectorResolveProvider ConnectorResolve;
  std::shared_ptr<runs::ExpertPackageLoader> ExpertPackages;
  std::shared_ptr<core::sandbox::SandboxLifecycle> SandboxLifecycle;
  std::function<std::string()> WorkspaceFolderProvider;
  // NewRunner builds a runner over a registry; empty: a runs::SessionAgentRunner from the
  // options above, billed through a backend API client of its own.
  std::function<std::shared_ptr<AccountRunner>(std::shared_ptr<runs::SessionRuntimeRegistry>)> NewRunner;
  // AccountWarmers ask, when each runner's account is bound, what else every run reads for the
  // account (see runs::SessionAgentRunnerOptions).
  std::vector<std::function<void(const base::Context&)>> AccountWarmers;
  // LoopEnded is each runner's (see runs::SessionAgentRunnerOptions).
  std::function<void(std::string_view loop, const base::Error& err)> LoopEnded;
  // NewSession builds the session runtime RegisterSession registers (empty: RegisterSession
  // registers nothing).
  std::function<std::shared_ptr<runs::SessionContextManager>(const std::string& sessionID)> NewSession;
};

class SetupResult final : public AccountRuntime, public std::enable_shared_from_this<SetupResult> {
 public:
  // Built once; never replaced by a reset.
  std::shared_ptr<models::ModelCatalog> ModelCatalog;
  runs::StartRunFunc StartRunFunc;
  runs::StartRunWithModelFunc StartRunWithModelFunc;
  runs::RunIDResolver ResolveRunID;
  // PrepareRun is the run manager's preparer: the active runner's, beside a billed run's id.
  runs::RunPreparer PrepareRun;
  // BillingRuns is the first runner's billing run factory (null without a credits client).
  std::shared_ptr<runapi::BillingRunFactory> BillingRuns;

  SetupResult(std::shared_ptr<core::Config> cfg, SetupOptions opts);

  // ResetAccountRuntime retires the runner with every session runtime and builds a fresh one; a
  // failure closes the runtime for good.
  base::Error ResetAccountRuntime() override;
  // Close retires the runner once and retries the handles held from earlier retirements; the
  // handles this retirement leaves go to the next Cleanup. A second Close retries what is held.
  base::Error Close() override;
  std::vector<CleanupHandlePtr> Cleanup() override;
  std::string Key() const override { return "runtime"; }

  // RegisterSession registers a session runtime built outside the runner; a runtime registered
  // under the id before is closed and its handles kept. Null when closed.
  std::shared_ptr<runs::SessionContextManager> RegisterSession(const std::string& sessionID);
  base::Error RemoveSession(const std::string& sessionID);

  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);
  void SetRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer);
  void SetPythonWorkerSupervisorObserver(runs::PythonWorkerSupervisorObserver observer);
  // RuntimeAPIXCCRegion is the backend region, trimmed.
  std::string RuntimeAPIXCCRegion() const;

 private:
  friend base::Result<std::shared_ptr<SetupResult>> SetupFromConfigWithOptions(std::shared_ptr<core::Config>,
                                                                              SetupOptions);
  base::Result<std::shared_ptr<AccountRunner>> activeRunnerLocked() const;
  std::shared_ptr<AccountRunner> buildRunnerLocked(std::shared_ptr<runs::SessionRuntimeRegistry> registry);
  base::Error retireLocked();
  base::Error failClosedLocked(base::Error err);
  void bindRunFunctions();

  mutable std::shared_mutex runtimeMu_;
  bool closed_ = false;
  base::Error closeErr_;
  std::shared_ptr<core::Config> cfg_;
  SetupOptions opts_;
  std::shared_ptr<runs::SessionRuntimeRegistry> registry_;
  std::shared_ptr<AccountRunner> runner_;
  runs::RuntimeDiagnosticObserverFunc runtimeDiagnosticObserver_;
  runs::PythonWorkerSupervisorObserver pythonWorkerObserver_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  std::shared_ptr<runs::SkillInitializationCoordinator> skillCoordinator_;
  std::vector<CleanupHandlePtr> unconfirmedTermination_;
};

// SetupFromConfigWithOptions builds the runtime and its first runner. A blank runtime API base URL
// fails with "runtime API base URL is required for run billing" (cfg null: the default
// configuration).
base::Result<std::shared_ptr<SetupResult>> SetupFromConfigWithOptions(std::shared_ptr<core::Config> cfg,
                                                                     SetupOptions opts);

// NewSessionAgentRunner adapts a session agent runner.
std::shared_ptr<AccountRunner> NewSessionAgentRunner(std::shared_ptr<runs::SessionAgentRunner> runner);

// CLIConnectorManager prepares the CLI skills of a connector in a skills folder.
using CLIConnectorManager = connectors::cli::Manager;

// NewCLIConnectorCheckProvider answers CLI connector checks through manager; without one every
// check fails with "CLI 连接器检查器未配置".
std::function<protocol::ConnectorCheckResult(const base::Context&, const protocol::ConnectorCheckRequest&)>
NewCLIConnectorCheckProvider(std::shared_ptr<CLIConnectorManager> manager);

}  // namespace quillo::core::account::setup
