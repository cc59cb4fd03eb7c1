#include "quillo/core/runs/runner.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/skilldirective/skilldirective.h"
#include "base/fs.h"
#include "base/intern_table.h"
#include "base/kept_descriptors.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "quillo/core/config.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "quillo/core/tracing/client_tracing.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {
// dataDirOf is the runner's data directory as its sessions' sandboxes name it: absolute and clean,
// empty when none is set.
std::string dataDirOf(const std::string& configured) {
  const std::string_view dir = base::TrimSpace(configured);
  if (dir.empty()) return {};
  auto abs = base::fs::Abs(std::string(dir));
  return base::fs::Clean(abs ? *abs : std::string(dir));
}
}  // namespace

const base::Error ErrRuntimeShutdownCleanupUnconfirmed = base::New("runtime shutdown cleanup is unconfirmed");

namespace {

constexpr base::Duration runtimeGCTick = std::chrono::seconds(60);
constexpr base::Duration runtimeIdleLimit = std::chrono::seconds(900);
constexpr base::Duration backendPolicyLimit = std::chrono::seconds(10);
constexpr base::Duration warmupLimit = std::chrono::seconds(20);

// hostRoadsIdleLimit is how long a session's runtime may sit idle before what its host roads act
// through (its confined file helper) ends: as long as its Python workers may, by their
// supervisor's idle limit.
base::Duration hostRoadsIdleLimit(const Config* cfg) {
  const base::Duration configured = PythonWorkerSupervisorConfigFor(cfg, nullptr).IdleTimeout;
  return configured > base::Duration::zero() ? configured : DefaultPythonWorkerIdleTimeout;
}

bool terminationUnconfirmed(const base::Error& err) {
  return base::Is(err, ErrPythonWorkerTerminationUnconfirmed) || base::Is(err, ErrManagedProcessTerminationUnconfirmed);
}

std::vector<sessions::ConnectorInfo> connectorInfosForSession(const std::shared_ptr<sessions::Session>& s) {
  if (!s) return {};
  auto list = s->CurrentConnectors();
  for (auto& c : list) c.AuthType.clear();  // the agent does not see how a connector signs in
  return list;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

// ---- session runtime

base::Error SessionContextManager::RunOperation(const base::Context&, std::string_view operation, std::string_view) {
  return base::Errorf("operator not configured: %s", operation);
}

namespace {
// supervisedWorkers are a runtime's Python workers, holding the runtime while the supervisor does.
std::shared_ptr<PythonWorkerSupervised> supervisedWorkers(const std::shared_ptr<SessionContextManager>& runtime) {
  return std::shared_ptr<PythonWorkerSupervised>(runtime, &runtime->PythonWorkers());
}
}  // namespace

base::Error WarmupPythonWorker(const base::Context& ctx, SessionContextManager* manager, std::string_view operation) {
  if (!manager) return {};
  if (auto err = manager->RunOperation(ctx, operation, R"({"code":"pass"})")) return err;
  const PythonChannel ch = operation == "python_exec_sandbox" ? PythonChannel::Managed : PythonChannel::FullAccess;
  PythonWorkerSupervised& workers = manager->PythonWorkers();
  if (workers.PythonWorkerSnapshotOf(ch).PID <= 0) return base::New("python worker did not start");
  PythonPingResult ping = workers.TryPingPythonWorker(ctx, ch);
  if (ping.Err) return base::Errorf("python warmup ping: %w", ping.Err);
  if (ping.Responded) return {};
  if (ping.Skipped && ping.Reason == "busy") return {};  // it is executing: started
  return base::New("python warmup worker did not answer ping");
}

// ---- registry

std::shared_ptr<SessionContextManager> SessionRuntimeRegistry::Get(const std::string& id) const {
  std::shared_lock g(mu_);
  auto it = runtimes_.find(id);
  return it == runtimes_.end() ? nullptr : it->second;
}

std::shared_ptr<SessionContextManager> SessionRuntimeRegistry::Take(const std::string& id) {
  std::unique_lock g(mu_);
  auto it = runtimes_.find(id);
  if (it == runtimes_.end()) return nullptr;
  auto m = std::move(it->second);
  runtimes_.erase(it);
  return m;
}

std::shared_ptr<SessionContextManager> SessionRuntimeRegistry::Put(const std::string& id,
                                                                   std::shared_ptr<SessionContextManager> m) {
  std::unique_lock g(mu_);
  auto& slot = runtimes_[id];
  return std::exchange(slot, std::move(m));
}

bool SessionRuntimeRegistry::PutIfAbsent(const std::string& id, std::shared_ptr<SessionContextManager> m) {
  std::unique_lock g(mu_);
  return runtimes_.emplace(id, std::move(m)).second;
}

std::vector<std::string> SessionRuntimeRegistry::SessionIDs() const {
  std::shared_lock g(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, m] : runtimes_) ids.push_back(id);
  return ids;
}

size_t SessionRuntimeRegistry::Len() const {
  std::shared_lock g(mu_);
  return runtimes_.size();
}

std::pair<base::Error, std::vector<CleanupHandle>> SessionRuntimeRegistry::CloseAll() {
  std::map<std::string, std::shared_ptr<SessionContextManager>> all;
  {
    std::unique_lock g(mu_);
    all.swap(runtimes_);
  }
  // One slow runtime (a worker that does not stop) must not hold the others' closing up.
  std::vector<base::Error> errs(all.size());
  std::vector<std::vector<CleanupHandle>> taken(all.size());
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(all.size());
    size_t i = 0;
    for (const auto& [id, m] : all) {
      tasks.emplace_back([&errs, &taken, i, m] {
        errs[i] = m->CloseWithError();
        taken[i] = m->Run().TerminationHandles();
      });
      ++i;
    }
  }
  std::vector<CleanupHandle> handles;
  for (auto& list : taken) {
    for (auto& h : list) handles.push_back(std::move(h));
  }
  return {base::Join(std::move(errs)), std::move(handles)};
}

// ---- runner

namespace {
std::atomic<uint64_t> preparers{0};
}  // namespace

