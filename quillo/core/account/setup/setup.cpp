#include "quillo/core/account/setup/setup.h"

#include <mutex>

#include "base/strings.h"
#include "quillo/core/agent/local_credential.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/models/models.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::account::setup {

const base::Error ErrAccountRuntimeUnavailable = base::New("account runtime is unavailable");

namespace {

// Every backend call of the credits client ends within this.
constexpr auto kCreditsClientTimeout = std::chrono::seconds(15);

class sessionAgentRunner final : public AccountRunner {
 public:
  explicit sessionAgentRunner(std::shared_ptr<runs::SessionAgentRunner> r) : r_(std::move(r)) {}

  base::Result<base::Chan<runs::RunEvent>> RunWithResolvedModel(const base::Context& ctx,
                                                                const std::string& sessionID,
                                                                const std::string& runID,
                                                                const runs::ModelRef& model,
                                                                const runs::TurnPtr& turn) override {
    return r_->RunWithResolvedModel(ctx, sessionID, runID, model, turn);
  }
  base::Result<std::string> ResolveRunID(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& clientRequestID, const runs::ModelRef& model,
                                         const runs::TurnPtr& turn) override {
    if (!r_->BillingRunFactory()) return clientRequestID;  // nothing bills the run: the drawn id stands
    return r_->ResolveRunID(ctx, sessionID, clientRequestID, model, turn);
  }
  std::shared_ptr<runs::RunPreparation> PrepareRun(const base::Context& ctx, const std::string& sessionID) override {
    if (!r_->BillingRunFactory()) return nullptr;  // the id is not waited for: nothing to overlap
    return r_->PrepareRun(ctx, sessionID);
  }
  std::shared_ptr<runapi::BillingRunFactory> BillingRunFactory() const override {
    return r_->BillingRunFactory();
  }
  std::shared_ptr<runs::SessionRuntimeRegistry> Registry() const override { return r_->Registry(); }
  base::Error RemoveSessionRuntime(const std::string& sessionID) override {
    return r_->RemoveSessionRuntime(sessionID);
  }
  base::Error Close() override { return r_->Close(); }
  std::vector<runs::CleanupHandle> Cleanup() override { return r_->Cleanup(); }
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) override {
    r_->SetTelemetryRecorder(std::move(recorder));
  }
  void SetRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer) override {
    r_->Supervisor().SetRuntimeDiagnosticObserver(std::move(observer));
  }
  void SetPythonWorkerSupervisorObserver(runs::PythonWorkerSupervisorObserver observer) override {
    r_->Supervisor().SetObserver(std::move(observer));
  }

 private:
  std::shared_ptr<runs::SessionAgentRunner> r_;
};

}  // namespace

std::shared_ptr<AccountRunner> NewSessionAgentRunner(std::shared_ptr<runs::SessionAgentRunner> runner) {
  return std::make_shared<sessionAgentRunner>(std::move(runner));
}

SetupResult::SetupResult(std::shared_ptr<core::Config> cfg, SetupOptions opts)
    : cfg_(std::move(cfg)), opts_(std::move(opts)) {
  ModelCatalog = opts_.ModelCatalog;
}

std::string SetupResult::RuntimeAPIXCCRegion() const {
  return cfg_ ? std::string(base::TrimSpace(cfg_->BackendAPI.XCCRegion)) : std::string();
}

base::Result<std::shared_ptr<AccountRunner>> SetupResult::activeRunnerLocked() const {
  if (!closed_ && runner_) return runner_;
  if (closeErr_) return std::unexpected(base::Join(ErrAccountRuntimeUnavailable, closeErr_));
  return std::unexpected(ErrAccountRuntimeUnavailable);
}

