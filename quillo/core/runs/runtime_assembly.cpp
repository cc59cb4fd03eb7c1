// How a new session runtime is assembled: the settings and bound functions of each of its parts,
// in the order the parts are connected.
#include <algorithm>
#include <map>
#include <optional>
#include <shared_mutex>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/shell/leftovers.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::runs {

namespace {

constexpr base::Duration sandboxStatusLimit = std::chrono::seconds(10);

// toollessRuntime is a session runtime without operator: it keeps the session's context and
// answers for its workers as a runtime without executors does (the parts it offers none of).
class toollessRuntime final : public SessionContextManager,
                              public SessionHistoryReader,
                              public SessionRunControls,
                              public adk::extagent::common::SandboxStatusProvider {
 public:
  toollessRuntime(SessionRuntimeSetup setup) : setup_(std::move(setup)) {
    OfferParts({.History = this, .Run = this, .Sandbox = this});
  }

  void LoadHistory(const ContinuationHistory& history) override {
    std::lock_guard g(mu_);
    history_ = history;
  }
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) override {
    std::lock_guard g(mu_);
    connectors_ = std::move(connectors);
  }
  void SetRunID(const std::string& runID) override {
    std::lock_guard g(mu_);
    setup_.Manager.ParentID = runID;
  }
  Events HistoryMessages() const override {
    std::lock_guard g(mu_);
    return history_.Events;
  }
  base::Error CloseWithError() override {
    std::lock_guard g(mu_);
    closed_ = true;
    return {};
  }
  bool SandboxStatus(const base::Context& ctx) override {
    std::shared_ptr<core::sandbox::SandboxLifecycle> lifecycle;
    {
      std::lock_guard g(mu_);
      if (closed_ || setup_.Manager.SandboxProfileUnavailable) return false;
      lifecycle = setup_.Manager.SandboxLifecycle;
    }
    if (!lifecycle || !lifecycle->SandboxEnabled()) return false;
    auto [askCtx, cancel] = base::WithTimeout(ctx, sandboxStatusLimit);
    auto state = lifecycle->SandboxAccountStatus(askCtx);
    cancel();
    return state && *state == "ready";
  }

 private:
  mutable std::mutex mu_;
  SessionRuntimeSetup setup_;
  ContinuationHistory history_;
  std::vector<sessions::ConnectorInfo> connectors_;
  bool closed_ = false;
};

// The parts of a runtime that offers none: Python workers that are "unavailable", an empty
// history, run controls that do nothing, data-source flags known, a sandbox not usable.
class unavailableWorkers final : public PythonWorkerSupervised {
 public:
  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel) override { return {.State = "unavailable"}; }
  PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration, PythonChannel) override {
    return {.Skipped = true, .Reason = "unavailable", .Snapshot = {.State = "unavailable"}};
  }
  void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver) override {}
  PythonPingResult TryPingPythonWorker(const base::Context&, PythonChannel) override {
    return {.Skipped = true, .Reason = "unavailable", .Snapshot = {.State = "unavailable"}};
  }
};
class emptyHistory final : public SessionHistoryReader {
 public:
  Events HistoryMessages() const override { return {}; }
};
class knownDataSources final : public SessionDataSources {
 public:
  bool DataSourcesKnown() const override { return true; }
  void ReadDataSources() override {}
};
class unusableSandbox final : public adk::extagent::common::SandboxStatusProvider {
 public:
  bool SandboxStatus(const base::Context&) override { return false; }
};

class toollessParts final : public SessionRuntimeParts {
 public:
  std::shared_ptr<ProcessManager> NewProcessManager(const ProcessManagerConfig&) override { return nullptr; }
  std::shared_ptr<SessionContextManager> NewSessionRuntime(const SessionRuntimeSetup& setup) override {
    return std::make_shared<toollessRuntime>(setup);
  }
};

std::vector<std::string> nonEmpty(std::initializer_list<std::string> in) {
  std::vector<std::string> out;
  for (const auto& v : in) {
    if (!v.empty()) out.push_back(v);
  }
  return out;
}