SessionAgentRunner::SessionAgentRunner(SessionAgentRunnerOptions opts)
    : opts_(std::move(opts)),
      preparerID_(++preparers),
      warmups_(opts_.Lifetime),
      runTasks_(opts_.Lifetime),
      runSlots_(RunSlotsFor(opts_.Cfg ? opts_.Cfg->Agent.MaxConcurrentRuns : 0),
                {.Descriptors = CountOwnDescriptors,
                 .FreeKept = [this](int64_t want) { return EndIdleHostRoadsFor(want); }}) {
  clock_ = opts_.Clock ? opts_.Clock : &base::RealClock();
  registry_ = opts_.Registry ? opts_.Registry : std::make_shared<SessionRuntimeRegistry>();
  skillDirectives_ = adk::extagent::skilldirective::DefaultRegistry();
  if (!opts_.Parts) opts_.Parts = NewToollessRuntimeParts();
  processMgr_ = opts_.Parts->NewProcessManager(ProcessManagerConfig{
      .Lifetime = opts_.Lifetime, .NamespaceNetwork = opts_.Cfg && opts_.Cfg->Sandbox.LinuxNetworkNamespace});
  if (processMgr_)
    processMgr_->StartLoginEnvironmentCapture(opts_.Cfg ? opts_.Cfg->Sandbox.BashExecutablePath : "");
  if (base::TrimSpace(opts_.DataDir).empty()) opts_.DataDir = DefaultDataDir();
  if (!opts_.ApplyTracing) opts_.ApplyTracing = tracing::ApplyClientTracingConfig;
  if (!opts_.TracingPending) opts_.TracingPending = tracing::ClientTracingConfigPending;
  if (opts_.HistoryFromStore && !opts_.ReadHistory) {
    opts_.ReadHistory = [this](const base::Context& ctx, const std::string& sessionID) {
      return ReadSessionHistory(ctx, sessionID);
    };
  }
  if (!opts_.Recorder)
    opts_.Recorder =
        std::make_shared<RunRecorder>(opts_.Sessions, opts_.ConversationStore, clock_, opts_.Lifetime);
  runLifecycle_ = std::make_shared<RunLifecycle>(opts_.Recorder);
  skillCoordinator_ = std::make_shared<SkillInitializationCoordinator>();
  clientProviders_ =
      std::make_shared<const ClientProviders>(ClientProviders{.BashAuth = opts_.BashAuth,
                                                              .TimerTask = opts_.TimerTask,
                                                              .ConnectorManage = opts_.ConnectorManage,
                                                              .ConnectorResolve = opts_.ConnectorResolve});
  supervisor_ = std::make_unique<PythonWorkerSupervisor>(PythonWorkerSupervisorConfigFor(opts_.Cfg, clock_));
  parallelTools_ = std::make_unique<cache::Refreshed<std::vector<std::string>>>(
      [this](const base::Context& ctx) { return loadParallelTools(ctx); },
      cache::Refreshed<std::vector<std::string>>::Options{.Clock = clock_});
  dataSources_ = std::make_shared<accountDataSources>(opts_.Cfg, opts_.Credential, opts_.DataSourcesFetch,
                                                      opts_.Lifetime, clock_);
}

SessionAgentRunner::~SessionAgentRunner() { (void)Close(); }  // its error was reported to whoever closed first

std::shared_ptr<sessions::Session> SessionAgentRunner::sessionOf(const std::string& id) const {
  if (!opts_.Sessions) return nullptr;
  auto got = opts_.Sessions->Get(id);
  return got ? *got : nullptr;
}

std::string internal::SessionCCRegion(const std::shared_ptr<sessions::Session>& session,
                                      std::string_view configured) {
  if (session) {
    std::string region(base::TrimSpace(session->pythonRuntimeContext().second));
    if (!region.empty()) return region;
  }
  return std::string(base::TrimSpace(configured));
}

std::string SessionAgentRunner::resolveSessionCCRegion(
    const std::shared_ptr<sessions::Session>& session) const {
  return internal::SessionCCRegion(session,
                                   opts_.Cfg ? std::string_view(opts_.Cfg->BackendAPI.XCCRegion) : "");
}

base::Result<sessionRuntimeConfig> SessionAgentRunner::resolveSessionRuntimeConfig(
    const std::string& sessionID, const std::shared_ptr<sessions::Session>& session) {
  std::string workdir = opts_.Cfg ? opts_.Cfg->Sandbox.Workdir : "";
  std::optional<sessions::SessionProject> project;
  std::vector<std::string> readRoots;
  if (session) {
    sessions::SessionRunConfig rc;
    std::string sessionDir;
    {
      std::shared_lock g(session->mu);
      rc = session->RunConfig;
      sessionDir = session->WorkspaceDir;
      readRoots = {session->TargetSkillsDir, session->UserSkillsDir, session->OfficialSkillsDir,
                   session->BuiltinSkillsDir};
    }
    auto norm = sessions::normalizeSessionRunConfig(std::move(rc));
    if (!norm) return std::unexpected(norm.error());
    if (!norm->WorkSpaceDir.empty()) {
      workdir = norm->WorkSpaceDir;
    } else if (!sessionDir.empty()) {
      workdir = sessionDir;
    }
    project = norm->Project;
  }
  std::function<std::string()> folderProvider;
  {
    std::lock_guard g(lifecycleMu_);  // the provider may be replaced meanwhile; it is called without the lock
    folderProvider = opts_.WorkspaceFolderProvider;
  }
  std::string folder = WorkspaceFolderOf(folderProvider, opts_.Cfg);
  auto resolved = ResolveWorkspaceDir(workdir, opts_.DataDir, folder);
  if (!resolved) {
    rer_over::pkg::logs::WithFields({"workdir", workdir, "data_dir", opts_.DataDir, "err", resolved.error()})
        ->Warn("resolve session workspace directory failed");
    return std::unexpected(resolved.error());
  }
  sessionRuntimeConfig out{.workdir = *resolved, .workspaceFolder = folder};
  if (project) {
    for (const auto& w : project->Workspaces) {
      if (w.CWD) {
        out.workspaceRoots.push_back(*resolved);
        continue;
      }
      auto st = base::fs::Lstat(w.Path);
      if (!st && base::Is(st.error(), base::ErrNotExist)) continue;
      out.workspaceRoots.push_back(w.Path);
    }
  }
  if (!opts_.DataDir.empty()) readRoots.push_back(base::fs::Join({opts_.DataDir, "experts"}));
  out.readRoots = std::move(readRoots);
  out.toolRoots = ToolRuntimeRoots(opts_.Cfg);
  if (opts_.Cfg) {
    auto names = [](const std::string& setting) {
      std::vector<std::string> out;
      for (const auto& item : base::Split(setting, ","))
        if (auto name = std::string(base::TrimSpace(item)); !name.empty()) out.push_back(std::move(name));
      return out;
    };
    out.shownCredentialStores = names(opts_.Cfg->Sandbox.ShownCredentialStores);
    out.hiddenCredentialStores = names(opts_.Cfg->Sandbox.HiddenCredentialStores);
    out.writableHomeEntries = names(opts_.Cfg->Sandbox.WritableHomeEntries);
  }
  out.dataDir = dataDirOf(opts_.DataDir);
  if (!out.dataDir.empty()) out.confinedDir = ConfinedSessionDir(out.dataDir, sessionID);
  return out;
}