std::shared_ptr<AccountRunner> SetupResult::buildRunnerLocked(std::shared_ptr<runs::SessionRuntimeRegistry> registry) {
  if (!skillCoordinator_) skillCoordinator_ = std::make_shared<runs::SkillInitializationCoordinator>();
  std::shared_ptr<AccountRunner> runner;
  if (opts_.NewRunner) {
    runner = opts_.NewRunner(std::move(registry));
  } else {
    runs::SessionAgentRunnerOptions o;
    o.Lifetime = opts_.Lifetime;
    o.Cfg = cfg_.get();
    o.Sessions = opts_.Sessions;
    o.Registry = std::move(registry);
    o.DataDir = opts_.DataDir;
    o.PreparePythonRuntime = opts_.PreparePythonRuntime;
    o.SandboxFacts = opts_.SandboxFacts;
    o.Credential = agent::AccountCredentialProvider(opts_.AuthMgr, RuntimeAPIXCCRegion());
    o.HistoryFromStore = true;
    o.ResolveModel = [catalog = opts_.ModelCatalog](const base::Context& ctx, const protocol::ModelRef& ref)
        -> base::Result<models::Resolution> { return catalog->Resolve(ctx, ref); };
    o.ExpertPackages = opts_.ExpertPackages;
    o.ClearMemoryExhaustion = opts_.ClearMemoryExhaustion;
    o.Agents = opts_.Agents.empty() ? runs::RegisteredAgentFactories() : opts_.Agents;
    o.AgentTypeResolver = opts_.AgentTypeResolver;
    o.AuthMgr = opts_.AuthMgr;
    o.Parts = opts_.Parts;
    o.ConversationStore = opts_.ConversationStore;
    o.Recorder = opts_.Recorder;
    o.SkillListContext = opts_.SkillListContext;
    o.BashAuth = opts_.BashAuth;
    o.TimerTask = opts_.TimerTask;
    o.RuntimeAuthRefresh = opts_.RuntimeAuthRefresh;
    o.ConnectorManage = opts_.ConnectorManage;
    o.ConnectorResolve = opts_.ConnectorResolve;
    o.AccountWarmers = opts_.AccountWarmers;
    o.LoopEnded = opts_.LoopEnded;
    auto r = std::make_shared<runs::SessionAgentRunner>(std::move(o));
    r->SetSkillInitializationCoordinator(skillCoordinator_);
    r->SetSandboxLifecycle(opts_.SandboxLifecycle);
    if (opts_.WorkspaceFolderProvider) r->SetWorkspaceFolderProvider(opts_.WorkspaceFolderProvider);
    // Each runner bills through a client of its own, with the account's credential read at each
    // call; a base URL the client refuses leaves the runner without billing.
    if (cfg_) {
      auto http = quillo::internal::cloudhttp::NewClient("server_api", kCreditsClientTimeout);
      auto api = serverapi::New(base::TrimSpace(cfg_->RuntimeAPI.BaseURL), http,
                                agent::AccountCredentialProvider(opts_.AuthMgr, RuntimeAPIXCCRegion()),
                                opts_.Lifetime);
      if (api) {
        (*api)->SetXCCRegion(RuntimeAPIXCCRegion());
        (*api)->SetTelemetryRecorder(telemetry_);
        r->SetCreditsClient(runs::ServerAPICredits(*api));
      }
    }
    if (opts_.AuthMgr) r->StartAccountPrewarm(opts_.AuthMgr->Subscribe());
    runner = NewSessionAgentRunner(std::move(r));
  }
  if (!runner) return nullptr;
  if (runtimeDiagnosticObserver_) runner->SetRuntimeDiagnosticObserver(runtimeDiagnosticObserver_);
  if (pythonWorkerObserver_) runner->SetPythonWorkerSupervisorObserver(pythonWorkerObserver_);
  runner->SetTelemetryRecorder(telemetry_);
  return runner;
}

base::Error SetupResult::retireLocked() {
  auto runner = std::move(runner_);
  auto registry = std::move(registry_);
  runner_ = nullptr;
  registry_ = nullptr;
  std::vector<base::Error> errs;
  if (runner) {
    errs.push_back(runner->Close());
    for (auto& h : runner->Cleanup()) unconfirmedTermination_.push_back(std::move(h));
  }
  if (registry && (!runner || runner->Registry() != registry)) {
    auto [err, handles] = registry->CloseAll();
    errs.push_back(err);
    for (auto& h : handles) unconfirmedTermination_.push_back(std::move(h));
  }
  return base::Join(std::move(errs));
}

