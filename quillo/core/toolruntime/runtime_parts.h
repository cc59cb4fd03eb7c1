// A session's tool runtime as the runner assembles it. The runner decides every setting of the
// runtime's parts (session context, shell, file operations, the two Python workers, the preview
// worker, the operator with its skills and client providers, the context manager) and hands the
// whole SessionRuntimeSetup to SessionRuntimeParts, which builds the objects; the subsystems that
// own those objects provide the parts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/sandbox/exec/skill_manager.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/runapi/expert_input.h"
#include "quillo/core/toolruntime/profile.h"
#include "quillo/core/toolruntime/runtime_settings.h"
#include "quillo/core/toolruntime/session_parts.h"
#include "quillo/core/toolruntime/supervisor.h"
#include "quillo/core/toolruntime/workspace.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/binding/types.h"
#include "quillo/protocol/methods.h"
#include "quillo/protocol/server_requests.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::core::auth {
class AuthManager;
}
namespace quillo::core::telemetry {
class Recorder;
}
namespace quillo::core::models {
class LocalModelConfiger;
}
namespace quillo::core::sandbox {
class SandboxLifecycle;
}

namespace adk::sandbox::shell {
class ProcessManager;
}

namespace adk::extagent::common {
class LocalExecutionContextManager;
class SandboxStatusProvider;
}
namespace adk::runtime::desktop {
class ImageEditTaskResolver;
}

namespace quillo::core::runs {

// ContinuationHistory is the history a run continues from: the agent-UI events adapted from the
// session's stored records (a list shared with the read that made it, when it went on from the
// last one).
struct ContinuationHistory {
  runapi::SharedEventHistory Events;
};

class WikiPageStore;

// SessionContextManager is one session's runtime: its context, operator and executors. The parts
// the engine asks directly (its Python workers, history, run controls, data-source flags and
// sandbox status) are the session's own objects, which the runtime offers (OfferParts); a part it
// offers none of answers as a runtime without it does.
class SessionContextManager {
 public:
  struct Parts {
    PythonWorkerSupervised* Python = nullptr;      // none: both workers "unavailable"
    SessionHistoryReader* History = nullptr;       // none: an empty history
    SessionRunControls* Run = nullptr;             // none: told nothing
    SessionDataSources* DataSources = nullptr;     // none: known, nothing to ask
    adk::extagent::common::SandboxStatusProvider* Sandbox = nullptr;  // none: not usable
  };
  virtual ~SessionContextManager() = default;

  // The parts; each lives as long as the runtime.
  PythonWorkerSupervised& PythonWorkers() const;
  SessionHistoryReader& History() const;
  SessionRunControls& Run() const;
  SessionDataSources& DataSources() const;
  adk::extagent::common::SandboxStatusProvider& Sandbox() const;

  // AgentHost is the host the session's agents are built over, a part of the runtime (it lives as
  // long as the runtime), or null when the runtime has none.
  virtual adk::extagent::common::LocalExecutionContextManager* AgentHost() { return nullptr; }
  // ImageEditTasks resolves the session's image-edit tasks for its agents, or null when it does not.
  virtual adk::runtime::desktop::ImageEditTaskResolver* ImageEditTasks() { return nullptr; }
  // LoadHistory replaces the session context's history.
  virtual void LoadHistory(const ContinuationHistory& history) = 0;
  virtual void SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) = 0;
  // CloseWithError closes the context once and returns the same error on every call.
  virtual base::Error CloseWithError() = 0;
  // RunOperation runs one host operation (arguments as JSON text) to its end.
  virtual base::Error RunOperation(const base::Context& ctx, std::string_view operation,
                                   std::string_view argumentsJSON);
  // PrepareHostRoads begins, in the background, what the session's host roads act through (its
  // confined file helper), for a run whose tools include them (the main agent's), so that the
  // run's first file operation does not wait for it; it returns at once. A runtime without such
  // roads does nothing.
  virtual void PrepareHostRoads() {}
  // EndIdleHostRoads ends what PrepareHostRoads began (the confined file helper's process) for a
  // session that sat idle as long as its Python workers may: the session's next run begins it
  // again, or a road's first request starts it. A runtime without such roads does nothing.
  virtual void EndIdleHostRoads() {}

