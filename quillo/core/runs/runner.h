// SessionAgentRunner owns one tool runtime per live session of an account and hands the run path
// the runtime of a session, reusing it while the session's runtime configuration stays equal.
// It decides how a new runtime is assembled (runtime_assembly.cpp) and leaves building its parts
// to SessionRuntimeParts; it is the run manager's start function (BindRunManager).
//
//   auto runner = std::make_shared<runs::SessionAgentRunner>(runs::SessionAgentRunnerOptions{...});
//   runs::BindRunManager(*manager, runner);
//   ...
//   base::Error err = runner->Close();  // the account runtime retires
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "quillo/core/cache/refreshed.h"
#include "quillo/core/models/models.h"
#include "quillo/core/runapi/run_api.h"
#include "quillo/core/runs/lifecycle.h"
#include "quillo/core/runs/run_slots.h"
#include "quillo/core/runs/run_task.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/toolruntime/runtime_parts.h"
#include "quillo/core/toolruntime/runtime_settings.h"
#include "quillo/core/toolruntime/supervisor.h"
#include "quillo/core/toolruntime/termination.h"
#include "quillo/core/toolruntime/workspace.h"

namespace quillo::core {
struct Config;
class BrokerSessionGrant;
}
namespace quillo::core::tracing {
struct TracingServerConfig;
}

namespace quillo::core::runs {

class DecodedEvents;


class Manager;
class RunPreparation;
// DefaultWarmPythonSessions is how many sessions keep warmed Python workers when the setting
// (sandbox.python_warm_sessions) is 0 or absent.
inline constexpr int64_t DefaultWarmPythonSessions = 4;

class SessionAgentRunner;

// MetricSkillLinksTotal counts how skills were linked into a session (label result: "symlink",
// "junction", "copy", "failed").
inline constexpr std::string_view MetricSkillLinksTotal = "app_server_skill_links_total";

class HTTPWikiPageStore;
// WikiPageStore names the store a run's wiki pages go to; the session runtime makes the store
// itself (SessionContextManager::SetWikiStore) from this choice.
class WikiPageStore {
 public:
  virtual ~WikiPageStore() = default;
  // Backend is the backend's store of an agent, or null for pages kept in memory.
  virtual const HTTPWikiPageStore* Backend() const { return nullptr; }
};
// LocalWikiPageStore keeps the pages in memory, for runs without wiki memory.
class LocalWikiPageStore final : public WikiPageStore {};
// HTTPWikiPageStore keeps an agent's pages in the backend's memory pages.
class HTTPWikiPageStore final : public WikiPageStore {
 public:
  HTTPWikiPageStore(std::shared_ptr<serverapi::Client> client, std::string agentID)
      : client_(std::move(client)), agentID_(std::move(agentID)) {}
  const HTTPWikiPageStore* Backend() const override { return this; }
  const std::shared_ptr<serverapi::Client>& Client() const { return client_; }
  const std::string& AgentID() const { return agentID_; }