base::Error SetupResult::failClosedLocked(base::Error err) {
  closed_ = true;
  closeErr_ = err;
  return err;
}

base::Error SetupResult::ResetAccountRuntime() {
  std::unique_lock g(runtimeMu_);
  if (closed_) return activeRunnerLocked().error();
  if (!cfg_ || !ModelCatalog) {
    base::Error retired = retireLocked();
    return failClosedLocked(base::Join(base::New("account runtime reset is not configured"), retired));
  }
  auto previous = runner_;
  if (auto err = retireLocked()) return failClosedLocked(err);
  auto registry = std::make_shared<runs::SessionRuntimeRegistry>();
  auto fresh = buildRunnerLocked(registry);
  if (fresh && fresh != previous && fresh->Registry() == registry) {
    registry_ = std::move(registry);
    runner_ = std::move(fresh);
    return {};
  }
  base::Error err = base::New("account runtime reset did not create a fresh runner");
  if (fresh && fresh != previous) err = base::Join(err, fresh->Close());
  err = base::Join(err, registry->CloseAll().first);
  return failClosedLocked(err);
}

base::Error SetupResult::Close() {
  std::unique_lock g(runtimeMu_);
  std::vector<CleanupHandlePtr> held = std::move(unconfirmedTermination_);
  unconfirmedTermination_.clear();
  if (!closed_) {
    closed_ = true;
    closeErr_ = retireLocked();
  }
  std::vector<base::Error> cleanupErrs;
  for (auto& h : held) {
    if (auto err = h->Close()) {
      cleanupErrs.push_back(base::Errorf("%s: %w", h->Describe(), err));
      unconfirmedTermination_.push_back(std::move(h));
    }
  }
  if (!cleanupErrs.empty()) closeErr_ = base::Join(closeErr_, base::Join(std::move(cleanupErrs)));
  return closeErr_;
}

std::vector<CleanupHandlePtr> SetupResult::Cleanup() {
  std::unique_lock g(runtimeMu_);
  std::vector<CleanupHandlePtr> out = std::move(unconfirmedTermination_);
  unconfirmedTermination_.clear();
  return out;
}

std::shared_ptr<runs::SessionContextManager> SetupResult::RegisterSession(const std::string& sessionID) {
  std::shared_lock g(runtimeMu_);
  if (closed_ || !registry_ || !opts_.NewSession) return nullptr;
  auto m = opts_.NewSession(sessionID);
  if (!m) return nullptr;
  // A runtime registered under the id before would otherwise live on, owned by nobody.
  if (auto displaced = registry_->Put(sessionID, m); displaced && displaced != m) {
    (void)displaced->CloseWithError();
    auto handles = displaced->Run().TerminationHandles();
    if (!handles.empty()) {
      g.unlock();
      std::unique_lock w(runtimeMu_);
      for (auto& h : handles) unconfirmedTermination_.push_back(std::move(h));
    }
  }
  return m;
}

base::Error SetupResult::RemoveSession(const std::string& sessionID) {
  std::shared_lock g(runtimeMu_);
  if (closed_ || !registry_) return {};
  if (runner_ && runner_->Registry() == registry_) return runner_->RemoveSessionRuntime(sessionID);
  auto m = registry_->Take(sessionID);
  return m ? m->CloseWithError() : base::Error{};
}

void SetupResult::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  std::unique_lock g(runtimeMu_);
  telemetry_ = std::move(recorder);
  if (runner_) runner_->SetTelemetryRecorder(telemetry_);
}

void SetupResult::SetRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc observer) {
  std::unique_lock g(runtimeMu_);
  runtimeDiagnosticObserver_ = std::move(observer);
  if (runner_) runner_->SetRuntimeDiagnosticObserver(runtimeDiagnosticObserver_);
}

void SetupResult::SetPythonWorkerSupervisorObserver(runs::PythonWorkerSupervisorObserver observer) {
  std::unique_lock g(runtimeMu_);
  pythonWorkerObserver_ = std::move(observer);
  if (runner_) runner_->SetPythonWorkerSupervisorObserver(pythonWorkerObserver_);
}