  // ---- what a run tells the session context, and asks of it
  // NewMessageID draws a new message id for a component the run makes itself.
  virtual std::string NewMessageID();
  // SetModelConfiger is the model the run resolved; SetWikiStore the run's wiki page store.
  virtual void SetModelConfiger(std::shared_ptr<models::LocalModelConfiger>) {}
  virtual void SetWikiStore(std::shared_ptr<WikiPageStore>) {}
  // SetRuntimeAPIBaseURL and SetTelemetry are the runtime API's address and the metrics recorder.
  virtual void SetRuntimeAPIBaseURL(const std::string&) {}
  virtual void SetTelemetry(std::shared_ptr<telemetry::Recorder>) {}

 protected:
  // OfferParts names the runtime's parts; called by the runtime's constructor.
  void OfferParts(Parts parts) { parts_ = parts; }

 private:
  Parts parts_;
};

// ---- the account's process manager

struct ProcessManagerConfig {
  base::Duration KillWaitTimeout = std::chrono::seconds(15);
  base::Duration CompletedRetention = std::chrono::seconds(300);
  base::Context Lifetime;  // the root of the manager's tasks: the runner's
  // NamespaceNetwork: its commands' sandboxes take the namespace form of the network
  // (sandbox.linux_network_namespace).
  bool NamespaceNetwork = false;
};

// ProcessManager keeps the managed background processes of every session of an account.
class ProcessManager {
 public:
  virtual ~ProcessManager() = default;
  // StartLoginEnvironmentCapture reads the login shell's environment once, in the background.
  virtual void StartLoginEnvironmentCapture(const std::string& bashPath) = 0;
  // Close stops every managed process once and returns the same error on every call.
  virtual base::Error Close() = 0;
  // TerminationHandles are the handles of processes whose end Close could not confirm.
  virtual std::vector<CleanupHandle> TerminationHandles() = 0;
  // ShellTasks is the shell runner's manager of the background tasks kept here, or null when
  // this manager keeps none the shell runner starts.
  virtual std::shared_ptr<adk::sandbox::shell::ProcessManager> ShellTasks() { return nullptr; }
};

// SkillInitializationCoordinator is the skill manager's: the executors of one target folder share
// its state, so the first session set-up populates that folder once.
using SkillInitializationCoordinator = adk::sandbox::exec::SkillInitializationCoordinator;

// ---- client providers (the request processor's server requests)

using BashAuthProvider = std::function<base::Result<bool>(const base::Context&, const std::string& sessionID,
                                                          const protocol::BashAuthRequest&)>;
using TimerTaskProvider = std::function<base::Result<protocol::TimerTaskResponse>(
    const base::Context&, const std::string& sessionID, const protocol::TimerTaskRequest&)>;
using ConnectorManageProvider = std::function<base::Result<protocol::ConnectorManageResponse>(
    const base::Context&, const std::string& sessionID, protocol::ConnectorManageRequest&)>;
using ConnectorResolveProvider = std::function<base::Result<protocol::ResolvedConnector>(
    const base::Context&, const std::string& sessionID, const std::string& connectorID)>;
using RuntimeAuthRefreshProvider = std::function<base::Result<std::string>(
    const base::Context&, const std::string& sessionID, uint64_t credentialGeneration)>;

// ClientProviders are the server's requests to the client that a session's operator makes: alike
// for every session, one instance that the runner makes once and every session's operator setup
// shares (a kept session held a copy of all four). A provider left empty is one the server lacks.
struct ClientProviders {
  BashAuthProvider BashAuth;
  TimerTaskProvider TimerTask;
  ConnectorManageProvider ConnectorManage;
  ConnectorResolveProvider ConnectorResolve;
};

// ---- the parts of one session runtime

// SessionContextSetup: the run's history and the session's connectors reach the built runtime
// through LoadHistory and SetConnectorInfos.
struct SessionContextSetup {
  std::string SessionID;
  std::shared_ptr<auth::AuthManager> AuthMgr;
  // Only for a session the session registry knows.
  std::string Language;
  std::string ClientType;
  std::string Mode;  // "expert" or "normal"
};