 private:
  std::shared_ptr<serverapi::Client> client_;
  std::string agentID_;
};


// ---- small parts of the run path
// enabledSkillNames: each skill's trimmed name, then the folder of its location
// (sessions::skillDirFromLocation), each once.
std::vector<std::string> enabledSkillNames(const std::vector<sessions::SessionSkill>& skills);
// applyCacheExpireSnipConfig sets the run's cache-expiry snipping from the configuration (cleared
// unless gap_minutes is at least 1).
void applyCacheExpireSnipConfig(const core::Config* cfg, const sessions::Session* session,
                                sessions::SessionRunConfig& runConfig);

namespace internal {
// SessionCCRegion is the session's Python region, trimmed, else the configured region, trimmed.
std::string SessionCCRegion(const std::shared_ptr<sessions::Session>& session, std::string_view configured);
}  // namespace internal

// BindRunManager makes runner the run manager's start functions and run-id resolver. Each fails
// with "account runtime is unavailable" once the runner is gone. Without billing (no credits
// client) a run keeps the id the manager drew.
void BindRunManager(Manager& manager, std::weak_ptr<SessionAgentRunner> runner);

// SessionRuntimeRegistry holds the session runtimes of an account by session id.
class SessionRuntimeRegistry {
 public:
  std::shared_ptr<SessionContextManager> Get(const std::string& sessionID) const;
  std::shared_ptr<SessionContextManager> Take(const std::string& sessionID);
  // Put stores m, replacing (not closing) a runtime registered under the id; the replaced one is
  // returned, for its owner to close.
  std::shared_ptr<SessionContextManager> Put(const std::string& sessionID, std::shared_ptr<SessionContextManager> m);
  // PutIfAbsent stores m unless a runtime is registered; false when one was.
  bool PutIfAbsent(const std::string& sessionID, std::shared_ptr<SessionContextManager> m);
  std::vector<std::string> SessionIDs() const;
  size_t Len() const;
  // CloseAll takes every runtime registered now and closes them side by side, one task each: the
  // joined errors and the handles of unconfirmed terminations. A runtime registered meanwhile
  // stays registered and open.
  std::pair<base::Error, std::vector<CleanupHandle>> CloseAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SessionContextManager>> runtimes_;
};

struct SessionAgentRunnerOptions {
  // Lifetime is the context the runner's background loops (runtime collection, the Python
  // supervisor's ticks, the tracing pre-warm) run under: the assembly's root. They end with it or
  // at Close.
  base::Context Lifetime;
  const core::Config* Cfg = nullptr;  // may be null; must outlive the runner
  // PreparePythonRuntime makes the server's own Python runtime (the one Cfg names when none was
  // configured) usable: the session runtimes' commands (which find its python on their PATH) and
  // Python workers call it before they start; a run does not wait for it. Empty for a configured
  // runtime.
  std::function<base::Error(const base::Context&)> PreparePythonRuntime;
  std::shared_ptr<sessions::RuntimeSessionRegistry> Sessions;  // may be null
  std::shared_ptr<SessionRuntimeRegistry> Registry;            // a fresh one when null
  std::string DataDir;                                         // the default data directory when empty
  // SandboxFacts are the server's facts every session's sandbox policy is made from
  // (adk/sandbox/policy), gathered once at start (ServerSandboxFacts): its protected files (the
  // credential file, the configuration file, which holds model keys), the data folder's hidden
  // parts and what the host tells of itself. They are taken as they are.
  adk::sandbox::policy::ServerFacts SandboxFacts;
  // ReadHistory reads a session's continuation history (no history when empty, unless
  // HistoryFromStore is set: then the runner's ReadSessionHistory).
  std::function<base::Result<ContinuationHistory>(const base::Context&, const std::string&)> ReadHistory;
  bool HistoryFromStore = false;
  // ResolveModel resolves a run's model reference (the shared model catalog's Resolve); runs fail
  // with "model catalog not configured" without it.
  std::function<base::Result<models::Resolution>(const base::Context&, const protocol::ModelRef&)> ResolveModel;
  // ExpertPackages loads the expert package a run names (may be null).
  std::shared_ptr<ExpertPackageLoader> ExpertPackages;
  // OSName is the operating system the session environment names ("linux" on this platform).
  std::string OSName = "linux";
  // Parts builds the runtimes' parts and the process manager (NewToollessRuntimeParts when null).
  std::shared_ptr<SessionRuntimeParts> Parts;
  std::function<std::string()> WorkspaceFolderProvider;
  // SkillListContext asks the client for a session's enabled skills (may be empty).
  SkillListContextProvider SkillListContext;
  // The other client providers handed to each session's operator (each may be empty).
  BashAuthProvider BashAuth;
  TimerTaskProvider TimerTask;
  RuntimeAuthRefreshProvider RuntimeAuthRefresh;
  ConnectorManageProvider ConnectorManage;
  ConnectorResolveProvider ConnectorResolve;
  // AgentTypeResolver maps a session type to its agent type (empty: the main agent).
  std::function<std::string(std::string_view)> AgentTypeResolver;
  // Agents are the agent factories by agent type.
  AgentRegistry Agents;
  std::shared_ptr<auth::AuthManager> AuthMgr;  // may be null
  // ConversationStore gives the current conversation store (the sessions' history).
  RunRecorder::StoreOwner ConversationStore;
  // Recorder writes the runs' stored history (the run engine's one recorder); null: one of the
  // runner's own over Sessions and ConversationStore.
  std::shared_ptr<RunRecorder> Recorder;
  // Credential is the credential of the runner's own backend calls (the assembly gives the
  // account's); none when empty.
  serverapi::CredentialProvider Credential;
  // ParallelPolicyFetch, DataSourcesFetch and TraceConfigFetch replace the backend calls when set.
  std::function<base::Result<serverapi::ParallelToolsPolicy>(const base::Context&)> ParallelPolicyFetch;
  std::function<base::Result<serverapi::SearchDataSources>(const base::Context&)> DataSourcesFetch;
  std::function<base::Result<serverapi::TraceConfig>(const base::Context&)> TraceConfigFetch;
  // AccountWarmers ask, when the account is bound, what else every run reads for the account (the
  // backend's model list): each once per runner, on a task of its own.
  std::vector<std::function<void(const base::Context&)>> AccountWarmers;
  // LoopEnded, when set, is told on the loop's own thread as one of the runner's background loops
  // ends: "runtime collection" or "tracing prewarm", and no error (what a test of the runner's
  // owners watches; the error is a task's result, for the store's flushes that share the hook).
  std::function<void(std::string_view loop, const base::Error& err)> LoopEnded;
  // ApplyTracing and TracingPending default to the process's client tracer.
  std::function<bool(const tracing::TracingServerConfig&)> ApplyTracing;
  std::function<bool()> TracingPending;
  // ClearMemoryExhaustion forgets a session's Python memory-exhaustion record.
  std::function<void(const std::string&)> ClearMemoryExhaustion;
  // RuntimeRetirementJoinHook is called while the runner closes, once the supervisor stopped.
  std::function<void()> RuntimeRetirementJoinHook;
  const base::Clock* Clock = nullptr;  // the real clock when null
  // OnRuntimeCollectionEnded is called when the collection loop ends by itself (no runtime for
  // more than 15 minutes).
  std::function<void()> OnRuntimeCollectionEnded;
};

class SessionAgentRunner {
 public:
  explicit SessionAgentRunner(SessionAgentRunnerOptions opts);
  ~SessionAgentRunner();
  SessionAgentRunner(const SessionAgentRunner&) = delete;
  SessionAgentRunner& operator=(const SessionAgentRunner&) = delete;