void SetupResult::bindRunFunctions() {
  // The functions hold the result weakly: the host keeps it, and a function called after the
  // host let it go finds no runtime.
  std::weak_ptr<SetupResult> weak = weak_from_this();
  StartRunFunc = [weak](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                        const runs::TurnPtr& turn) -> base::Result<base::Chan<runs::RunEvent>> {
    auto self = weak.lock();
    if (!self) return std::unexpected(ErrAccountRuntimeUnavailable);
    std::shared_lock g(self->runtimeMu_);
    auto r = self->activeRunnerLocked();
    if (!r) return std::unexpected(r.error());
    return (*r)->RunWithResolvedModel(ctx, sessionID, runID, runs::DefaultModelRef(), turn);
  };
  StartRunWithModelFunc = [weak](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                                 const runs::ModelRef& model,
                                 const runs::TurnPtr& turn) -> base::Result<base::Chan<runs::RunEvent>> {
    auto self = weak.lock();
    if (!self) return std::unexpected(ErrAccountRuntimeUnavailable);
    std::shared_lock g(self->runtimeMu_);
    auto r = self->activeRunnerLocked();
    if (!r) return std::unexpected(r.error());
    return (*r)->RunWithResolvedModel(ctx, sessionID, runID, model, turn);
  };
  PrepareRun = [weak](const base::Context& ctx, const std::string& sessionID,
                      const runs::TurnPtr&) -> std::shared_ptr<runs::RunPreparation> {
    auto self = weak.lock();
    if (!self) return nullptr;
    std::shared_lock g(self->runtimeMu_);
    auto r = self->activeRunnerLocked();
    return r ? (*r)->PrepareRun(ctx, sessionID) : nullptr;
  };
  ResolveRunID = [weak](const base::Context& ctx, const std::string& sessionID, const std::string& clientRequestID,
                        const runs::ModelRef& model, const runs::TurnPtr& turn) -> base::Result<std::string> {
    auto self = weak.lock();
    if (!self) return std::unexpected(ErrAccountRuntimeUnavailable);
    std::shared_lock g(self->runtimeMu_);
    auto r = self->activeRunnerLocked();
    if (!r) return std::unexpected(r.error());
    return (*r)->ResolveRunID(ctx, sessionID, clientRequestID, model, turn);
  };
}

base::Result<std::shared_ptr<SetupResult>> SetupFromConfigWithOptions(std::shared_ptr<core::Config> cfg,
                                                                     SetupOptions opts) {
  if (!cfg) cfg = std::make_shared<core::Config>(core::DefaultConfig());
  if (base::TrimSpace(cfg->RuntimeAPI.BaseURL).empty()) {
    return std::unexpected(base::New("runtime API base URL is required for run billing"));
  }
  auto result = std::make_shared<SetupResult>(std::move(cfg), std::move(opts));
  std::unique_lock g(result->runtimeMu_);
  auto registry = std::make_shared<runs::SessionRuntimeRegistry>();
  result->registry_ = registry;
  result->runner_ = result->buildRunnerLocked(registry);
  if (result->runner_) result->BillingRuns = result->runner_->BillingRunFactory();
  g.unlock();
  result->bindRunFunctions();
  return result;
}

std::function<protocol::ConnectorCheckResult(const base::Context&, const protocol::ConnectorCheckRequest&)>
NewCLIConnectorCheckProvider(std::shared_ptr<CLIConnectorManager> manager) {
  return [manager](const base::Context& ctx, const protocol::ConnectorCheckRequest& req) {
    protocol::ConnectorCheckResult res;
    if (!manager) {
      res.Err = "CLI 连接器检查器未配置";
      return res;
    }
    const std::string& id = req.Connector.ID.empty() ? req.ConnectorID : req.Connector.ID;
    if (auto err = manager->Handle(ctx, id, req.Action, req.TargetSkillsDir)) res.Err = err.Text();
    return res;
  };
}

}  // namespace quillo::core::account::setup