struct ShellExecutorSetup {
  std::string SessionID;
  std::string Workdir;
  // TrashDir is the session's trash as its set-up made it (SessionRuntimeSetup::TrashDir), which
  // the commands' recoverable delete moves into.
  std::string TrashDir;
  base::Duration Timeout{};
  base::Duration SleepTimeout{};
  int64_t MaxOutputBytes = 0;
  std::string BashPath;
  std::string PythonExecutablePath;
  std::string PythonRuntimeRoot;
  // PrepareRuntime makes the server's own Python runtime usable before a command starts; empty
  // for a configured runtime.
  std::function<base::Error(const base::Context&)> PrepareRuntime;
  std::string NodePath;
  std::string PapyraCliPath;
  std::string VeloCliPath;
  std::string ImageEditAPIBase;
  std::vector<std::string> AllowedUnixSockets;
  // ExtraEnvironment ("NAME=value") is set for commands over the server's own environment.
  std::vector<std::string> ExtraEnvironment;
  std::string SkillsDir;  // the session's target skills directory
  std::function<std::string()> VeloSidProvider;
  std::function<std::string()> CCRegionProvider;
  // Profile is the session's profile; a command that would run sandboxed while its
  // SandboxedRunError is set fails with that error.
  std::shared_ptr<const SessionProfile> Profile;
  std::string SandboxDataDir;
  // OutputDir is the session's folder of command output files, and of what its connector calls save
  // for the model, in the server's private temporary folder (empty: the process manager's); made
  // with the session's folders, the shell removes it when the runtime closes.
  std::string OutputDir;
  std::function<bool(const base::Context&)> SandboxAvailable;  // asked under the command's context
  std::shared_ptr<ProcessManager> Processes;
  // ConfinedDir is the session's folder of what its sandboxed commands install (their Python
  // packages, pip's and npm's caches); empty: none.
  std::string ConfinedDir;
  // EnvironmentAllowlist names what a sandboxed command inherits of the server's environment
  // beside the fixed names (sandbox.environment_allowlist).
  std::vector<std::string> EnvironmentAllowlist;
  // NamespaceNetwork: the session's sandboxes (its commands', its file helper's, its status)
  // take the namespace form of the network (sandbox.linux_network_namespace).
  bool NamespaceNetwork = false;
};

struct FileOpsSetup {
  std::string BaseDir;
  int64_t MaxFileSize = 10 << 20;
  std::vector<std::string> AllowedSkillDirs;
  std::shared_ptr<telemetry::Recorder> Telemetry;
  // ShareDir is the session's folder of what share_file hands the client (SharedFilesDir): no
  // sandbox sees it, and it lasts as long as the session, beyond its runtime. Empty: nothing is
  // shared.
  std::string ShareDir;
};

// PythonExecutorSetup is a pair of persistent workers: full access (only with FullAccessProfile)
// and managed. Managed execution while the managed profile's SandboxedRunError is set fails with
// that error.
struct PythonExecutorSetup {
  std::string PythonPath;
  std::string RuntimeRoot;
  std::string Workdir;
  // FullAccessProfile is immutable and alike for every session: one instance they share (held
  // inline it took a profile's room in every kept session's setups, full access or not).
  std::shared_ptr<const PermissionProfile> FullAccessProfile;
  std::shared_ptr<const SessionProfile> ManagedProfile;
  std::string SandboxDataDir;
  std::function<bool(const base::Context&)> SandboxAvailable;  // asked under the worker start's context
  // PrepareRuntime makes the server's own runtime usable before a worker starts; empty for a
  // configured runtime.
  std::function<base::Error(const base::Context&)> PrepareRuntime;
  base::Context Lifetime;  // the root of the workers' tasks: the runner's
  // ConfinedDir is the session's folder the managed worker installs packages into and imports
  // them from (the sandboxed commands' too); the full-access worker never sees it.
  std::string ConfinedDir;
  // EnvironmentAllowlist names what the managed worker inherits of the server's environment beside
  // the fixed names (the sandboxed commands' too); NamespaceNetwork is the shell's.
  std::vector<std::string> EnvironmentAllowlist;
  bool NamespaceNetwork = false;
};

struct SkillsSetup {
  std::string TargetDir;
  std::string UserDir;
  std::string OfficialDir;
  std::string BuiltinDir;
  std::string Variant;
  std::string InspectAPIBaseURL;
  std::string InspectXCCRegion;  // as configured, not trimmed
  base::Duration InspectTimeout = std::chrono::seconds(200);
  std::function<void(rer_over::pkg::httpclient::Request&)> InspectRequestAuth;
  std::function<void(std::string_view result)> OnLinkResult;
  std::shared_ptr<telemetry::Recorder> Telemetry;
  std::shared_ptr<SkillInitializationCoordinator> Coordinator;
  bool InitializeNow = false;  // a target directory is set: initialise while assembling
};

