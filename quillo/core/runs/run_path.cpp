// The runner as the run manager's start function: the run's session runtime, its wiki store, its
// agent; the account set-up's wiring; the credential of the runner's own backend calls.
#include <atomic>
#include <shared_mutex>

#include "base/strings.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::runs {

namespace {

constexpr base::Duration wikiClientLimit = std::chrono::seconds(90);

// normalizedAgentInput is the input an agent gets: an empty one becomes an empty text input.
std::string normalizedAgentInput(const std::string& input) {
  if (input.empty()) return R"({"text":"","type":"text"})";
  return input;
}

}  // namespace

// ---- wiring

void SessionAgentRunner::SetCreditsClient(std::shared_ptr<CreditsClient> client) {
  EnsureRunLifecycle()->SetBillingRunFactory(
      client ? std::make_shared<CreditsBillingRunFactory>(std::move(client), clock_) : nullptr);
}

std::shared_ptr<processor::BillingRunFactory> SessionAgentRunner::BillingRunFactory() const {
  return runLifecycle_ ? runLifecycle_->BillingRunFactory() : nullptr;
}

std::shared_ptr<RunLifecycle> SessionAgentRunner::EnsureRunLifecycle() {
  if (!runLifecycle_)
    runLifecycle_ = std::make_shared<RunLifecycle>(opts_.Sessions, opts_.ConversationStore, clock_);
  runLifecycle_->SetConversationStoreOwner(opts_.ConversationStore);
  return runLifecycle_;
}

void SessionAgentRunner::SetSandboxLifecycle(std::shared_ptr<methods::account::SandboxLifecycle> lifecycle) {
  std::lock_guard g(lifecycleMu_);
  sandboxLifecycle_ = std::move(lifecycle);
}

void SessionAgentRunner::SetWorkspaceFolderProvider(std::function<std::string()> provider) {
  std::lock_guard g(lifecycleMu_);
  opts_.WorkspaceFolderProvider = std::move(provider);
}

void SessionAgentRunner::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  std::lock_guard g(lifecycleMu_);
  telemetry_ = recorder ? std::move(recorder) : std::make_shared<telemetry::NoopRecorder>();
}

void SessionAgentRunner::SetSkillInitializationCoordinator(
    std::shared_ptr<SkillInitializationCoordinator> c) {
  std::lock_guard g(lifecycleMu_);
  skillCoordinator_ = c ? std::move(c) : std::make_shared<SkillInitializationCoordinator>();
}

// ---- the run path

base::Result<std::shared_ptr<WikiPageStore>> SessionAgentRunner::WikiStoreForRun(
    const sessions::SessionRunConfig& runConfig) {
  const sessions::SessionRunConfig rc = sessions::normalizeWikiRunConfig("", runConfig);
  if (!rc.MemoryEnabled || !rc.WikiMode) return std::make_shared<LocalWikiPageStore>();
  if (!opts_.Cfg)
    return std::unexpected(base::New("create wiki memory client: runtime config is unavailable"));
  auto client = backendClient(wikiClientLimit);
  if (!client) return std::unexpected(base::Errorf("create wiki memory client: %w", client.error()));
  return std::make_shared<HTTPWikiPageStore>(*client, std::string(base::TrimSpace(rc.ResolvedAgentID)));
}

base::Result<AgentFactory> SessionAgentRunner::selectFactory(const std::string& sessionID) const {
  std::string sessionType;
  if (auto session = sessionOf(sessionID)) {
    std::shared_lock g(session->mu);
    sessionType = session->SessionType;
  }
  const std::string agentType =
      opts_.AgentTypeResolver ? opts_.AgentTypeResolver(sessionType) : "quilloperch";
  auto it = opts_.Agents.find(agentType);
  if (it == opts_.Agents.end() || !it->second)
    return std::unexpected(base::Errorf("unknown agent type: %s", agentType));
  return it->second;
}

base::Result<base::Chan<processor::RunEvent>> SessionAgentRunner::RunWithResolvedModel(
    const base::Context& ctx, const std::string& sessionID, const std::string& runID,
    const protocol::ModelRef& model, const std::string& agentInput) {
  auto session = sessionOf(sessionID);
  // The run keeps the session runtime in use until its agent releases it; a start that fails
  // gives it back here.
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> release = [session, released] {
    if (session && !released->exchange(true)) session->releaseRuntime();
  };
  sessions::SessionRunConfig runConfig;
  std::string clientType, agent;
  if (session) {
    session->SetCurrentGroupID(runID);
    session->retainRuntime();
    runConfig = session->CurrentRunConfig();
    std::shared_lock g(session->mu);
    if (!session->WorkspaceDir.empty()) runConfig.WorkSpaceDir = session->WorkspaceDir;
    clientType = session->ClientType;
    agent = session->Agent;
  }
  auto fail = [&release](base::Error err) -> base::Result<base::Chan<processor::RunEvent>> {
    release();
    return std::unexpected(std::move(err));
  };
  auto wiki = WikiStoreForRun(runConfig);
  if (!wiki) return fail(wiki.error());
  auto runtime = EnsureSession(ctx, sessionID, runID);
  if (!runtime) return fail(runtime.error());
  (*runtime)->SetRunID(runID);
  auto factory = selectFactory(sessionID);
  if (!factory) return fail(factory.error());
  auto events = (*factory)(AgentRunStart{.Ctx = ctx,
                                         .SessionID = sessionID,
                                         .RunID = runID,
                                         .Model = model,
                                         .AgentInput = normalizedAgentInput(agentInput),
                                         .ClientType = clientType,
                                         .Agent = agent,
                                         .Runtime = *runtime,
                                         .Wiki = *wiki,
                                         .Release = release});
  if (!events) return fail(events.error());
  return events;
}

base::Result<std::string> SessionAgentRunner::ResolveRunID(const base::Context& ctx,
                                                           const std::string& sessionID,
                                                           const std::string& clientRequestID,
                                                           const protocol::ModelRef& model,
                                                           const std::string& agentInput) {
  return EnsureRunLifecycle()->ResolveRunID(ctx, sessionID, clientRequestID, model, agentInput);
}

void BindRunManager(Manager& manager, std::weak_ptr<SessionAgentRunner> runner) {
  const base::Error unavailable = base::New("account runtime is unavailable");
  manager.SetStartRunFunc(
      [runner, unavailable](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const std::string& agentInput) -> base::Result<base::Chan<RunEvent>> {
        auto r = runner.lock();
        if (!r) return std::unexpected(unavailable);
        return r->RunWithResolvedModel(ctx, sessionID, runID, DefaultModelRef(), agentInput);
      });
  manager.SetStartRunWithModelFunc(
      [runner, unavailable](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const ModelRef& model,
                            const std::string& agentInput) -> base::Result<base::Chan<RunEvent>> {
        auto r = runner.lock();
        if (!r) return std::unexpected(unavailable);
        return r->RunWithResolvedModel(ctx, sessionID, runID, model, agentInput);
      });
  manager.SetRunIDResolver([runner, unavailable](const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& runID, const ModelRef& model,
                                                 const std::string& agentInput) -> base::Result<std::string> {
    auto r = runner.lock();
    if (!r) return std::unexpected(unavailable);
    if (!r->BillingRunFactory()) return runID;  // nothing bills the run: the drawn id stands
    return r->ResolveRunID(ctx, sessionID, runID, model, agentInput);
  });
}

}  // namespace quillo::core::runs