// fullAccessProfile is the profile every session's full-access Python worker runs under.
const std::shared_ptr<const PermissionProfile>& fullAccessProfile() {
  static const auto& profile = *new std::shared_ptr<const PermissionProfile>(
      std::make_shared<const PermissionProfile>(adk::sandbox::domain::DisabledProfile()));
  return profile;
}

// sessionSkillDirs are the skill folders of a session the registry knows.
struct sessionSkillDirs {
  std::string target, user, official, builtin;
};

// prepareSessionFolders makes what the session's commands need before any runs: its output folder
// (in the server's private temporary folder, removed with the runtime's shell; made here, as a
// sandbox begun before it stood, the file helper's, would not hold it), its confined folder (what sandboxed
// commands and the managed Python worker install: a missing one could not be bound writable), its /tmp, the
// folder of shared files (hidden from every sandbox) and the empty file the sandbox stands where the policy
// holds a missing path.
void prepareSessionFolders(SessionRuntimeSetup& setup, const sessionRuntimeConfig& cfg) {
  if (auto priv = base::fs::PrivateTempDir()) {
    setup.Shell.OutputDir = base::fs::Join(
        {*priv,
         adk::sandbox::shell::CommandFolderPrefix(adk::sandbox::shell::kOutputFilePrefix) + base::NewV4()});
    if (auto err = base::fs::MkdirAll(setup.Shell.OutputDir, base::fs::kPrivateDirMode))
      rer_over::pkg::logs::WithFields({"dir", setup.Shell.OutputDir, "err", err})
          ->Warn("create the session's output folder failed");
  } else {
    rer_over::pkg::logs::WithFields({"err", priv.error()})
        ->Warn("the server's private temporary folder is refused");
  }
  if (!cfg.confinedDir.empty()) {
    if (auto err = base::fs::MkdirAll(cfg.confinedDir, base::fs::kPrivateDirMode)) {
      rer_over::pkg::logs::WithFields({"dir", cfg.confinedDir, "err", err})
          ->Warn("create the session's confined folder failed; sandboxed installs will fail");
    }
    if (auto err = base::fs::MkdirAll(base::fs::Join({cfg.confinedDir, "tmp"}), base::fs::kPrivateDirMode)) {
      rer_over::pkg::logs::WithFields({"dir", cfg.confinedDir, "err", err})
          ->Warn("create the session's temporary folder failed; sandboxed commands will fail");
    }
  }
  if (!cfg.dataDir.empty()) {
    // The folder of what the sessions share stands before any sandbox hides it.
    const std::string shared = base::fs::Join({SandboxDataDirFor(cfg.dataDir), "shared"});
    if (auto err = base::fs::MkdirAll(shared, base::fs::kPrivateDirMode))
      rer_over::pkg::logs::WithFields({"dir", shared, "err", err})->Warn("create the folder of shared files failed");
    const std::string empty = HeldEmptyFile(cfg.dataDir);
    if (!base::fs::Exists(empty)) {
      (void)base::fs::MkdirAll(base::fs::Dir(empty), base::fs::kPrivateDirMode);
      if (auto err = base::fs::WriteFile(empty, "", 0444))
        rer_over::pkg::logs::WithFields({"file", empty, "err", err})
            ->Warn("create the sandbox's empty file failed");
    }
  }
}