std::shared_ptr<SessionAgentRunner::sessionWork> SessionAgentRunner::markLocked(const base::Context& ctx,
                                                                                const std::string& sessionID) {
  auto work = std::make_shared<sessionWork>();
  auto [wctx, cancel] = base::WithCancel(ctx);
  work->ctx = wctx;
  work->cancel = cancel;
  work_[sessionID] = work;
  return work;
}

bool SessionAgentRunner::waitForWorkLocked(std::unique_lock<std::mutex>& lk, const std::string& sessionID,
                                           const base::Context& ctx, bool cancel) {
  for (;;) {
    auto it = work_.find(sessionID);
    if (it == work_.end() || closed_) return true;
    auto busy = it->second;
    if (cancel) busy->cancel();
    lk.unlock();
    (void)busy->done.Recv(ctx);  // ends when the work ends (the signal closes) or ctx does
    lk.lock();
    if (ctx.Err()) return false;
  }
}

void SessionAgentRunner::endWork(const std::string& sessionID, const std::shared_ptr<sessionWork>& work) {
  {
    std::lock_guard g(lifecycleMu_);
    auto it = work_.find(sessionID);
    if (it != work_.end() && it->second == work) work_.erase(it);
  }
  work->done.Close();
  work->cancel();
}

base::Result<std::shared_ptr<SessionContextManager>> SessionAgentRunner::EnsureSession(const base::Context& ctx,
                                                                                       const std::string& sessionID,
                                                                                       const std::string& runID) {
  return ensureSession(ctx, sessionID, runID, nullptr);
}

base::Result<std::shared_ptr<SessionContextManager>> SessionAgentRunner::ensureSession(const base::Context& ctx,
                                                                                       const std::string& sessionID,
                                                                                       const std::string& runID,
                                                                                       preparedRun* prepared) {
  std::shared_ptr<sessionWork> work;
  {
    std::unique_lock lk(lifecycleMu_);
    if (!waitForWorkLocked(lk, sessionID, ctx, false)) return std::unexpected(ctx.Err());
    if (closed_) return std::unexpected(base::New("session agent runner is closed"));
    if (auto err = ctx.Err()) return std::unexpected(err);
    work = markLocked(ctx, sessionID);
  }
  ensured steps;
  // What a session's runtime is made of, or its history loaded into, is kept for as long as the
  // runtime: it is made in the kept heap, apart from what the run makes and drops.
  auto got = [&] {
    base::KeptScope kept;
    return ensureMarked(*work, sessionID, runID, &steps, prepared);
  }();
  endWork(sessionID, work);
  // A runtime registered meanwhile under the id was replaced; closing it keeps its processes and
  // Python workers from living on unowned.
  if (steps.displaced) {
    if (auto err = closeRuntime(steps.displaced)) {
      rer_over::pkg::logs::WithFields({"component", "run", "operation", "runtime.replace", "session_id", sessionID,
                                       "err", rer_over::pkg::diagnosticlog::SafeError(err)})
          ->Warn("replaced session runtime did not close cleanly");
    }
    std::lock_guard g(lifecycleMu_);
    keepHandlesLocked(steps.displaced->Run().TerminationHandles());
  }
  if (!steps.fresh) {
    // A run of a warmed session makes it the latest used: its workers are the last to go.
    std::lock_guard g(lifecycleMu_);
    if (std::find(warmed_.begin(), warmed_.end(), sessionID) != warmed_.end()) {
      warmed_.remove(sessionID);
      warmed_.push_front(sessionID);
    }
    return got;
  }
  // The sandbox question can take seconds (the first one probes the sandbox): it is asked under
  // the caller's context, the work having ended, and without the runner's lock.
  const bool sandboxAvailable = steps.fresh->Sandbox().SandboxStatus(ctx);
  std::lock_guard g(lifecycleMu_);
  if (registry_->Get(sessionID) == steps.fresh) warmupPythonWorkerLocked(sessionID, steps.fresh, sandboxAvailable);
  return got;
}