  // EnsureSession returns the session's runtime for a run, building it when there is none or
  // its configuration changed. A session's ensures and its removal run one at a time; they hold
  // up no other session's.
  base::Result<std::shared_ptr<SessionContextManager>> EnsureSession(const base::Context& ctx,
                                                                     const std::string& sessionID,
                                                                     const std::string& runID);
  // RemoveSessionRuntime retires one removed session's runtime: the error of closing its context.
  // An ensure of the session in flight is cancelled and ended first. What the session's sandbox
  // kept on disk (its folder, its record of what it held) is removed after the close.
  base::Error RemoveSessionRuntime(const std::string& sessionID);
  // CleanupIdleSessions retires the runtimes idle more than 900 s at now.
  void CleanupIdleSessions(base::Time now);
  // EndIdleHostRoadsFor ends the host roads (the confined file helpers) of the sessions with no
  // run in progress, those idle longest first, then their idle Python workers so, until want
  // descriptors the process counts as kept were freed or none is left: how many were. A later run
  // of such a session starts its helper again by its first file operation, a worker by its first
  // cell. What the run slots ask when a turn does not fit.
  int64_t EndIdleHostRoadsFor(int64_t want);
  // Close shuts the runner down once; later calls return the same result.
  base::Error Close();
  // Cleanup hands out the handles of unconfirmed terminations once.
  std::vector<CleanupHandle> Cleanup();