// openBrokerSession opens the session's own way to the broker: it serves the session's workspace
// roots alone, and never the files its sandboxed commands may not read. None when the broker
// refused it.
std::shared_ptr<BrokerSessionGrant> openBrokerSession(const Config& c, const SessionProfile& profile,
                                                      const sessionRuntimeConfig& cfg,
                                                      const std::string& sessionID) {
  if (!c.VELOCLIBrokerRootRegistrar) return nullptr;
  // Its requests are judged by the session's access map: a session whose map cannot be made has
  // no way to the broker.
  auto access = SessionAccessMap(profile, cfg.workdir);
  auto opened = access ? c.VELOCLIBrokerRootRegistrar->OpenSession(*access)
                       : base::Result<std::shared_ptr<BrokerSessionGrant>>(std::unexpected(access.error()));
  if (!opened) {
    rer_over::pkg::logs::WithFields({"session_id", sessionID, "err", opened.error()})
        ->Warn("open velocli broker session failed");
    return nullptr;
  }
  std::shared_ptr<BrokerSessionGrant> broker = *opened;
  std::vector<std::string> roots{cfg.workdir};
  roots.insert(roots.end(), cfg.workspaceRoots.begin(), cfg.workspaceRoots.end());
  for (const auto& root : NormalizeRoots(roots)) {
    if (auto err = broker->RegisterAllowedRoot(root)) {
      rer_over::pkg::logs::WithFields({"root", root, "err", err})
          ->Warn("register velocli broker root failed");
    }
  }
  return broker;
}

// sessionBindings are the functions the session's parts call later, on the executors' tasks,
// taking no runner lock.
struct sessionBindings {
  std::function<std::string()> veloSid;
  std::function<std::string()> region;
  std::function<bool(const base::Context&)> sandboxAvailable;
};

// configureShell sets up the session's shell executor.
void configureShell(ShellExecutorSetup& sh, const std::string& sessionID, const sessionRuntimeConfig& cfg,
                    const Config& c, const SessionRuntimeSettings& settings,
                    const SessionAgentRunnerOptions& opts, const BrokerSessionGrant* broker,
                    const sessionSkillDirs& skills, const sessionBindings& bound,
                    const std::shared_ptr<const SessionProfile>& profile, const std::string& sandboxDataDir,
                    const std::shared_ptr<ProcessManager>& processes) {
  sh.SessionID = sessionID;
  sh.Workdir = cfg.workdir;
  sh.Timeout = settings.CommandTimeout;
  sh.SleepTimeout = settings.SleepTimeout;
  sh.MaxOutputBytes = settings.MaxOutputBytes;
  sh.BashPath = c.Sandbox.BashExecutablePath;
  sh.PythonExecutablePath = c.Sandbox.PythonExecutablePath;
  sh.PythonRuntimeRoot = c.Sandbox.PythonRuntimeRoot;
  sh.PrepareRuntime = opts.PreparePythonRuntime;
  sh.NodePath = c.Sandbox.NodePath;
  sh.PapyraCliPath = c.Sandbox.PapyraCliPath;
  sh.VeloCliPath = c.Sandbox.VeloCliPath;
  sh.ImageEditAPIBase = settings.ImageEditAPIBase;
  if (broker) {
    sh.AllowedUnixSockets = {broker->SocketDir()};
    sh.ExtraEnvironment = broker->Environment();
  }
  sh.SkillsDir = skills.target;
  sh.VeloSidProvider = bound.veloSid;
  sh.CCRegionProvider = bound.region;
  sh.Profile = profile;
  sh.SandboxDataDir = sandboxDataDir;
  sh.SandboxAvailable = bound.sandboxAvailable;
  sh.Processes = processes;
  sh.ConfinedDir = cfg.confinedDir;
  sh.EnvironmentAllowlist = c.Sandbox.EnvironmentAllowlist;
  sh.NamespaceNetwork = c.Sandbox.LinuxNetworkNamespace;
}