base::Result<std::shared_ptr<SessionContextManager>> SessionAgentRunner::ensureMarked(const sessionWork& work,
                                                                                      const std::string& sessionID,
                                                                                      const std::string& runID,
                                                                                      ensured* steps,
                                                                                      preparedRun* prepared) {
  const base::Context& ctx = work.ctx;
  auto session = sessionOf(sessionID);
  auto existing = registry_->Get(sessionID);
  base::Result<ContinuationHistory> history = ContinuationHistory{};
  if (auto kept = takePreparedHistory(prepared, session, ctx)) {
    history = std::move(*kept);
  } else if (opts_.ReadHistory) {
    history = opts_.ReadHistory(ctx, sessionID);
  }
  // closedOrCancelled is the error that ends the work: the runner closed or the work cancelled.
  auto closedOrCancelled = [&]() -> base::Error {
    std::lock_guard g(lifecycleMu_);
    if (closed_) return base::New("session agent runner is closed");
    return ctx.Err();
  };
  if (auto err = closedOrCancelled()) return std::unexpected(err);
  if (!history) return std::unexpected(history.error());
  if (sessionOf(sessionID) != session || registry_->Get(sessionID) != existing) {
    return std::unexpected(base::New("session runtime changed while reading continuation history"));
  }
  if (session) session->touchRuntime();
  auto cfg = resolveSessionRuntimeConfig(sessionID, session);
  if (!cfg) return std::unexpected(cfg.error());

  // The session's other ensures, its removal and the idle pass wait for the mark: what is decided
  // under the lock holds while the runtime is configured, replaced or built without it.
  std::shared_ptr<SessionContextManager> stale;
  assemblyShared shared;
  {
    std::lock_guard g(lifecycleMu_);
    if (closed_) return std::unexpected(base::New("session agent runner is closed"));
    existing = registry_->Get(sessionID);
    if (existing) {
      auto it = runtimeConfigs_.find(sessionID);
      if (it == runtimeConfigs_.end() || !it->second.equal(*cfg)) {
        stale = registry_->Take(sessionID);
        existing = nullptr;
        runtimeConfigs_.erase(sessionID);
      }
    }
    if (existing) startRuntimeGCLocked();
    shared = {telemetry_, sandboxLifecycle_, skillCoordinator_};
  }
  if (existing) {
    if (session) existing->SetConnectorInfos(connectorInfosForSession(session));
    if (opts_.Sessions) existing->LoadHistory(*history);
    supervisor_->Start(opts_.Lifetime);
    supervisor_->Register(sessionID, supervisedWorkers(existing));
    return existing;
  }
  if (stale) {
    // The runtime of an older configuration stops its processes before the new one is built.
    supervisor_->Unregister(sessionID);
    if (opts_.ClearMemoryExhaustion) opts_.ClearMemoryExhaustion(sessionID);
    base::Error err = closeRuntime(stale);
    {
      std::lock_guard g(lifecycleMu_);
      keepHandlesLocked(stale->Run().TerminationHandles());
    }
    if (err) return std::unexpected(base::Errorf("close stale session runtime: %w", err));
    if (auto cerr = closedOrCancelled()) return std::unexpected(cerr);
  }
  // The server's own Python runtime is not waited for here: it is made beside the runs, and a
  // command or a Python worker of the runtime waits for it before it starts.
  auto built = assembleSessionRuntime(sessionID, runID, session, *cfg, shared);
  if (!built) return std::unexpected(base::New("session runtime parts built no runtime"));
  if (opts_.Sessions) {
    if (session) built->SetConnectorInfos(connectorInfosForSession(session));
    built->LoadHistory(*history);
  }
  keptRuntimeConfig kept = keptConfigOf(*cfg);
  base::Error ended;
  {
    std::lock_guard g(lifecycleMu_);
    if (closed_) {
      ended = base::New("session agent runner is closed");
    } else if (auto err = ctx.Err()) {
      ended = err;
    } else {
      if (auto displaced = registry_->Put(sessionID, built); displaced && displaced != built)
        steps->displaced = std::move(displaced);
      runtimeConfigs_[sessionID] = std::move(kept);
      startRuntimeGCLocked();
    }
  }
  if (ended) {
    // Removed or closed while it was built: the runtime was never handed out.
    (void)closeRuntime(built);
    std::lock_guard g(lifecycleMu_);
    keepHandlesLocked(built->Run().TerminationHandles());
    return std::unexpected(ended);
  }
  supervisor_->Start(opts_.Lifetime);
  supervisor_->Register(sessionID, supervisedWorkers(built));
  steps->fresh = built;
  return built;
}

SessionAgentRunner::keptRuntimeConfig SessionAgentRunner::keptConfigOf(sessionRuntimeConfig cfg) {
  // Never destroyed: runners may outlive it.
  static auto& alike = *new base::InternTable<sessionRuntimeConfig>;
  keptRuntimeConfig kept{.workdir = std::move(cfg.workdir),
                         .workspaceRoots = std::move(cfg.workspaceRoots),
                         .confinedDir = std::move(cfg.confinedDir)};
  cfg.workdir.clear();
  cfg.workspaceRoots.clear();
  cfg.confinedDir.clear();
  kept.alike =
      alike.Intern(std::move(cfg), [](const sessionRuntimeConfig& held, const sessionRuntimeConfig& made) {
        return held.equalButOwnFolders(made);
      });
  return kept;
}

void SessionAgentRunner::warmupPythonWorkerLocked(const std::string& sessionID,
                                                  std::shared_ptr<SessionContextManager> manager,
                                                  bool sandboxAvailable) {
  if (closed_ || !manager || !opts_.Cfg) return;
  if (base::TrimSpace(opts_.Cfg->Sandbox.PythonExecutablePath).empty() ||
      base::TrimSpace(opts_.Cfg->Sandbox.PythonRuntimeRoot).empty()) {
    return;
  }
  if (!warmupInFlight_.insert(sessionID).second) return;
  for (auto& id : touchWarmedLocked(sessionID)) retireQueue_.push_back(std::move(id));
  // The latest session first: of a burst of new sessions, those that stay warmed are warmed.
  warmQueue_.push_front(
      warmJob{.sessionID = sessionID, .manager = std::move(manager), .sandbox = sandboxAvailable});
  if (warmerRunning_) return;
  warmerRunning_ = true;
  if (!warmups_.Go([this](const base::Context& ctx) { warmLoop(ctx); })) {
    warmerRunning_ = false;
    for (const auto& j : warmQueue_) warmupInFlight_.erase(j.sessionID);
    warmQueue_.clear();
    retireQueue_.clear();
  }
}

// warmLoop warms the queued sessions' workers one session at a time, and retires those of the
// sessions that fell out of the warmed set; a session that fell out before its turn is not warmed.
void SessionAgentRunner::warmLoop(const base::Context& ctx) {
  for (;;) {
    std::vector<std::string> retire;
    std::optional<warmJob> job;
    {
      std::lock_guard g(lifecycleMu_);
      retire.swap(retireQueue_);
      if (retire.empty() && warmQueue_.empty()) {
        warmerRunning_ = false;
        return;
      }
      if (!warmQueue_.empty()) {
        job = std::move(warmQueue_.front());
        warmQueue_.pop_front();
        if (std::find(warmed_.begin(), warmed_.end(), job->sessionID) == warmed_.end()) {
          warmupInFlight_.erase(job->sessionID);
          job.reset();
        }
      }
    }
    retireWarmedWorkers(retire);
    if (!job) continue;
    warmSession(ctx, *job);
    std::lock_guard g(lifecycleMu_);
    warmupInFlight_.erase(job->sessionID);
  }
}