  // ParallelToolsPolicyForRun: the tools that may run in parallel (empty: serial). The policy is
  // the account's, asked once for the runner (when the account is bound, see StartAccountPrewarm):
  // a run that comes while it is asked waits for that answer within ctx (serial when ctx ends
  // first); one that finds it not asked yet asks it.
  std::vector<std::string> ParallelToolsPolicyForRun(const base::Context& ctx);
  // DataSources are the account's search data-source flags, which every session runtime of the
  // runner reads: asked once (when the account is bound), again after a failed question.
  std::shared_ptr<AccountDataSources> DataSources() const;
  // EnsureClientTracingConfig fetches and applies the backend's trace configuration once.
  void EnsureClientTracingConfig(const base::Context& ctx);
  // StartAccountPrewarm asks, in the background, what every run of the account reads (the
  // parallel-tools policy, the data-source flags, the AccountWarmers' settings, each beside the
  // others) and resolves the trace configuration, as soon as the account is signed in: now and
  // again at every signal of credentialChanges, for what is not answered yet (until the channel
  // closes or the runner does); once per runner.
  void StartAccountPrewarm(base::Chan<std::monostate> credentialChanges);

  // ---- the account set-up's wiring
  // SetCreditsClient bills runs through client (null: no billing).
  void SetCreditsClient(std::shared_ptr<CreditsClient> client);
  std::shared_ptr<runapi::BillingRunFactory> BillingRunFactory() const;
  // EnsureRunLifecycle is the runner's run lifecycle (billing, refused turns).
  std::shared_ptr<RunLifecycle> EnsureRunLifecycle();
  void SetSandboxLifecycle(std::shared_ptr<core::sandbox::SandboxLifecycle> lifecycle);
  void SetWorkspaceFolderProvider(std::function<std::string()> provider);
  // SetTelemetryRecorder: null records nothing. Runtimes built earlier keep their recorder.
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);
  // SetSkillInitializationCoordinator shares the set-up's coordinator (null: a fresh one).
  void SetSkillInitializationCoordinator(std::shared_ptr<SkillInitializationCoordinator> c);

  // ---- the run path
  // RunWithResolvedModel starts the agent of a run with its authoritative id: it ensures the
  // session runtime (kept in use until the run's agent releases it) and hands the run to the
  // factory of the session's agent type.
  base::Result<base::Chan<runapi::RunEvent>> RunWithResolvedModel(const base::Context& ctx,
                                                                     const std::string& sessionID,
                                                                     const std::string& runID,
                                                                     const protocol::ModelRef& model,
                                                                     const TurnPtr& turn);
  // ResolveRunID asks the credits service for the id of a run (the run lifecycle's).
  base::Result<std::string> ResolveRunID(const base::Context& ctx, const std::string& sessionID,
                                         const std::string& clientRequestID, const protocol::ModelRef& model,
                                         const TurnPtr& turn);
  // PrepareRun begins, beside the resolution of a run's id (the run manager's preparer), the
  // run's history read and its load into the session's runtime, for a session whose runtime a
  // run of this runner built (its history is read from the local store; a first read may restore
  // it from the cloud, which waits for the run's id). It needs nothing of the run's id and writes
  // nothing: a run that never starts leaves its history loaded, as its next run loads it again.
  // RunWithResolvedModel waits for it and takes what it read while the session and its runtime
  // are the ones it began with; null when it begins nothing.
  std::shared_ptr<RunPreparation> PrepareRun(const base::Context& ctx, const std::string& sessionID);
  // ReadSessionHistory reads a session's continuation history from the conversation store and
  // adapts it for the run; it seeds the run's token-usage configuration with its last snapshot.
  base::Result<ContinuationHistory> ReadSessionHistory(const base::Context& ctx, const std::string& sessionID);
  // WikiStoreForRun is the run's wiki page store: the backend's pages of the resolved agent when
  // memory and wiki mode are on, else a fresh in-memory store.
  base::Result<std::shared_ptr<WikiPageStore>> WikiStoreForRun(const sessions::SessionRunConfig& runConfig);

