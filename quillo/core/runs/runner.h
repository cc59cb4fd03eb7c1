// SessionAgentRunner owns one tool runtime per live session of an account and hands the run path
// the runtime of a session, reusing it while the session's runtime configuration stays equal.
// The runtime's parts (context manager, operator, executors) are reached through
// SessionContextManager; how a runtime is built is the RuntimeBuilder given at construction.
#pragma once

#include <functional>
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
#include "quillo/core/runs/runtime_settings.h"
#include "quillo/core/runs/supervisor.h"
#include "quillo/core/runs/termination.h"
#include "quillo/core/runs/workspace.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"

namespace quillo::core {
struct Config;
}
namespace quillo::core::tracing {
struct TracingServerConfig;
}

namespace quillo::core::runs {

// ContinuationHistory is the history a run continues from (encoded agent-UI events).
struct ContinuationHistory {
  std::vector<std::string> Events;
};

// CleanupHandle finishes the end of a process whose termination was not confirmed.
using CleanupHandle = std::function<base::Error()>;

// SessionContextManager is one session's runtime: its context, operator and executors.
class SessionContextManager : public PythonWorkerSupervised {
 public:
  // LoadHistory replaces the session context's history.
  virtual void LoadHistory(const ContinuationHistory& history) = 0;
  virtual void SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) = 0;
  // CloseWithError closes the context once and returns the same error on every call.
  virtual base::Error CloseWithError() = 0;
  // TerminationHandles are the cleanup handles of processes whose end was not confirmed.
  virtual std::vector<CleanupHandle> TerminationHandles() { return {}; }
  // RunOperation runs one host operation (arguments as JSON text) to its end.
  virtual base::Error RunOperation(const base::Context& ctx, std::string_view operation,
                                   std::string_view argumentsJSON);
  // SandboxStatus: the session's sandbox is usable now.
  virtual bool SandboxStatus() { return false; }
};

// WarmupPythonWorker starts the worker that operation ("jupyter_exec": full access,
// "python_exec_sandbox": managed) runs in and checks that it answers a ping.
base::Error WarmupPythonWorker(const base::Context& ctx, SessionContextManager* manager, std::string_view operation);

// SessionRuntimeRegistry holds the session runtimes of an account by session id.
class SessionRuntimeRegistry {
 public:
  std::shared_ptr<SessionContextManager> Get(const std::string& sessionID) const;
  std::shared_ptr<SessionContextManager> Take(const std::string& sessionID);
  void Put(const std::string& sessionID, std::shared_ptr<SessionContextManager> m);
  // PutIfAbsent stores m unless a runtime is registered; false when one was.
  bool PutIfAbsent(const std::string& sessionID, std::shared_ptr<SessionContextManager> m);
  std::vector<std::string> SessionIDs() const;
  size_t Len() const;
  // CloseAll closes and forgets every runtime: the joined errors and the handles of
  // unconfirmed terminations.
  std::pair<base::Error, std::vector<CleanupHandle>> CloseAll();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<SessionContextManager>> runtimes_;
};

// AdmissionCheck says whether a Python execution may start now.
using AdmissionCheck = std::function<base::Error()>;

// SessionRuntimeBuild is what a new runtime is built for.
struct SessionRuntimeBuild {
  std::string SessionID;
  std::string RunID;
  sessionRuntimeConfig Config;
  std::shared_ptr<sessions::Session> Session;  // may be null
  SessionRuntimeSettings Settings;
  std::string Mode;                       // "expert" or "normal"; empty without a known session
  std::string CCRegion;                   // the region of the session's commands and Python workers
  SkillListContextProvider SkillList;     // the client first, then the run configuration
  AdmissionCheck AdmitPython;             // the supervisor's memory admission
};