void SessionAgentRunner::warmSession(const base::Context& ctx, const warmJob& job) {
  struct step {
    std::string_view operation, label;
  };
  std::vector<step> steps = {{"jupyter_exec", "full-access Python worker"}};
  if (job.sandbox) steps.push_back({"python_exec_sandbox", "sandbox Python worker"});
  std::vector<base::Error> errs;
  for (const auto& st : steps) {
    auto [wctx, cancel] = base::WithTimeout(ctx, warmupLimit, *clock_);
    base::Error err = WarmupPythonWorker(wctx, job.manager.get(), st.operation);
    cancel();
    if (err) errs.push_back(base::Errorf("%s: %w", std::string(st.label), err));
  }
  base::Error joined = base::Join(std::move(errs));
  // Closing the runner cancels warm-ups: nothing to report then.
  if (joined && !(base::Is(joined, base::Canceled) && ctx.Err())) {
    rer_over::pkg::logs::Warn("[runtime] python worker warmup skipped for session: " + joined.Text());
  }
}

std::vector<std::string> SessionAgentRunner::touchWarmedLocked(const std::string& sessionID) {
  warmed_.remove(sessionID);
  warmed_.push_front(sessionID);
  int64_t limit = opts_.Cfg ? opts_.Cfg->Sandbox.PythonWarmSessions : 0;
  if (limit <= 0) limit = DefaultWarmPythonSessions;
  std::vector<std::string> out;
  while (static_cast<int64_t>(warmed_.size()) > limit) {
    out.push_back(std::move(warmed_.back()));
    warmed_.pop_back();
  }
  return out;
}

// retireWarmedWorkers ends the idle Python workers of sessions that fell out of the warmed set;
// a worker at work is left (the idle limit retires it later), and the session keeps its runtime.
void SessionAgentRunner::retireWarmedWorkers(const std::vector<std::string>& sessionIDs) {
  for (const auto& id : sessionIDs) {
    auto m = registry_->Get(id);
    if (!m) continue;
    const base::Time now = clock_->Now();
    for (PythonChannel ch : {PythonChannel::FullAccess, PythonChannel::Managed})
      (void)m->PythonWorkers().ReapIdlePythonWorker(now, base::Duration::zero(), ch);
  }
}

void SessionAgentRunner::startRuntimeGCLocked() {
  if (closed_ || runtimeGCStarted_) return;
  if (runtimeGC_.joinable()) runtimeGC_.join();  // a loop that ended by itself
  auto [stop, cancel] = base::WithCancel(opts_.Lifetime);
  runtimeGCStop_ = cancel;
  runtimeGCStarted_ = true;
  runtimeGC_ = std::jthread([this, stop] {
    base::SetThreadName("runtime-gc");
    runtimeGCLoop(stop);
    if (opts_.LoopEnded) opts_.LoopEnded("runtime collection", {});
  });
}

void SessionAgentRunner::runtimeGCLoop(const base::Context& stop) {
  base::Duration empty{};
  // The next wait starts when a pass has ended: passes never overlap and none is skipped.
  while (!clock_->Sleep(stop, runtimeGCTick)) {
    CleanupIdleSessions(clock_->Now());
    std::lock_guard g(lifecycleMu_);
    if (closed_) return;
    if (registry_->Len() > 0) {
      empty = {};
      continue;
    }
    empty += runtimeGCTick;
    if (empty > runtimeIdleLimit) {
      if (!stop.Err()) {
        runtimeGCStarted_ = false;
        runtimeGCStop_ = nullptr;
      }
      if (opts_.OnRuntimeCollectionEnded) opts_.OnRuntimeCollectionEnded();
      return;
    }
  }
}

std::vector<SessionAgentRunner::idleSession> SessionAgentRunner::idleSessionsLocked() const {
  std::vector<idleSession> out;
  for (const auto& id : registry_->SessionIDs()) {
    if (work_.contains(id)) continue;  // being built, replaced or retired
    auto session = sessionOf(id);
    if (!session) continue;
    auto [last, active] = session->RuntimeState();
    if (!active) out.push_back({id, std::move(session), last});
  }
  return out;
}

void SessionAgentRunner::CleanupIdleSessions(base::Time now) {
  std::vector<std::pair<std::string, std::shared_ptr<sessionWork>>> retiredIDs;
  std::vector<std::string> unregister;
  std::vector<std::shared_ptr<SessionContextManager>> retired;
  // The runtimes kept that sat idle as long as their Python workers may: their host roads end.
  std::vector<std::shared_ptr<SessionContextManager>> idleRoads;
  const base::Duration roadsIdle = hostRoadsIdleLimit(opts_.Cfg);
  // Close waits for a pass that began before it: the pass's close errors reach its result.
  struct counted {
    base::WaitGroup* wg = nullptr;
    ~counted() {
      if (wg) wg->Done();
    }
  } pass;
  {
    std::lock_guard g(lifecycleMu_);
    if (closed_ || !opts_.Sessions) return;
    idleCleanupWG_.Add();
    pass.wg = &idleCleanupWG_;
    // A retired session stays marked until its calls out have been made, so that a new ensure of
    // it registers its runtime only after them.
    auto retire = [&](const std::string& id, std::shared_ptr<SessionContextManager> m) {
      runtimeConfigs_.erase(id);
      warmed_.remove(id);
      retiredIDs.emplace_back(id, markLocked(opts_.Lifetime, id));
      unregister.push_back(id);
      retired.push_back(std::move(m));
    };
    for (const auto& [id, session, last] : idleSessionsLocked()) {
      if (now - last <= runtimeIdleLimit) {
        auto kept = now - last > roadsIdle ? registry_->Get(id) : nullptr;
        if (kept) idleRoads.push_back(std::move(kept));
        continue;
      }
      auto taken = registry_->Take(id);
      if (!taken) continue;
      auto [last2, active2] = session->RuntimeState();
      if (!active2) {
        retire(id, std::move(taken));
      } else if (!registry_->PutIfAbsent(id, taken)) {
        retire(id, std::move(taken));  // another runtime took the place meanwhile
      }
    }
  }
  // Ended without the runner's lock (the helper's end waits for its process); a run that began
  // meanwhile has its helper started again by its first file operation.
  for (const auto& m : idleRoads) m->EndIdleHostRoads();
  for (const auto& id : unregister) supervisor_->Unregister(id);
  {
    // What the retired sessions' history reads kept goes with their runtimes: the next run of one
    // reads its history anew.
    std::lock_guard g(decodedMu_);
    for (const auto& id : unregister) decoded_.erase(id);
  }
  std::shared_ptr<store::ConversationStore> conversation;
  if (!unregister.empty() && opts_.ConversationStore) conversation = opts_.ConversationStore();
  if (conversation)
    for (const auto& id : unregister) conversation->ReleaseSharedRecords(id);
  for (const auto& [id, work] : retiredIDs) {
    if (opts_.ClearMemoryExhaustion) opts_.ClearMemoryExhaustion(id);
    endWork(id, work);
  }
  for (const auto& m : retired) {
    if (auto err = closeRuntime(m)) {
      recordIdleCleanupError(err);
      if (terminationUnconfirmed(err)) rer_over::pkg::logs::Warn("[runtime] idle runtime cleanup remains unconfirmed");
    }
    std::lock_guard g(lifecycleMu_);
    keepHandlesLocked(m->Run().TerminationHandles());
  }
}