  PythonWorkerSupervisor& Supervisor() { return *supervisor_; }
  std::shared_ptr<SessionRuntimeRegistry> Registry() const { return registry_; }

  // resolveSessionCCRegion is the session's Python region, else the configured backend region.
  std::string resolveSessionCCRegion(const std::shared_ptr<sessions::Session>& session) const;
  // resolveSessionRuntimeConfig works out where a session works (session may be null); it resolves
  // and creates directories, so it is called without the runner's lock.
  base::Result<sessionRuntimeConfig> resolveSessionRuntimeConfig(const std::string& sessionID,
                                                                  const std::shared_ptr<sessions::Session>& session);

 private:
  // sessionWork marks one session's runtime being built, replaced or retired. The runner's lock
  // guards only the maps; the work itself runs without it, and the session's other ensures and
  // removals wait for the mark to end.
  struct sessionWork {
    base::Chan<std::monostate> done{1};  // closed when the work has ended
    base::Context ctx;                   // the work's context: cancelled by a removal or Close
    base::CancelFunc cancel;
    bool loading = false;  // a run's preparation loading what it read into the runtime (short)
  };
  std::shared_ptr<sessions::Session> sessionOf(const std::string& sessionID) const;
  // idleSessionsLocked lists the sessions whose runtime is kept with no run in progress and no work
  // under way (built, replaced or retired), with when their last run ended.
  struct idleSession {
    std::string id;
    std::shared_ptr<sessions::Session> session;
    base::Time last;
  };
  std::vector<idleSession> idleSessionsLocked() const;
  // markLocked marks the session's work (no mark may be there); endWork lets the mark go.
  std::shared_ptr<sessionWork> markLocked(const base::Context& ctx, const std::string& sessionID);
  void endWork(const std::string& sessionID, const std::shared_ptr<sessionWork>& work);
  // waitForWorkLocked waits, the lock let go meanwhile, until the session has no mark or the
  // runner is closed; cancel cancels the work waited for. False when ctx ended first. lk is held
  // on return.
  bool waitForWorkLocked(std::unique_lock<std::mutex>& lk, const std::string& sessionID, const base::Context& ctx,
                         bool cancel);
  // ensured is what an ensure leaves to do once the session's mark has ended.
  struct ensured {
    std::shared_ptr<SessionContextManager> fresh;      // built now: its Python workers warm up
    std::shared_ptr<SessionContextManager> displaced;  // registered meanwhile and replaced: to close
  };
  struct preparedRun;
  // takePreparedHistory hands over the history the preparation read, while the session is the one
  // it read for; it then seeds ctx's token-usage configuration with the read's snapshot too.
  std::optional<ContinuationHistory> takePreparedHistory(preparedRun* prepared,
                                                         const std::shared_ptr<sessions::Session>& session,
                                                         const base::Context& ctx) const;
  // preparedOf is the preparation of this runner that ctx carries for the session (null: none).
  std::shared_ptr<preparedRun> preparedOf(const base::Context& ctx, const std::string& sessionID) const;
  base::Result<std::shared_ptr<SessionContextManager>> ensureSession(const base::Context& ctx,
                                                                     const std::string& sessionID,
                                                                     const std::string& runID, preparedRun* prepared);
  // ensureMarked reuses or builds the session's runtime while the session's mark is held; the
  // history is the prepared one when the preparation read it for the same session and runtime.
  base::Result<std::shared_ptr<SessionContextManager>> ensureMarked(const sessionWork& work,
                                                                    const std::string& sessionID,
                                                                    const std::string& runID, ensured* steps,
                                                                    preparedRun* prepared);
  void startRuntimeGCLocked();
  void runtimeGCLoop(const base::Context& stop);
  void recordIdleCleanupError(const base::Error& err);
  // keepHandlesLocked keeps the handles of a retired runtime for Cleanup; lifecycleMu_ is held.
  void keepHandlesLocked(std::vector<CleanupHandle> handles);
  base::Result<std::shared_ptr<serverapi::Client>> backendClient(base::Duration timeout) const;
  // assemblyShared is what every new runtime shares, read under the runner's lock.
  struct assemblyShared {
    std::shared_ptr<telemetry::Recorder> telemetry;
    std::shared_ptr<core::sandbox::SandboxLifecycle> sandboxLifecycle;
    std::shared_ptr<SkillInitializationCoordinator> skillCoordinator;
  };
  // assembleSessionRuntime builds a new runtime for the configuration (runtime_assembly.cpp),
  // without the runner's lock: it prepares directories and registers the broker's roots.
  std::shared_ptr<SessionContextManager> assembleSessionRuntime(const std::string& sessionID,
                                                                const std::string& runID,
                                                                const std::shared_ptr<sessions::Session>& session,
                                                                const sessionRuntimeConfig& cfg,
                                                                const assemblyShared& shared);
  // keepBrokerSession keeps the runtime's session on the velocli broker until closeRuntime.
  void keepBrokerSession(const std::shared_ptr<SessionContextManager>& runtime,
                         std::shared_ptr<BrokerSessionGrant> grant);
  // closeRuntime closes a runtime the runner retires, and with it the session's way to the broker:
  // a session ended, deleted or rebuilt keeps no socket, token or root there.
  base::Error closeRuntime(const std::shared_ptr<SessionContextManager>& runtime);
  void closeBrokerSession(const SessionContextManager* runtime);
  base::Result<AgentFactory> selectFactory(const std::string& sessionID) const;
  void warmupPythonWorkerLocked(const std::string& sessionID, std::shared_ptr<SessionContextManager> manager,
                                bool sandboxAvailable);