// configureSessionSkills gives the operator of a session the registry knows its skills, their
// inspection, its Python environment's roots and the client's providers.
void configureSessionSkills(OperatorSetup& op, const sessionRuntimeConfig& cfg, const Config& c,
                            const SessionRuntimeSettings& settings, const SessionAgentRunnerOptions& opts,
                            const sessionSkillDirs& skills, const std::string& expertsRoot,
                            const std::shared_ptr<sessions::Session>& known,
                            const std::shared_ptr<telemetry::Recorder>& telemetry,
                            const std::shared_ptr<SkillInitializationCoordinator>& coordinator,
                            const std::shared_ptr<const ClientProviders>& clients) {
  serverapi::CredentialProvider credential = opts.Credential;
  op.Skills = std::make_shared<const SkillsSetup>(
      SkillsSetup{.TargetDir = skills.target,
                  .UserDir = skills.user,
                  .OfficialDir = skills.official,
                  .BuiltinDir = skills.builtin,
                  .Variant = c.Sandbox.SkillVariant,
                  .InspectAPIBaseURL = settings.RuntimeAPIBaseURL,
                  .InspectXCCRegion = settings.InspectXCCRegion,
                  .InspectRequestAuth =
                      [credential](rer_over::pkg::httpclient::Request& req) {
                        if (auto cred = credential ? credential() : nullptr) cred->AttachToRequest(req);
                      },
                  .OnLinkResult =
                      [rec = telemetry](std::string_view result) {
                        if (rec) rec->AddCounter(MetricSkillLinksTotal, 1, {std::string(result)});
                      },
                  .Telemetry = telemetry,
                  .Coordinator = coordinator,
                  .InitializeNow = !skills.target.empty()});
  op.PythonEnvWorkdir = cfg.workdir;
  op.PythonEnvRoots = {skills.target, skills.user, skills.official, skills.builtin, expertsRoot};
  for (const auto& root : cfg.workspaceRoots) {
    if (root != cfg.workdir) op.PythonEnvRoots.push_back(root);
  }
  op.SkillList = LiveFirstSkillProvider(opts.SkillListContext, known);
  op.SkillListTimeout = settings.SkillListContextTimeout;
  op.Clients = clients;
  op.ApprovalTimeout = settings.ApprovalTimeout;
  op.TimerTaskTimeout = settings.TimerTaskTimeout;
}

}  // namespace

std::shared_ptr<SessionRuntimeParts> NewToollessRuntimeParts() { return std::make_shared<toollessParts>(); }

namespace {
// offeredOr is the part a runtime offered, or the one of a runtime without it.
template <class None, class Part>
Part& offeredOr(Part* offered) {
  static None none;
  return offered ? *offered : none;
}
}  // namespace

PythonWorkerSupervised& SessionContextManager::PythonWorkers() const {
  return offeredOr<unavailableWorkers>(parts_.Python);
}
SessionHistoryReader& SessionContextManager::History() const { return offeredOr<emptyHistory>(parts_.History); }
SessionRunControls& SessionContextManager::Run() const { return offeredOr<SessionRunControls>(parts_.Run); }
SessionDataSources& SessionContextManager::DataSources() const {
  return offeredOr<knownDataSources>(parts_.DataSources);
}
adk::extagent::common::SandboxStatusProvider& SessionContextManager::Sandbox() const {
  return offeredOr<unusableSandbox>(parts_.Sandbox);
}