int64_t SessionAgentRunner::EndIdleHostRoadsFor(int64_t want) {
  // One pass at a time: two turns short of room at once must not each end helpers for both.
  std::lock_guard one(freeRoadsMu_);
  std::vector<std::pair<base::Time, std::shared_ptr<SessionContextManager>>> idle;
  {
    std::lock_guard g(lifecycleMu_);
    if (closed_ || !opts_.Sessions) return 0;
    for (const auto& s : idleSessionsLocked())
      if (auto m = registry_->Get(s.id)) idle.emplace_back(s.last, std::move(m));
  }
  std::stable_sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Ended without the runner's lock, as by the idle pass; what each frees is what the process's
  // holds count less once its helper ended (one already ended frees nothing).
  int64_t freed = 0;
  for (const auto& [last, m] : idle) {
    if (freed >= want) break;
    const int64_t before = base::KeptDescriptors();
    m->EndIdleHostRoads();
    freed += std::max<int64_t>(0, before - base::KeptDescriptors());
  }
  // Then their idle Python workers, dearer to start again than a helper (one at work is left).
  for (const auto& [last, m] : idle) {
    if (freed >= want) break;
    const int64_t before = base::KeptDescriptors();
    for (PythonChannel ch : {PythonChannel::FullAccess, PythonChannel::Managed})
      (void)m->PythonWorkers().ReapIdlePythonWorker(clock_->Now(), base::Duration::zero(), ch);
    freed += std::max<int64_t>(0, before - base::KeptDescriptors());
  }
  if (freed > 0)
    rer_over::pkg::logs::WithFields(
        {"component", "run", "operation", "runs.free_descriptors", "wanted", want, "freed", freed})
        ->Info("idle sessions' file helpers and Python workers ended to make room for a turn");
  return freed;
}

void SessionAgentRunner::keepHandlesLocked(std::vector<CleanupHandle> handles) {
  for (auto& h : handles) {
    if (h) unconfirmedTermination_.push_back(std::move(h));
  }
}

void SessionAgentRunner::recordIdleCleanupError(const base::Error& err) {
  if (!err) return;
  std::lock_guard g(lifecycleMu_);
  runtimeGCCleanupErr_ = base::Join(runtimeGCCleanupErr_, err);
}

void SessionAgentRunner::keepBrokerSession(const std::shared_ptr<SessionContextManager>& runtime,
                                           std::shared_ptr<BrokerSessionGrant> grant) {
  if (!runtime) {
    (void)grant->Close();
    return;
  }
  std::vector<std::shared_ptr<BrokerSessionGrant>> orphaned;
  {
    std::lock_guard g(brokerMu_);
    // A runtime closed past the runner (gone without closeRuntime) leaves its session here.
    for (auto it = brokerSessions_.begin(); it != brokerSessions_.end();) {
      if (it->second.first.expired()) {
        orphaned.push_back(std::move(it->second.second));
        it = brokerSessions_.erase(it);
      } else {
        ++it;
      }
    }
    brokerSessions_[runtime.get()] = {runtime, std::move(grant)};
  }
  for (auto& o : orphaned) (void)o->Close();
}

void SessionAgentRunner::closeBrokerSession(const SessionContextManager* runtime) {
  std::shared_ptr<BrokerSessionGrant> grant;
  {
    std::lock_guard g(brokerMu_);
    auto it = brokerSessions_.find(runtime);
    if (it == brokerSessions_.end()) return;
    grant = std::move(it->second.second);
    brokerSessions_.erase(it);
  }
  if (auto err = grant->Close()) {
    rer_over::pkg::logs::WithFields({"component", "run", "err", rer_over::pkg::diagnosticlog::SafeError(err)})
        ->Warn("close velocli broker session failed");
  }
}

base::Error SessionAgentRunner::closeRuntime(const std::shared_ptr<SessionContextManager>& runtime) {
  base::Error err = runtime->CloseWithError();
  closeBrokerSession(runtime.get());
  return err;
}

base::Error SessionAgentRunner::RemoveSessionRuntime(const std::string& sessionID) {
  std::shared_ptr<SessionContextManager> taken;
  std::shared_ptr<sessionWork> work;
  {
    // The session's work in flight is cancelled and waited for: the removal comes after it, and
    // the session stays marked until the calls out below have been made.
    std::unique_lock lk(lifecycleMu_);
    (void)waitForWorkLocked(lk, sessionID, base::WithoutCancel(opts_.Lifetime), true);  // cancelled: it ends
    taken = registry_->Take(sessionID);
    runtimeConfigs_.erase(sessionID);
    warmed_.remove(sessionID);
    if (!closed_) work = markLocked(opts_.Lifetime, sessionID);
  }
  if (opts_.ClearMemoryExhaustion) opts_.ClearMemoryExhaustion(sessionID);
  if (taken) supervisor_->Unregister(sessionID);
  if (work) endWork(sessionID, work);
  base::Error err;
  if (taken) {
    err = closeRuntime(taken);
    std::lock_guard g(lifecycleMu_);
    keepHandlesLocked(taken->Run().TerminationHandles());
  }
  opts_.Parts->SessionRemoved(sessionID);
  // Once its runtime is closed nothing of the session runs in its sandbox: what the sandbox kept
  // of it on disk goes too (its folder, with the session's own /tmp, its record of what it held,
  // and the copies it handed the client), whether or not a runtime of it was live. The folders are
  // removed without following their links.
  if (const std::string data = dataDirOf(opts_.DataDir); !data.empty()) {
    for (const std::string& path : {ConfinedSessionDir(data, sessionID), HeldRepositoriesRecord(data, sessionID),
                                    SharedFilesDir(data, sessionID)}) {
      if (path.empty()) continue;
      if (base::Error rmErr = base::fs::RemoveAll(path))
        rer_over::pkg::logs::WithFields({"session_id", sessionID, "path", path, "err", rmErr})
            ->Warn("remove what the sandbox kept of a removed session failed");
    }
  }
  return err;
}