  SessionAgentRunnerOptions opts_;
  // preparerID_ names the runner in its runs' preparations: unique in the process, never reused.
  const uint64_t preparerID_;
  // skillDirectives_ are the component types the skills of every run may open.
  std::shared_ptr<const adk::extagent::skilldirective::Registry> skillDirectives_;
  const base::Clock* clock_;
  std::shared_ptr<SessionRuntimeRegistry> registry_;
  std::unique_ptr<PythonWorkerSupervisor> supervisor_;
  std::shared_ptr<ProcessManager> processMgr_;
  std::shared_ptr<RunLifecycle> runLifecycle_;
  // sandboxFacts are opts_.SandboxFacts with the folders of the login shell's PATH, which the
  // approved commands search, among their PATH folders: made once, by the first session runtime,
  // which waits for the login shell the runner began to read at its start.
  const adk::sandbox::policy::ServerFacts& sandboxFacts();
  std::once_flag sandboxFactsOnce_;
  adk::sandbox::policy::ServerFacts sandboxFacts_;

  class accountDataSources;
  // loadParallelTools asks the backend's policy once: the tools it allows (empty, and kept, when
  // it cannot be used); an error, not kept, without a credential.
  base::Result<std::vector<std::string>> loadParallelTools(const base::Context& ctx);
  // warmAccount begins the questions of StartAccountPrewarm that are not answered yet.
  void warmAccount();
  std::unique_ptr<cache::Refreshed<std::vector<std::string>>> parallelTools_;
  std::shared_ptr<accountDataSources> dataSources_;
  std::atomic<bool> accountWarmed_{false};  // the AccountWarmers were started
  std::mutex clientTracingMu_;
  bool clientTracingFetched_ = false;