const adk::sandbox::policy::ServerFacts& SessionAgentRunner::sandboxFacts() {
  std::call_once(sandboxFactsOnce_, [this] {
    sandboxFacts_ = opts_.SandboxFacts;
    const std::shared_ptr<adk::sandbox::shell::ProcessManager> shell =
        processMgr_ ? processMgr_->ShellTasks() : nullptr;
    if (!shell) return;
    // The approved commands search the login shell's PATH, not only the server's, and load what its
    // module search paths and interpreters' options name: a folder or file of them in a writable
    // root would hold what they run by a bare name or load.
    std::map<std::string, std::string, std::less<>> login;
    for (const auto& e : shell->AwaitLoginEnvironment(opts_.Lifetime)) {
      const std::string_view entry(e);
      const std::string_view name = entry.substr(0, entry.find('='));
      if (name.size() == entry.size()) continue;
      adk::sandbox::policy::AddLoadedPaths(sandboxFacts_, name, entry.substr(name.size() + 1));
      login.emplace(name, entry.substr(name.size() + 1));
    }
    // So do the settings of git of its GIT_CONFIG_COUNT's pairs, which go by more names than one.
    adk::sandbox::policy::AddGitConfigPaths(
        sandboxFacts_, [&login](std::string_view name) -> std::optional<std::string> {
          auto it = login.find(name);
          return it == login.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
  });
  return sandboxFacts_;
}

std::shared_ptr<SessionContextManager> SessionAgentRunner::assembleSessionRuntime(
    const std::string& sessionID, const std::string& runID, const std::shared_ptr<sessions::Session>& session,
    const sessionRuntimeConfig& cfg, const assemblyShared& shared) {
  const Config none;
  const Config& c = opts_.Cfg ? *opts_.Cfg : none;
  const SessionRuntimeSettings settings = SessionRuntimeSettingsFor(opts_.Cfg);
  std::shared_ptr<telemetry::Recorder> recorder =
      shared.telemetry ? shared.telemetry : std::make_shared<telemetry::NoopRecorder>();
  // A session the session registry knows gets its skills and client providers.
  const std::shared_ptr<sessions::Session> known = opts_.Sessions ? session : nullptr;

  SessionRuntimeSetup setup{
      .Lifetime = opts_.Lifetime, .SessionID = sessionID, .RunID = runID, .Config = cfg, .Session = known};

  // The session context.
  setup.Context.SessionID = sessionID;
  setup.Context.AuthMgr = opts_.AuthMgr;
  sessionSkillDirs skills;
  if (known) {
    std::string sessionType;
    {
      std::shared_lock g(known->mu);
      setup.Context.Language = known->Language;
      setup.Context.ClientType = known->ClientType;
      sessionType = known->SessionType;
      skills = {.target = known->TargetSkillsDir,
                .user = known->UserSkillsDir,
                .official = known->OfficialSkillsDir,
                .builtin = known->BuiltinSkillsDir};
    }
    setup.Context.Mode = SessionModeFor(opts_.AgentTypeResolver, sessionType);
  }

  // Trash and profile: a profile that cannot be built does not stop the assembly; the runtime
  // is marked below and its sandboxed parts refuse with the profile's error.
  setup.TrashDir = PrepareTrashDir(cfg.workspaceFolder, cfg.workdir);
  setup.Shell.TrashDir = setup.TrashDir;
  prepareSessionFolders(setup, cfg);
  // The session's one sandbox policy, from the server's facts (gathered once, at start).
  const SandboxRuntimeConfig sandboxRuntime = SandboxRuntimeConfigFor(opts_.Cfg, opts_.DataDir);
  const adk::sandbox::policy::ServerFacts& facts = sandboxFacts();
  auto profile = std::make_shared<const SessionProfile>(
      SessionExecutionProfile(setup.TrashDir, cfg, facts, setup.Shell.OutputDir));
  setup.Profile = profile;
  // The session's folders the sandbox shows at the host's temporary roots beside its /tmp (its
  // /var/tmp, its TMPDIR): a missing one could not be bound there.
  if (profile->Policy) {
    for (const auto& dir : profile->Policy->TemporaryFolders())
      if (auto err = base::fs::MkdirAll(dir, base::fs::kPrivateDirMode))
        rer_over::pkg::logs::WithFields({"dir", dir, "err", err})
            ->Warn("create the session's temporary folder failed; sandboxed commands will fail");
  }
  // Where the home's start-up files are held read-only, the two of bash's login chain that are
  // missing are written as bash would read them: held while missing, they would stand empty in the
  // home and keep ~/.profile from the user's logins.
  if (profile->Policy && profile->Policy->About.StartupFilesReadOnly) {
    if (auto err = adk::sandbox::policy::SettleLoginFiles(facts.Home))
      rer_over::pkg::logs::WithFields({"home", facts.Home, "err", err})
          ->Warn("write the home's login files failed");
  }

  std::shared_ptr<BrokerSessionGrant> broker = openBrokerSession(c, *profile, cfg, sessionID);
  const std::string& sandboxDataDir = sandboxRuntime.SandboxDataDir;

  // Bound functions: they run later on the executors' tasks and take no runner lock.
  const sessionBindings bound{
      .veloSid = [auth = opts_.AuthMgr]() -> std::string {
        if (!auth) return {};
        auto cur = auth->Current();
        return cur && cur->VeloSid ? cur->VeloSid->Value : std::string();
      },
      .region = [known, configured =
                            c.BackendAPI.XCCRegion] { return internal::SessionCCRegion(known, configured); },
      .sandboxAvailable =
          [weak = std::weak_ptr<SessionRuntimeRegistry>(registry_), sessionID](const base::Context& ctx) {
            auto reg = weak.lock();
            auto m = reg ? reg->Get(sessionID) : nullptr;
            return m && m->Sandbox().SandboxStatus(ctx);
          }};
  const auto& veloSid = bound.veloSid;
  const auto& region = bound.region;
  const auto& sandboxAvailable = bound.sandboxAvailable;

  configureShell(setup.Shell, sessionID, cfg, c, settings, opts_, broker.get(), skills, bound, profile,
                 sandboxDataDir, processMgr_);

  // File operations.
  setup.Files.BaseDir = cfg.workdir;
  setup.Files.Telemetry = recorder;
  setup.Files.ShareDir = SharedFilesDir(cfg.dataDir, sessionID);
  const std::string expertsRoot = opts_.DataDir.empty() ? "" : base::fs::Join({opts_.DataDir, "experts"});
  if (known)
    setup.Files.AllowedSkillDirs =
        nonEmpty({skills.target, skills.user, skills.official, skills.builtin, expertsRoot});

  // The session's Python workers, and the managed one of the preview worker.
  setup.Python = {.PythonPath = c.Sandbox.PythonExecutablePath,
                  .RuntimeRoot = c.Sandbox.PythonRuntimeRoot,
                  .Workdir = cfg.workdir,
                  .FullAccessProfile = fullAccessProfile(),
                  .ManagedProfile = profile,
                  .SandboxDataDir = sandboxDataDir,
                  .SandboxAvailable = sandboxAvailable,
                  .PrepareRuntime = opts_.PreparePythonRuntime,
                  .ConfinedDir = cfg.confinedDir,
                  .EnvironmentAllowlist = c.Sandbox.EnvironmentAllowlist,
                  .NamespaceNetwork = c.Sandbox.LinuxNetworkNamespace};
  setup.Preview = setup.Python;
  setup.Preview.FullAccessProfile.reset();

  // The operator.
  auto& op = setup.Operator;
  op.SessionID = sessionID;
  op.Telemetry = recorder;
  op.VeloSidProvider = veloSid;
  op.PapyraCliPath = c.Sandbox.PapyraCliPath;
  op.PythonRuntimeContext = [known, region]() -> std::pair<std::string, std::string> {
    if (!known) return {};
    return {known->pythonRuntimeContext().first, region()};
  };
  op.BrowserInAppPort = c.Sandbox.BrowserInAppPort;
  if (known)
    configureSessionSkills(op, cfg, c, settings, opts_, skills, expertsRoot, known, shared.telemetry,
                           shared.skillCoordinator, clientProviders_);
  op.AdmitPython = [sup = supervisor_.get()](const base::Context& ctx) { return sup->AdmitPython(ctx); };
  op.SessionTimeout = settings.SessionTimeout;

  // The context manager.
  auto& mgr = setup.Manager;
  mgr.Lifetime = opts_.Lifetime;
  mgr.RuntimeAPIBaseURL = settings.RuntimeAPIBaseURL;
  mgr.RuntimeAPIXCCRegion = settings.RuntimeAPIXCCRegion;
  mgr.Telemetry = recorder;
  mgr.SandboxLifecycle = shared.sandboxLifecycle;
  if (opts_.RuntimeAuthRefresh) {
    // The adapter answers for the session it was built for, whatever id it is called with.
    mgr.RuntimeAuthRefresh = [refresh = opts_.RuntimeAuthRefresh, sessionID](
                                 const base::Context& ctx, const std::string&, uint64_t generation) {
      return refresh(ctx, sessionID, generation);
    };
  }
  mgr.ParentID = runID;
  mgr.SandboxProfileUnavailable = bool(profile->Err);
  mgr.DataSources = DataSources();

  auto runtime = opts_.Parts->NewSessionRuntime(setup);
  if (broker) keepBrokerSession(runtime, std::move(broker));
  return runtime;
}

}  // namespace quillo::core::runs