base::Error SessionAgentRunner::Close() {
  std::lock_guard once(closeMu_);
  std::vector<std::shared_ptr<sessionWork>> inFlight;
  {
    std::lock_guard g(lifecycleMu_);
    if (closeDone_) return closeErr_;
    closed_ = true;
    for (auto& [id, work] : work_) {
      work->cancel();
      inFlight.push_back(work);
    }
    if (runtimeGCStop_) runtimeGCStop_();
    runtimeGCStarted_ = false;
    runtimeGCStop_ = nullptr;
    runtimeConfigs_.clear();
    if (tracingPrewarmCancel_) tracingPrewarmCancel_();
  }
  // Every source of new work is cut above; the sessions' work in flight and the running tasks end
  // next, and only then are the runtimes and the managed processes closed.
  for (const auto& work : inFlight) (void)work->done.Recv(base::WithoutCancel(opts_.Lifetime));
  warmups_.Close();
  runTasks_.Close();
  supervisor_->Stop();
  if (opts_.RuntimeRetirementJoinHook) opts_.RuntimeRetirementJoinHook();
  if (tracingPrewarm_.joinable()) tracingPrewarm_.join();
  if (runtimeGC_.joinable()) runtimeGC_.join();
  idleCleanupWG_.Wait();
  const size_t runtimes = registry_->Len();
  auto [regErr, handles] = registry_->CloseAll();
  {
    // Every runtime is closed: their sessions on the broker go with them.
    std::map<const SessionContextManager*,
             std::pair<std::weak_ptr<SessionContextManager>, std::shared_ptr<BrokerSessionGrant>>>
        grants;
    {
      std::lock_guard g(brokerMu_);
      grants.swap(brokerSessions_);
    }
    for (auto& [m, held] : grants) (void)held.second->Close();
  }
  base::Error processErr;
  if (processMgr_) {
    processErr = processMgr_->Close();
    for (auto& h : processMgr_->TerminationHandles()) handles.push_back(std::move(h));
  }
  base::Error err;
  {
    std::lock_guard g(lifecycleMu_);
    err = base::Join(regErr, processErr, runtimeGCCleanupErr_);
    if (terminationUnconfirmed(err)) err = base::Join(ErrRuntimeShutdownCleanupUnconfirmed, err);
    for (auto& h : handles) unconfirmedTermination_.push_back(std::move(h));
    closeErr_ = err;
    closeDone_ = true;
  }
  rer_over::pkg::logs::WithFields(
      {"component", "run", "operation", "runner.close", "runtimes", runtimes, "complete", !err})
      ->Info("session agent runner closed");
  return err;
}

std::vector<CleanupHandle> SessionAgentRunner::Cleanup() {
  std::lock_guard g(lifecycleMu_);
  return std::exchange(unconfirmedTermination_, {});
}

// ---- per-run policies

namespace {

// backendClientFor is a backend API client of the runner's own calls.
base::Result<std::shared_ptr<serverapi::Client>> backendClientFor(const core::Config* cfg,
                                                                  const serverapi::CredentialProvider& credential,
                                                                  const base::Context& lifetime,
                                                                  base::Duration timeout) {
  if (!cfg) return std::unexpected(base::New("runtime config is unavailable"));
  auto c = serverapi::New(cfg->RuntimeAPI.BaseURL, quillo::internal::cloudhttp::NewClient("server_api", timeout),
                          credential, lifetime);
  if (!c) return std::unexpected(c.error());
  (*c)->SetXCCRegion(base::TrimSpace(cfg->BackendAPI.XCCRegion));
  return *c;
}

const base::Error errNotSignedIn = base::New("not signed in");

// dataSourcesLimit bounds the question of the account's data sources.
constexpr base::Duration dataSourcesLimit = std::chrono::seconds(3);

}  // namespace

base::Result<std::shared_ptr<serverapi::Client>> SessionAgentRunner::backendClient(
    base::Duration timeout) const {
  return backendClientFor(opts_.Cfg, opts_.Credential, opts_.Lifetime, timeout);
}

// accountDataSources asks the account's flags through a backend client of its own: it holds what
// the question needs by value, as a session runtime may hold it past the runner.
class SessionAgentRunner::accountDataSources final : public AccountDataSources {
 public:
  using fetchFunc = std::function<base::Result<serverapi::SearchDataSources>(const base::Context&)>;
  accountDataSources(const core::Config* cfg, serverapi::CredentialProvider credential, fetchFunc fetch,
                     base::Context lifetime, const base::Clock* clock)
      : flags_(
            [cfg, credential = std::move(credential), fetch = std::move(fetch), lifetime = std::move(lifetime),
             clock](const base::Context& ctx) -> base::Result<DataSourceFlags> {
              if (!credential || !credential()) return std::unexpected(errNotSignedIn);
              auto [fctx, cancel] = base::WithTimeout(ctx, dataSourcesLimit, *clock);
              base::Result<serverapi::SearchDataSources> got = std::unexpected(base::New("no backend client"));
              if (fetch) {
                got = fetch(fctx);
              } else if (auto client = backendClientFor(cfg, credential, lifetime, dataSourcesLimit)) {
                got = (*client)->GetSearchDataSources(fctx);
              } else {
                got = std::unexpected(client.error());
              }
              cancel();
              if (!got) return std::unexpected(got.error());
              return DataSourceFlags{.Academic = got->Academic, .Macro = got->Macro};
            },
            {.Clock = clock}) {}

  base::Result<DataSourceFlags> Get(const base::Context& ctx) override { return flags_.Get(ctx); }
  bool Known() const override { return flags_.Kept().has_value(); }

 private:
  cache::Refreshed<DataSourceFlags> flags_;
};

std::shared_ptr<AccountDataSources> SessionAgentRunner::DataSources() const { return dataSources_; }