struct SessionAgentRunnerOptions {
  const core::Config* Cfg = nullptr;  // may be null; must outlive the runner
  std::shared_ptr<sessions::RuntimeSessionRegistry> Sessions;  // may be null
  std::shared_ptr<SessionRuntimeRegistry> Registry;            // a fresh one when null
  std::string DataDir;                                         // the default data directory when empty
  // ReadHistory reads a session's continuation history (no history when empty).
  std::function<base::Result<ContinuationHistory>(const base::Context&, const std::string&)> ReadHistory;
  // BuildRuntime assembles a new session runtime; required for ensureSession to build.
  std::function<std::shared_ptr<SessionContextManager>(const SessionRuntimeBuild&)> BuildRuntime;
  std::function<std::string()> WorkspaceFolderProvider;
  // SkillListContext asks the client for a session's enabled skills (may be empty).
  SkillListContextProvider SkillListContext;
  // AgentTypeResolver maps a session type to its agent type (empty: the main agent).
  std::function<std::string(std::string_view)> AgentTypeResolver;
  // Credential is the credential of the runner's own backend calls (null: signed out).
  serverapi::CredentialProvider Credential;
  // ParallelPolicyFetch and TraceConfigFetch replace the backend calls when set.
  std::function<base::Result<serverapi::ParallelToolsPolicy>(const base::Context&)> ParallelPolicyFetch;
  std::function<base::Result<serverapi::TraceConfig>(const base::Context&)> TraceConfigFetch;
  // ApplyTracing and TracingPending default to the process's client tracer.
  std::function<bool(const tracing::TracingServerConfig&)> ApplyTracing;
  std::function<bool()> TracingPending;
  // ClearMemoryExhaustion forgets a session's Python memory-exhaustion record.
  std::function<void(const std::string&)> ClearMemoryExhaustion;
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
  // its configuration changed.
  base::Result<std::shared_ptr<SessionContextManager>> EnsureSession(const base::Context& ctx,
                                                                     const std::string& sessionID,
                                                                     const std::string& runID);
  // RemoveSessionRuntime retires one session's runtime: the error of closing its context.
  base::Error RemoveSessionRuntime(const std::string& sessionID);
  // CleanupIdleSessions retires the runtimes idle more than 900 s at now.
  void CleanupIdleSessions(base::Time now);
  // Close shuts the runner down once; later calls return the same result.
  base::Error Close();
  // Cleanup hands out the handles of unconfirmed terminations once.
  std::vector<CleanupHandle> Cleanup();

  // ParallelToolsPolicyForRun: the tools that may run in parallel (empty: serial).
  std::vector<std::string> ParallelToolsPolicyForRun(const base::Context& ctx);
  // EnsureClientTracingConfig fetches and applies the backend's trace configuration once.
  void EnsureClientTracingConfig(const base::Context& ctx);
  // StartClientTracingPrewarm resolves the trace configuration in the background now and again
  // at every signal of credentialChanges (until it closes or the runner does); once per runner.
  void StartClientTracingPrewarm(base::Chan<std::monostate> credentialChanges);

  PythonWorkerSupervisor& Supervisor() { return *supervisor_; }
  std::shared_ptr<SessionRuntimeRegistry> Registry() const { return registry_; }

  // resolveSessionCCRegion is the session's Python region, else the configured backend region.
  std::string resolveSessionCCRegion(const std::shared_ptr<sessions::Session>& session) const;
  // resolveSessionRuntimeConfig works out where a session works (session may be null).
  base::Result<sessionRuntimeConfig> resolveSessionRuntimeConfig(const std::shared_ptr<sessions::Session>& session);

 private:
  struct historyLoad {
    base::Chan<std::monostate> done{1};  // closed when the read has ended
    base::CancelFunc cancel;
  };
  std::shared_ptr<sessions::Session> sessionOf(const std::string& sessionID) const;
  base::Result<std::shared_ptr<SessionContextManager>> ensureSessionLocked(
      const std::string& sessionID, const std::string& runID, const std::shared_ptr<sessions::Session>& session,
      const ContinuationHistory& history);
  void startRuntimeGCLocked();
  void runtimeGCLoop(const base::Context& stop);
  void recordIdleCleanupError(const base::Error& err);
  std::shared_ptr<serverapi::Client> backendClient(base::Duration timeout) const;
  void warmupPythonWorkerLocked(const std::string& sessionID, std::shared_ptr<SessionContextManager> manager,
                                bool sandboxAvailable);

  SessionAgentRunnerOptions opts_;
  const base::Clock* clock_;
  std::shared_ptr<SessionRuntimeRegistry> registry_;
  std::unique_ptr<PythonWorkerSupervisor> supervisor_;

  std::mutex parallelToolsMu_;
  bool parallelToolsFetched_ = false;
  std::vector<std::string> parallelTools_;
  std::mutex clientTracingMu_;
  bool clientTracingFetched_ = false;

  std::mutex lifecycleMu_;
  std::map<std::string, std::shared_ptr<historyLoad>> historyLoads_;
  std::map<std::string, sessionRuntimeConfig> runtimeConfigs_;
  bool closed_ = false;
  bool closeDone_ = false;
  base::Error closeErr_;
  base::Error runtimeGCCleanupErr_;
  std::vector<CleanupHandle> unconfirmedTermination_;
  bool runtimeGCStarted_ = false;
  base::CancelFunc runtimeGCStop_;
  std::jthread runtimeGC_;
  std::set<std::string> warmupInFlight_;
  base::TaskGroup warmups_;  // closed (cancelled and joined) by Close
  base::CancelFunc tracingPrewarmCancel_;
  std::jthread tracingPrewarm_;
  std::mutex closeMu_;  // Close runs once; later callers wait for its result
};

}  // namespace quillo::core::runs