  std::mutex lifecycleMu_;
  std::map<std::string, std::shared_ptr<sessionWork>> work_;  // the sessions marked
  // keptRuntimeConfig is the configuration a session's runtime was built with, kept to tell whether
  // the next run's is the same: the session's own folders, and the rest (what every session of the
  // server's configuration has alike) one instance the sessions share.
  struct keptRuntimeConfig {
    std::string workdir;
    std::vector<std::string> workspaceRoots;
    std::string confinedDir;
    std::shared_ptr<const sessionRuntimeConfig> alike;  // its own folders empty
    bool equal(const sessionRuntimeConfig& cfg) const {
      return workdir == cfg.workdir && workspaceRoots == cfg.workspaceRoots &&
             confinedDir == cfg.confinedDir && alike->equalButOwnFolders(cfg);
    }
  };
  static keptRuntimeConfig keptConfigOf(sessionRuntimeConfig cfg);
  std::map<std::string, keptRuntimeConfig> runtimeConfigs_;
  std::shared_ptr<core::sandbox::SandboxLifecycle> sandboxLifecycle_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  std::shared_ptr<SkillInitializationCoordinator> skillCoordinator_;
  // clientProviders_ are the options' client providers, one instance every session's operator
  // setup shares.
  std::shared_ptr<const ClientProviders> clientProviders_;
  bool closed_ = false;
  bool closeDone_ = false;
  base::Error closeErr_;
  base::Error runtimeGCCleanupErr_;
  std::vector<CleanupHandle> unconfirmedTermination_;
  bool runtimeGCStarted_ = false;
  base::CancelFunc runtimeGCStop_;
  std::jthread runtimeGC_;
  std::set<std::string> warmupInFlight_;
  // warmed_ are the sessions whose Python workers were warmed, the latest first; past the
  // configured number the oldest have theirs retired (DefaultWarmPythonSessions when unset).
  std::list<std::string> warmed_;
  // One task warms the queued sessions, the latest first, and retires the workers of those that
  // fell out of the set (retireQueue_): warm-ups cost one thread however many sessions start.
  struct warmJob {
    std::string sessionID;
    std::shared_ptr<SessionContextManager> manager;
    bool sandbox = false;
  };
  std::deque<warmJob> warmQueue_;
  std::vector<std::string> retireQueue_;
  bool warmerRunning_ = false;
  std::vector<std::string> touchWarmedLocked(const std::string& sessionID);
  void retireWarmedWorkers(const std::vector<std::string>& sessionIDs);
  void warmLoop(const base::Context& ctx);
  void warmSession(const base::Context& ctx, const warmJob& job);
  // decoded_: what the last history reads of the most recent sessions decoded, with the number
  // of the read that last used it (decodedMu_).
  std::shared_ptr<DecodedEvents> decodedEventsOf(const std::string& sessionID);
  std::mutex decodedMu_;
  std::map<std::string, std::pair<uint64_t, std::shared_ptr<DecodedEvents>>> decoded_;
  uint64_t decodedReads_ = 0;
  base::TaskGroup warmups_;   // closed (cancelled and joined) by Close
  base::TaskGroup runTasks_;  // the runs' agent tasks; closed (cancelled and joined) by Close
  std::mutex freeRoadsMu_;    // one EndIdleHostRoadsFor at a time
  // runSlots_: at most so many agent tasks run at once (agent.max_concurrent_runs, else what the
  // open-file limit carries), and only while the process's open files leave a turn room; the
  // others wait in order.
  RunSlots runSlots_;
  base::WaitGroup idleCleanupWG_;  // idle cleanup passes under way
  base::CancelFunc tracingPrewarmCancel_;
  std::jthread tracingPrewarm_;
  std::mutex closeMu_;  // Close runs once; later callers wait for its result
  // brokerSessions_: the runtimes built here with their sessions on the velocli broker (brokerMu_).
  std::mutex brokerMu_;
  std::map<const SessionContextManager*,
           std::pair<std::weak_ptr<SessionContextManager>, std::shared_ptr<BrokerSessionGrant>>>
      brokerSessions_;
};

}  // namespace quillo::core::runs