std::vector<std::string> SessionAgentRunner::ParallelToolsPolicyForRun(const base::Context& ctx) {
  if (!opts_.Cfg) return {};
  // A question the run asks itself is bounded by its own limit, not by the run: one run's
  // cancellation must not leave every later run serial.
  auto tools = parallelTools_->Get(ctx, base::WithoutCancel(ctx));
  return tools ? *tools : std::vector<std::string>{};
}

base::Result<std::vector<std::string>> SessionAgentRunner::loadParallelTools(const base::Context& ctx) {
  if (!opts_.Credential || !opts_.Credential()) return std::unexpected(errNotSignedIn);  // asked once signed in
  auto [fctx, cancel] = base::WithTimeout(ctx, backendPolicyLimit, *clock_);
  std::optional<serverapi::ParallelToolsPolicy> policy;
  if (opts_.ParallelPolicyFetch) {
    if (auto got = opts_.ParallelPolicyFetch(fctx)) policy = *got;
  } else if (auto client = backendClient(backendPolicyLimit)) {
    auto got = (*client)->GetParallelToolsPolicy(fctx);
    if (got) {
      policy = *got;
    } else {
      dispatch::logOperationFailure(ctx, "parallel_tools", "fetch_policy", "", "", "", got.error());
    }
  }
  cancel();
  // A failed or unusable policy is kept as it is (serial) for the runner's life.
  std::vector<std::string> tools;
  if (policy && policy->Enabled && policy->Version == 1 && !policy->Tools.empty()) tools = policy->Tools;
  std::string reason;
  if (tools.empty()) {
    if (!policy) {
      reason = "fetch_failed";
    } else if (!policy->Enabled) {
      reason = "policy_disabled";
    } else if (policy->Version == 1) {
      reason = "empty_tools";
    } else {
      reason = "version_unsupported";
    }
  }
  rer_over::pkg::logs::WithContext(ctx)
      ->WithFields({"component", "run", "operation", "parallel_tools", "stage", "resolve_policy", "mode",
                    tools.empty() ? "serial" : "parallel", "enabled", !tools.empty(), "tool_count", tools.size(),
                    "tools", joinNames(tools), "policy_received", policy.has_value(), "policy_enabled",
                    policy ? policy->Enabled : false, "policy_version", policy ? policy->Version : int64_t(0),
                    "serial_reason", reason})
      ->Info("parallel tools policy resolved");
  return tools;
}

void SessionAgentRunner::StartAccountPrewarm(base::Chan<std::monostate> credentialChanges) {
  std::lock_guard g(lifecycleMu_);
  if (closed_ || tracingPrewarmCancel_) return;
  auto [ctx, cancel] = base::WithCancel(opts_.Lifetime);
  tracingPrewarmCancel_ = cancel;
  tracingPrewarm_ = std::jthread([this, ctx, changes = std::move(credentialChanges)] {
    base::SetThreadName("account-prewarm");
    do {
      warmAccount();
      EnsureClientTracingConfig(ctx);
    } while (changes.Recv(ctx));
    if (opts_.LoopEnded) opts_.LoopEnded("tracing prewarm", {});
  });
}

void SessionAgentRunner::warmAccount() {
  if (!opts_.Credential || !opts_.Credential()) return;
  // Each question on a task of its own, so that none waits for another's answer; a run that
  // needs one meanwhile waits for that question instead of asking again.
  // (Get, not a second question when one was answered or is under way meanwhile.)
  if (opts_.Cfg && !parallelTools_->Kept())
    (void)warmups_.Go([this](const base::Context& ctx) { (void)parallelTools_->Get(ctx); });
  if (!dataSources_->Known())
    (void)warmups_.Go([ds = dataSources_](const base::Context& ctx) { (void)ds->Get(ctx); });
  if (accountWarmed_.exchange(true)) return;
  for (const auto& warm : opts_.AccountWarmers) {
    if (warm) (void)warmups_.Go([warm](const base::Context& ctx) { warm(ctx); });
  }
}

void SessionAgentRunner::EnsureClientTracingConfig(const base::Context& ctx) {
  if (!opts_.Cfg || !opts_.TracingPending()) return;
  {
    std::lock_guard g(clientTracingMu_);
    if (clientTracingFetched_) return;
    if (!opts_.Credential || !opts_.Credential()) return;  // the next credential change tries again
    clientTracingFetched_ = true;
  }
  auto [fctx, cancel] = base::WithTimeout(ctx, backendPolicyLimit, *clock_);
  std::optional<serverapi::TraceConfig> got;
  if (opts_.TraceConfigFetch) {
    if (auto r = opts_.TraceConfigFetch(fctx)) got = *r;
  } else if (auto client = backendClient(backendPolicyLimit)) {
    auto r = (*client)->GetTraceConfig(fctx);
    if (r) {
      got = *r;
    } else {
      dispatch::logOperationFailure(ctx, "client_tracing_config", "fetch_config", "", "", "", r.error());
    }
  }
  cancel();
  if (!got) return;
  auto log = rer_over::pkg::logs::WithContext(ctx)->WithFields(
      {"component", "run", "operation", "client_tracing_config", "stage", "resolve_config"});
  if (got->Version != 1) {
    log->WithFields({"server_version", got->Version, "client_version", 1})
        ->Warn("client tracing config: unsupported version; tracing stays disabled");
    return;
  }
  tracing::TracingServerConfig server{.ServiceName = got->ServiceName,
                                      .Envelope = {got->EnvelopePublicKeyPEM, got->EnvelopeIV},
                                      .FlushInterval = got->FlushInterval,
                                      .FlushJitter = got->FlushJitter,
                                      .HTTPTimeout = got->HTTPTimeout,
                                      .ClockSyncInterval = got->ClockSyncInterval,
                                      .MaxRetries = got->MaxRetries,
                                      .SizeTriggerBytes = got->SizeTriggerBytes,
                                      .SpillMaxBytes = got->SpillMaxBytes};
  if (opts_.ApplyTracing(server)) {
    log->WithFields({"source", "server", "version", got->Version, "endpoint", opts_.Cfg->Tracing.Endpoint})
        ->Info("tracing: config resolved from server");
  } else {
    log->WithFields({"configured", server.Envelope.Configured()})
        ->Warn("client tracing config: server returned no usable envelope; tracing stays disabled");
  }
}

}  // namespace quillo::core::runs