struct OperatorSetup {
  std::string SessionID;
  std::shared_ptr<telemetry::Recorder> Telemetry;
  std::function<std::string()> VeloSidProvider;
  std::string PapyraCliPath;
  std::function<std::pair<std::string, std::string>()> PythonRuntimeContext;  // (user id, region)
  int64_t BrowserInAppPort = 0;
  // Only for a session the session registry knows: skills, the Python environment and the
  // client providers. The skills are held out of line: the operator of a kept session holds its
  // setup without them (its skill manager is made with the session), which had kept their room.
  std::shared_ptr<const SkillsSetup> Skills;
  std::string PythonEnvWorkdir;
  std::vector<std::string> PythonEnvRoots;
  SkillListContextProvider SkillList;
  base::Duration SkillListTimeout{};
  std::shared_ptr<const ClientProviders> Clients;                // none: the session has no client providers
  base::Duration ApprovalTimeout{};                              // of Clients->BashAuth
  base::Duration TimerTaskTimeout{};                             // of Clients->TimerTask
  std::function<base::Error(const base::Context&)> AdmitPython;  // checked before each Python request
  base::Duration SessionTimeout{};
};

// DataSourceFlags tells which of the search tool's data sources an account has.
struct DataSourceFlags {
  bool Academic = false;
  bool Macro = false;
  friend bool operator==(const DataSourceFlags&, const DataSourceFlags&) = default;
};

// AccountDataSources are the data-source flags of the account whose sessions the runner keeps,
// asked once for all of them (when the account is bound).
class AccountDataSources {
 public:
  virtual ~AccountDataSources() = default;
  // Get is the account's answer: at once once it was given, else that of the question under way
  // (or of one asked now), waited for within ctx. A failed question is asked again next time.
  virtual base::Result<DataSourceFlags> Get(const base::Context& ctx) = 0;
  // Known: the account's answer was given.
  virtual bool Known() const = 0;
};

struct ContextManagerSetup {
  // Lifetime bounds the manager's calls that no caller's context reaches (the data-source flags a
  // tool's signature reads): the runner's.
  base::Context Lifetime;
  std::string RuntimeAPIBaseURL;
  std::string RuntimeAPIXCCRegion;
  base::Duration HTTPTimeout = std::chrono::seconds(120);
  std::shared_ptr<telemetry::Recorder> Telemetry;
  std::shared_ptr<core::sandbox::SandboxLifecycle> SandboxLifecycle;
  RuntimeAuthRefreshProvider RuntimeAuthRefresh;  // bound to the session; may be empty
  std::string ParentID;                           // the run id
  // DataSources are the account's flags (null: the manager asks the runtime API itself).
  std::shared_ptr<AccountDataSources> DataSources;
  // SandboxProfileUnavailable: the session's profile could not be built; its sandbox status is
  // false and sandboxed work refuses (see SessionProfile).
  bool SandboxProfileUnavailable = false;
};

// SessionRuntimeSetup is everything a new session runtime is built with.
struct SessionRuntimeSetup {
  // Lifetime is the root of the runtime's background tasks (the runner's).
  base::Context Lifetime;
  std::string SessionID;
  std::string RunID;
  sessionRuntimeConfig Config;
  std::shared_ptr<sessions::Session> Session;  // null for a session the registry does not know
  SessionContextSetup Context;
  std::string TrashDir;
  std::shared_ptr<const SessionProfile> Profile;
  ShellExecutorSetup Shell;
  FileOpsSetup Files;
  PythonExecutorSetup Python;
  PythonExecutorSetup Preview;  // managed only: previews never run with full access
  OperatorSetup Operator;
  ContextManagerSetup Manager;
};

// SessionRuntimeParts builds what the runtime is made of.
class SessionRuntimeParts {
 public:
  virtual ~SessionRuntimeParts() = default;
  // NewProcessManager is the account's process manager; null for none.
  virtual std::shared_ptr<ProcessManager> NewProcessManager(const ProcessManagerConfig& cfg) = 0;
  // NewSessionRuntime builds a session runtime; it does not fail.
  virtual std::shared_ptr<SessionContextManager> NewSessionRuntime(const SessionRuntimeSetup& setup) = 0;
  // SessionRemoved drops what the parts keep of a session across its runtimes, once the session
  // is removed and its runtime closed.
  virtual void SessionRemoved(const std::string& sessionID) { (void)sessionID; }
};

// NewToollessRuntimeParts builds runtimes that keep the session's context (history, connectors,
// sandbox status) but have no operator yet: Python workers are "unavailable" and every host
// operation fails with "operator not configured: <operation>". No process manager.
std::shared_ptr<SessionRuntimeParts> NewToollessRuntimeParts();

// WarmupPythonWorker starts the worker that operation ("jupyter_exec": full access,
// "python_exec_sandbox": managed) runs in and checks that it answers a ping.
base::Error WarmupPythonWorker(const base::Context& ctx, SessionContextManager* manager,
                               std::string_view operation);

}  // namespace quillo::core::runs
