// The runner as the run manager's start function: the run's session runtime, its wiki store, its
// agent; the account set-up's wiring; the credential of the runner's own backend calls.
#include <atomic>
#include <shared_mutex>

#include <algorithm>
#include <set>

#include "adk/quillo-harness/agents/quilloperch/messages/history/compile.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/runs/history_adapt.h"
#include "quillo/core/sessions/builtin_skills.h"
#include "quillo/core/runs/run_context.h"
#include "quillo/core/runs/session_env.h"
#include "quillo/core/toolruntime/workspace.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/tracing/tracing.h"
#include "quillo/core/telemetry/recorder.h"

namespace quillo::core::runs {

namespace {

constexpr base::Duration wikiClientLimit = std::chrono::seconds(90);

}  // namespace


// ---- small parts of the run path


std::vector<std::string> enabledSkillNames(const std::vector<sessions::SessionSkill>& skills) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string v) {
    if (!v.empty() && seen.insert(v).second) out.push_back(std::move(v));
  };
  for (const auto& s : skills) {
    add(std::string(base::TrimSpace(s.Name)));
    add(sessions::skillDirFromLocation(s.Location));
  }
  return out;
}

void applyCacheExpireSnipConfig(const core::Config* cfg, const sessions::Session* session,
                                sessions::SessionRunConfig& runConfig) {
  if (!cfg || cfg->Compact.CacheExpireSnip.GapMinutes < 1) {
    runConfig.CacheExpireSnip.reset();
    return;
  }
  int64_t last = 0;
  if (session) {
    const base::Time t = session->CacheExpireLastUpdate();
    if (t != base::Time{}) last = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  runConfig.CacheExpireSnip = sessions::SessionCacheExpireSnip{
      .LastUpdateUnix = last,
      .GapMinutes = static_cast<int>(cfg->Compact.CacheExpireSnip.GapMinutes),
      .KeepRecent = static_cast<int>(cfg->Compact.CacheExpireSnip.KeepRecent)};
}

// ---- wiring

void SessionAgentRunner::SetCreditsClient(std::shared_ptr<CreditsClient> client) {
  EnsureRunLifecycle()->SetBillingRunFactory(
      client ? std::make_shared<CreditsBillingRunFactory>(std::move(client), clock_) : nullptr);
}

std::shared_ptr<runapi::BillingRunFactory> SessionAgentRunner::BillingRunFactory() const {
  return runLifecycle_ ? runLifecycle_->BillingRunFactory() : nullptr;
}

std::shared_ptr<RunLifecycle> SessionAgentRunner::EnsureRunLifecycle() { return runLifecycle_; }

void SessionAgentRunner::SetSandboxLifecycle(std::shared_ptr<core::sandbox::SandboxLifecycle> lifecycle) {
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

std::shared_ptr<DecodedEvents> SessionAgentRunner::decodedEventsOf(const std::string& sessionID) {
  // The sessions a user works in at once are few; an older one decodes its history again.
  constexpr size_t keptSessions = 8;
  std::lock_guard g(decodedMu_);
  auto& slot = decoded_[sessionID];
  slot.first = ++decodedReads_;
  if (!slot.second) slot.second = std::make_shared<DecodedEvents>();
  auto got = slot.second;
  if (decoded_.size() > keptSessions) {
    auto oldest = std::min_element(decoded_.begin(), decoded_.end(),
                                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
    decoded_.erase(oldest);
  }
  return got;
}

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

base::Result<ContinuationHistory> SessionAgentRunner::ReadSessionHistory(const base::Context& ctx,
                                                                         const std::string& sessionID) {
  if (!opts_.Sessions) return ContinuationHistory{};
  auto st = opts_.ConversationStore ? opts_.ConversationStore() : nullptr;
  if (!st) return std::unexpected(base::New("conversation store is unavailable"));
  // Shared records: what the last read of the session made of each is kept by the record, and a
  // list of the lineage of the last read's goes on from where that read ended.
  auto records = st->ReadSharedRecordList(ctx, sessionID);
  if (!records) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(base::Errorf("read continuation history: %w", records.error()));
  }
  const std::shared_ptr<DecodedEvents> decoded = decodedEventsOf(sessionID);
  std::lock_guard reading(decoded->ReadMu());
  if (auto usage = RunTokenUsageFromContext(ctx))
    usage->InitialContext = latestSharedTokenUsageContext(*records, decoded.get());
  auto events = adaptSharedRecordList(sessionID, *records, decoded.get());
  decoded->EndRead();
  if (!events) return std::unexpected(base::Errorf("decode continuation history: %w", events.error()));
  return ContinuationHistory{std::move(*events)};
}

// ---- what a run prepares beside the resolution of its id

struct SessionAgentRunner::preparedRun final : RunPreparation {
  uint64_t owner = 0;  // the preparing runner's preparerID_
  std::string sessionID;
  std::shared_ptr<sessions::Session> session;  // the session it read for
  base::Chan<std::monostate> done{1};          // closed when the preparation has ended
  // Set before done closes: the history read, when it succeeded, and its token-usage snapshot.
  std::optional<ContinuationHistory> history;
  std::optional<adk::sandbox::tokenusage::ContextSnapshot> initialContext;
};

std::shared_ptr<RunPreparation> SessionAgentRunner::PrepareRun(const base::Context& ctx,
                                                               const std::string& sessionID) {
  if (!opts_.ReadHistory || ctx.Err()) return nullptr;
  auto session = sessionOf(sessionID);
  std::shared_ptr<SessionContextManager> runtime;
  {
    std::unique_lock lk(lifecycleMu_);
    // An earlier run's preparation still loading what it read is waited for (a load ends at once):
    // this run then reads beside its own billing, as it would have a moment later.
    for (auto it = work_.find(sessionID); !closed_ && it != work_.end() && it->second->loading;
         it = work_.find(sessionID)) {
      auto busy = it->second;
      lk.unlock();
      (void)busy->done.Recv(ctx);
      lk.lock();
      if (ctx.Err()) return nullptr;
    }
    if (closed_ || work_.contains(sessionID)) return nullptr;
    // A session whose runtime a run built has had its history read: it is read locally again.
    runtime = registry_->Get(sessionID);
    if (!runtime || !runtimeConfigs_.contains(sessionID)) return nullptr;
  }
  auto prep = std::make_shared<preparedRun>();
  prep->owner = preparerID_;
  prep->sessionID = sessionID;
  prep->session = session;
  auto usage = std::make_shared<TokenUsageConfig>();
  const base::Context readCtx = WithRunTokenUsage(ctx, usage);
  const bool started = runTasks_.Go([this, prep, runtime, usage, readCtx](const base::Context& group) {
    struct closing {
      const preparedRun& p;
      ~closing() { p.done.Close(); }
    } closed{*prep};
    // Cancelled with the run, and when the runner closes.
    auto cancellable = base::WithCancel(readCtx);
    const base::Context rctx = cancellable.first;
    const base::CancelFunc cancel = cancellable.second;
    base::Subscription stop = group.Done().OnFire([cancel] { cancel(); });
    auto history = opts_.ReadHistory(rctx, prep->sessionID);
    if (!history || rctx.Err()) {
      cancel();
      return;
    }
    prep->history = std::move(*history);
    prep->initialContext = usage->InitialContext;
    // Loaded into the runtime under the session's mark, as an ensure would: the next ensure of the
    // session (this run's, or the next run's when this one was cancelled) comes after it.
    std::shared_ptr<sessionWork> work;
    {
      std::lock_guard g(lifecycleMu_);
      if (!closed_ && !rctx.Err() && !work_.contains(prep->sessionID) && registry_->Get(prep->sessionID) == runtime &&
          opts_.Sessions) {
        work = markLocked(rctx, prep->sessionID);
        work->loading = true;
      }
    }
    if (work) {
      runtime->LoadHistory(*prep->history);
      // Its events made as the agent reads them (kept by the runtime), and what the compile of
      // them decodes (kept for that compile).
      const auto events = runtime->History().SharedHistoryMessages();
      endWork(prep->sessionID, work);
      if (!rctx.Err()) adk::quillo_harness::agents::quilloperch::messages::history::WarmHistory(rctx, *events);
    }
    cancel();
  });
  return started ? prep : nullptr;
}

std::shared_ptr<SessionAgentRunner::preparedRun> SessionAgentRunner::preparedOf(const base::Context& ctx,
                                                                                const std::string& sessionID) const {
  auto prep = std::dynamic_pointer_cast<preparedRun>(RunPreparationFromContext(ctx));
  if (!prep || prep->owner != preparerID_ || prep->sessionID != sessionID) return nullptr;
  return prep;
}

std::optional<ContinuationHistory> SessionAgentRunner::takePreparedHistory(
    preparedRun* prepared, const std::shared_ptr<sessions::Session>& session, const base::Context& ctx) const {
  if (!prepared || !prepared->history || prepared->session != session) return std::nullopt;
  if (auto usage = RunTokenUsageFromContext(ctx)) usage->InitialContext = prepared->initialContext;
  std::optional<ContinuationHistory> out = std::move(prepared->history);
  prepared->history.reset();
  return out;
}

base::Result<base::Chan<runapi::RunEvent>> SessionAgentRunner::RunWithResolvedModel(
    const base::Context& parent, const std::string& sessionID, const std::string& runID,
    const protocol::ModelRef& model, const TurnPtr& given) {
  // A start without input gives the agent a text turn without text.
  const TurnPtr turn = given && !given->JSON.empty()
                           ? given
                           : adk::extagent::common::TurnOf(given ? given->Input : adk::extagent::common::UserInput{},
                                                           R"({"text":"","type":"text"})");
  base::Context ctx = adk::sandbox::runmeta::WithMetadata(
      parent, adk::sandbox::runmeta::Metadata{.SessionID = sessionID, .RunID = runID, .RequestID = ""});
  ctx = WithRunTokenUsage(ctx, std::make_shared<TokenUsageConfig>());
  base::Chan<runapi::RunEvent> events(128);
  ctx = rer_over::pkg::logs::AppendKVs(ctx, {"session_id", rer_over::pkg::diagnosticlog::truncate(sessionID, 128),
                                             "run_id", rer_over::pkg::diagnosticlog::truncate(runID, 128)});
  // 2: the run keeps the session runtime in use until its task ends; a start that fails gives it
  // back here, once.
  auto session = sessionOf(sessionID);
  if (session) {
    session->SetCurrentGroupID(runID);
    session->retainRuntime();
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> release = [session, released] {
    if (session && !released->exchange(true)) session->releaseRuntime();
  };
  auto fail = [&release](base::Error err) -> base::Result<base::Chan<runapi::RunEvent>> {
    release();
    return std::unexpected(std::move(err));
  };
  sessions::SessionRunConfig runConfig;
  std::string clientType, agent, userID;
  if (session) {
    runConfig = session->CurrentRunConfig();
    {
      std::shared_lock g(session->mu);
      if (!session->WorkspaceDir.empty()) runConfig.WorkSpaceDir = session->WorkspaceDir;
      clientType = session->ClientType;
      agent = session->Agent;
      userID = session->CreatorID;
    }
    runConfig = sessions::normalizeWikiRunConfig(sessionID, std::move(runConfig));
    applyCacheExpireSnipConfig(opts_.Cfg, session.get(), runConfig);
    ctx = WithSessionRunConfig(ctx, std::make_shared<const sessions::SessionRunConfig>(runConfig));
  }
  if (!opts_.ResolveModel) return fail(base::New("model catalog not configured"));
  auto resolved = opts_.ResolveModel(ctx, model);
  if (!resolved) return fail(resolved.error());
  const bool direct = resolved->Configer && resolved->Configer->Mode() == "direct";
  // 5: the run's data-warehouse record, unless the run manager attached one.
  if (!dw::AccumulatorFromContext(ctx)) {
    sessions::Session bare;
    bare.SessionID = sessionID;
    RunDWMetadata md = dwMetadataForRun(session ? session.get() : &bare, runID, true, turn.get(), model);
    md.ReportMode = direct ? "direct" : "proxy";
    md.TraceID = core::tracing::TraceIDFromContext(ctx);
    ctx = dw::EnsureRunContext(ctx, md).first;
  }
  ctx = runapi::WithRunReportMode(ctx, direct ? "direct" : "proxy");
  auto wiki = WikiStoreForRun(runConfig);
  if (!wiki) return fail(wiki.error());
  // 7: the history the preparation read (waited for, within the run's context) is taken.
  std::shared_ptr<preparedRun> prepared = preparedOf(parent, sessionID);
  if (prepared) {
    auto ended = prepared->done.Recv(ctx);
    if (ended || !base::Is(ended.error(), base::ErrChanClosed)) prepared.reset();
  }
  auto runtime = ensureSession(ctx, sessionID, runID, prepared.get());
  if (!runtime) return fail(runtime.error());
  // 8: the run works in the runtime's working directory.
  std::string workdir;
  {
    std::lock_guard g(lifecycleMu_);
    if (auto it = runtimeConfigs_.find(sessionID); it != runtimeConfigs_.end()) workdir = it->second.workdir;
  }
  if (!workdir.empty()) runConfig = SessionRunConfigWithWorkdir(runConfig, workdir);
  runConfig = prepareSessionEnvironment(clock_->Now(), opts_.OSName, std::move(runConfig));
  ctx = WithSessionRunConfig(ctx, std::make_shared<const sessions::SessionRunConfig>(runConfig));
  std::shared_ptr<telemetry::Recorder> recorder;
  {
    std::lock_guard g(lifecycleMu_);
    recorder = telemetry_;
  }
  (*runtime)->SetRuntimeAPIBaseURL(opts_.Cfg ? opts_.Cfg->RuntimeAPI.BaseURL : "");
  (*runtime)->SetTelemetry(recorder ? recorder : std::make_shared<telemetry::NoopRecorder>());
  {
    base::KeptScope kept;  // the store and the model's settings below live with the runtime
    (*runtime)->SetWikiStore(*wiki);
  }
  if (session) {
    if (auto written = WriteCanvasImageEditContextOf(runConfig.WorkSpaceDir, *turn); !written) {
      rer_over::pkg::logs::WithContext(ctx)
          ->WithError(written.error())
          ->Warn("[canvas] write canvas image edit context failed");
    }
  }
  // 11, 13: the run id is also the parent of the runtime's service calls.
  (*runtime)->Run().SetRunID(runID);
  // The account's data-source flags (the tool list's) and the parallel-tools policy below need
  // nothing of each other: when the flags are still to be asked, they are asked beside it.
  if (!(*runtime)->DataSources().DataSourcesKnown()) {
    (void)warmups_.Go([rt = *runtime](const base::Context&) { rt->DataSources().ReadDataSources(); });
  }
  if (session) {
    if (opts_.Cfg && opts_.Cfg->Agent.MaxGenerateTimes > 0)
      runConfig.MaxGenerateTimes = static_cast<int>(opts_.Cfg->Agent.MaxGenerateTimes);
    runConfig.ParallelTools = ParallelToolsPolicyForRun(ctx);
  }
  {
    base::KeptScope kept;
    (*runtime)->SetModelConfiger(resolved->Configer);
  }
  SessionRunControls& controls = (*runtime)->Run();
  controls.SetBrowserPluginEnabled(turn->Input.BrowserPluginEnabled);
  controls.SetAppID(turn->MismatchAt("appid") ? "" : std::string(base::TrimSpace(turn->Input.AppID)));
  const SessionHistoryReader& history = (*runtime)->History();
  const std::optional<std::string> previousExpert = runapi::lastExpertRoleFromHistory(*history.SharedHistoryMessages());
  auto expertID = runapi::expertIDOf(*turn);
  if (!expertID) return fail(expertID.error());
  std::shared_ptr<const ExpertRunSnapshot> expert;
  if (!expertID->empty()) {
    if (!opts_.ExpertPackages) return fail(base::New("expert package loader is unavailable"));
    auto loaded = opts_.ExpertPackages->LoadForRun(ctx, *expertID);
    if (!loaded) return fail(base::Errorf("load expert package: %w", loaded.error()));
    if (!*loaded) return fail(base::New("load expert package: empty snapshot"));
    expert = *loaded;
  }
  auto exec = std::make_shared<RunExecutionConfig>();
  exec->Session = runConfig;
  exec->Expert = expert;
  if (previousExpert && *previousExpert != *expertID) {
    ExpertTransition t;
    t.Previous = {*previousExpert, previousExpert->empty() ? "" : history.ExpertDisplayName(*previousExpert)};
    t.Current = {*expertID, expert && expert->ExpertID == *expertID ? expert->Name : ""};
    exec->ExpertTransition = t;
  }
  ctx = WithRunExecutionConfig(ctx, exec);
  auto factory = selectFactory(sessionID);
  if (!factory) return fail(factory.error());
  AgentRun run{.Factory = *factory,
               .Runtime = *runtime,
               .Input = turn,
               .Release = release,
               .SessionID = sessionID,
               .RunID = runID,
               .ClientType = clientType,
               .Agent = agent,
               .UserID = userID,
               .Events = events,
               .Recorder = opts_.Sessions ? runLifecycle_->Recorder() : nullptr,
               .SkillDirectives = skillDirectives_};
  auto started = StartAgentRun(ctx, std::move(run), runTasks_, &runSlots_);
  if (!started) return fail(started.error());
  return started;
}

base::Result<std::string> SessionAgentRunner::ResolveRunID(const base::Context& ctx,
                                                           const std::string& sessionID,
                                                           const std::string& clientRequestID,
                                                           const protocol::ModelRef& model,
                                                           const TurnPtr& turn) {
  return EnsureRunLifecycle()->ResolveRunID(ctx, sessionID, clientRequestID, model, turn);
}

void BindRunManager(Manager& manager, std::weak_ptr<SessionAgentRunner> runner) {
  const base::Error unavailable = base::New("account runtime is unavailable");
  manager.SetStartRunFunc(
      [runner, unavailable](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const TurnPtr& turn) -> base::Result<base::Chan<RunEvent>> {
        auto r = runner.lock();
        if (!r) return std::unexpected(unavailable);
        return r->RunWithResolvedModel(ctx, sessionID, runID, DefaultModelRef(), turn);
      });
  manager.SetStartRunWithModelFunc(
      [runner, unavailable](const base::Context& ctx, const std::string& sessionID, const std::string& runID,
                            const ModelRef& model,
                            const TurnPtr& turn) -> base::Result<base::Chan<RunEvent>> {
        auto r = runner.lock();
        if (!r) return std::unexpected(unavailable);
        return r->RunWithResolvedModel(ctx, sessionID, runID, model, turn);
      });
  manager.SetRunPreparer([runner](const base::Context& ctx, const std::string& sessionID,
                                  const TurnPtr&) -> std::shared_ptr<RunPreparation> {
    auto r = runner.lock();
    if (!r || !r->BillingRunFactory()) return nullptr;  // the id is not waited for: nothing to overlap
    return r->PrepareRun(ctx, sessionID);
  });
  manager.SetRunIDResolver([runner, unavailable](const base::Context& ctx, const std::string& sessionID,
                                                 const std::string& runID, const ModelRef& model,
                                                 const TurnPtr& turn) -> base::Result<std::string> {
    auto r = runner.lock();
    if (!r) return std::unexpected(unavailable);
    if (!r->BillingRunFactory()) return runID;  // nothing bills the run: the drawn id stands
    return r->ResolveRunID(ctx, sessionID, runID, model, turn);
  });
}

}  // namespace quillo::core::runs
