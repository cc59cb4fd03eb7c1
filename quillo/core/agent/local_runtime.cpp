#include "quillo/core/agent/local_runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "adk/extagent/toolpack/shell/repositories.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/compile.h"
#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/browser/browser.h"
#include "adk/sandbox/confined/helper.h"
#include "adk/sandbox/exec/skill_manager.h"
#include "adk/sandbox/manager/manager.h"
#include "adk/sandbox/shell/executor.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/intern_table.h"
#include "base/json.h"
#include "base/kept_heap.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator.h"
#include "quillo/core/agent/local_stores.h"
#include "quillo/core/agent/model_configer.h"
#include "quillo/core/agent/preview_worker.h"
#include "quillo/core/agent/python_workers.h"
#include "quillo/core/agent/shell_processes.h"
#include "quillo/core/agent/shell_runtime.h"
#include "quillo/core/agent/wiki_store.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/telemetry/sdk_recorder.h"
#include "quillo/core/toolruntime/sandbox_config.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::agent {

namespace {

// The server's start, as near as a static's initialisation is to it.
const std::chrono::system_clock::time_point confinedWritesProcessStart = std::chrono::system_clock::now();

// heldRecordOutOfReach: no confined command of the session may write the folder of its record of
// what the sandbox held (the data folder, read-only to them, unless a writable root of its own),
// judged by the session's policy on the folder as opened, made first when missing.
bool heldRecordOutOfReach(const runs::SessionProfile& profile, const std::string& record) {
  if (profile.Err || !profile.Policy) return false;
  const std::string folder = base::fs::Dir(record);
  if (base::fs::MkdirAll(folder, base::fs::kPrivateDirMode)) return false;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool out = !runs::ConfinedMayWrite(profile, fd);
  ::close(fd);
  return out;
}

// confinedWritesTable keeps, for each session of the server, where its confined commands may
// write and since when: since the session began (a second before: a file system's clock may lag
// the system's). What the sandbox held of the roots' repositories is taken once, when the
// session's first runtime is made by the process that made the session, and kept in the session's
// record: a session made before may have had confined commands run by an earlier server, and a
// runtime made again (after an idle close or a restart) finds what is there then, which may be
// theirs. Without a record (one lost, a session older than records, or one its confined commands
// could have written) nothing is taken as held. An entry lasts across the session's runtimes and
// goes when the session is removed.
class confinedWritesTable {
 public:
  // Set gives the session's sandbox status since when its confined commands may write and what the
  // sandbox held (the roots they may write are its policy's).
  void Set(SessionSandboxStatus& status, const runs::SessionRuntimeSetup& setup,
           const adk::sandbox::policy::Policy& policy) {
    std::shared_ptr<entry> e;
    {
      // The table's lock is held only to find or add a session's entry, never over the file work
      // of making one: the sessions of a burst make theirs side by side.
      std::lock_guard lock(mu_);
      std::shared_ptr<entry>& slot = entries_[setup.SessionID];
      if (!slot) slot = std::make_shared<entry>();
      e = slot;
    }
    std::lock_guard made(e->mu);
    if (!e->made) {
      make(*e, setup, policy.GitFolders());
      e->made = true;
    }
    status.SetConfinedWrites(e->since - std::chrono::seconds(1), e->kept);
  }

  void Forget(const std::string& sessionID) {
    std::lock_guard lock(mu_);
    entries_.erase(sessionID);
  }

 private:
  using clock = std::chrono::system_clock;
  struct entry {
    std::mutex mu;  // held while the entry is made: the session's record is file work
    bool made = false;
    clock::time_point since;
    std::vector<adk::extagent::common::KeptGitMetadata> kept;
  };

  static void make(entry& f, const runs::SessionRuntimeSetup& setup, const std::vector<std::string>& gitFolders) {
    namespace repos = adk::extagent::toolpack::shell;
    f.since = clock::now();
    if (setup.Session && setup.Session->CreatedAt > 0)
      f.since = std::min(f.since, clock::time_point(std::chrono::milliseconds(setup.Session->CreatedAt)));
    std::string record = runs::HeldRepositoriesRecord(setup.Config.dataDir, setup.SessionID);
    if (!record.empty() && !heldRecordOutOfReach(*setup.Profile, record)) {
      rer_over::pkg::logs::WithFields({"record", record})
          ->Warn("the session's confined commands may write its record of what the sandbox held; it is not kept");
      record.clear();
    }
    if (auto held = record.empty() ? std::nullopt : repos::LoadHeldRepositories(record)) {
      f.kept = std::move(*held);
    } else if (f.since >= std::chrono::floor<std::chrono::seconds>(confinedWritesProcessStart)) {
      // A session's time of making is kept in whole seconds.
      f.kept = repos::KeptGitMetadataOf(gitFolders);
      if (!record.empty())
        if (base::Error err = repos::SaveHeldRepositories(record, f.kept))
          rer_over::pkg::logs::WithFields({"record", record, "err", err})
              ->Warn("write what the sandbox held of the session's repositories failed");
    }
  }

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<entry>> entries_;  // by session id; one small entry a session
};

class localParts final : public runs::SessionRuntimeParts {
 public:
  explicit localParts(LocalRuntimePartsOptions opts) : opts_(std::move(opts)) {}
  std::shared_ptr<runs::ProcessManager> NewProcessManager(const runs::ProcessManagerConfig& cfg) override {
    return opts_.NewProcessManager ? opts_.NewProcessManager(cfg) : nullptr;
  }
  std::shared_ptr<runs::SessionContextManager> NewSessionRuntime(
      const runs::SessionRuntimeSetup& setup) override {
    const auto& m = setup.Manager;
    auto session = LocalSessionContext::New(setup.SessionID, m.Lifetime);
    const auto& c = setup.Context;
    if (c.AuthMgr) session->SetAuthManager(c.AuthMgr);
    if (!c.Language.empty()) session->SetLanguage(c.Language);
    if (!c.ClientType.empty()) session->SetClientType(c.ClientType);
    if (!c.Mode.empty()) session->SetMode(c.Mode);
    if (opts_.NewOperator) session->SetOperator(opts_.NewOperator(
        setup, {.Connectors = opts_.Connectors, .MacConnectors = opts_.MacConnectors, .Protected = opts_.Protected}));
    SessionServices& services = session->Services();
    services.SourcedSearch().SetAccountDataSources(m.DataSources);
    RuntimeAPIClient& api = services.API();
    api.SetHTTPClient(internal::SharedCloudClient("runtime_api", m.HTTPTimeout));
    api.SetRuntimeAPIBaseURL(m.RuntimeAPIBaseURL);
    api.SetRuntimeAPIXCCRegion(m.RuntimeAPIXCCRegion);
    api.SetTelemetryRecorder(m.Telemetry);
    if (m.RuntimeAuthRefresh) api.SetRuntimeAuthRefreshFunc(m.RuntimeAuthRefresh);
    SessionSandboxStatus& sandbox = services.Sandbox();
    sandbox.SetSandboxLifecycle(m.SandboxLifecycle);
    sandbox.SetNamespaceNetwork(setup.Shell.NamespaceNetwork);
    if (m.SandboxProfileUnavailable)
      sandbox.MarkSandboxProfileUnavailable(setup.Profile ? setup.Profile->SandboxedRunError().Text() : "");
    if (setup.Profile && setup.Profile->Policy) {
      const auto& about = setup.Profile->Policy->About;
      sandbox.SetSandboxDescription({.CredentialStoresHidden = about.CredentialStoresHidden,
                                     .PrivateTmp = about.PrivateTmp,
                                     .StartupFilesReadOnly = about.StartupFilesReadOnly,
                                     .PathSocketsConfined = about.PathSocketsConfined,
                                     .DesktopHidden = about.DesktopHidden,
                                     .GitMetadataReadOnly = about.GitMetadataReadOnly});
      sandbox.SetSandboxPolicy(setup.Profile->Policy);
      confinedWrites_.Set(sandbox, setup, *setup.Profile->Policy);
    }
    services.Wiki().SetWikiStore(std::make_shared<LocalWikiPageStore>());
    services.Insights().SetProjectInsightStore(std::make_shared<LocalProjectInsightStore>());
    services.Parent().SetParentID(m.ParentID);
    if (!m.ParentID.empty()) session->SetRunID(m.ParentID);
    return std::make_shared<LocalSessionRuntime>(std::move(session));
  }
  void SessionRemoved(const std::string& sessionID) override { confinedWrites_.Forget(sessionID); }

 private:
  LocalRuntimePartsOptions opts_;
  confinedWritesTable confinedWrites_;
};

}  // namespace

std::shared_ptr<runs::SessionRuntimeParts> NewLocalRuntimeParts(LocalRuntimePartsOptions opts) {
  return std::make_shared<localParts>(std::move(opts));
}

LocalSessionRuntime::LocalSessionRuntime(std::shared_ptr<LocalSessionContext> session)
    : LocalAgentHost(std::move(session)) {
  SessionServices& services = session_->Services();
  OfferParts({.Python = session_.get(),
              .History = session_.get(),
              .Run = session_.get(),
              .DataSources = &services.SourcedSearch(),
              .Sandbox = &services.Sandbox()});
}

void LocalSessionRuntime::LoadHistory(const runs::ContinuationHistory& history) {
  session_->LoadSharedHistory(history.Events.Shared(), history.Events.Lineage());
}

void LocalSessionRuntime::SetModelConfiger(std::shared_ptr<models::LocalModelConfiger> resolved) {
  SessionServices& services = session_->Services();
  if (!resolved) return services.Models().SetModelConfiger(nullptr);
  services.Models().SetModelConfiger(NewLocalModelConfiger(*resolved, services.API().RuntimeAPIBaseURL()));
}

void LocalSessionRuntime::SetWikiStore(std::shared_ptr<runs::WikiPageStore> choice) {
  const runs::HTTPWikiPageStore* backend = choice ? choice->Backend() : nullptr;
  if (backend && backend->Client()) {
    session_->Services().Wiki().SetWikiStore(std::make_shared<HTTPWikiPageStore>(backend->Client(), backend->AgentID()));
    return;
  }
  session_->Services().Wiki().SetWikiStore(std::make_shared<LocalWikiPageStore>());
}

base::Error LocalSessionRuntime::RunOperation(const base::Context& ctx, std::string_view operation,
                                              std::string_view argumentsJSON) {
  auto args = base::json::Parse(argumentsJSON);
  if (!args) return base::Errorf("operation %s: arguments: %w", operation, args.error());
  auto op = session_->NewOperation(ctx, std::string(operation));
  if (!op) return op.error();
  if (auto err = (*op)->Start(adk::extagent::common::OpValue(std::move(*args)))) return err;
  auto fut = (*op)->End(adk::extagent::common::OpValue());
  if (!fut) return fut.error();
  auto answer = (*fut)->Result();
  if (!answer) return answer.error();
  // The answer is an open map: its "err" member, when it is text, is the operation's failure.
  if (std::string e = base::json::TextMember(answer->ToJSON(), "err"); !e.empty())
    return base::Errorf("operation %s: %s", operation, e);
  return {};
}

void LocalSessionRuntime::SetConnectorInfos(std::vector<sessions::ConnectorInfo> connectors) {
  std::vector<ConnectorInfo> out;
  out.reserve(connectors.size());
  for (auto& c : connectors) {
    out.push_back({.ID = std::move(c.ID),
                   .Name = std::move(c.Name),
                   .Type = std::move(c.Type),
                   .Kind = std::move(c.Kind),
                   .Description = std::move(c.Description)});
  }
  session_->SetConnectorInfos(std::move(out));
}

void LocalSessionRuntime::PrepareHostRoads() { session_->PrepareHostRoads(); }
void LocalSessionRuntime::EndIdleHostRoads() { session_->EndHostRoads(); }

base::Error LocalSessionRuntime::CloseWithError() {
  adk::quillo_harness::agents::quilloperch::messages::history::ForgetHistory(*session_->SharedHistoryMessages());
  return session_->CloseWithError();
}

namespace {
// sandboxSkills is the sandbox's skill manager as the operator's skill executor.
class sandboxSkills final : public SkillExecutor {
 public:
  explicit sandboxSkills(std::shared_ptr<adk::sandbox::exec::SkillExecutor> exec) : exec_(std::move(exec)) {}
  ManageSkillsResult ExecuteContext(const base::Context& ctx, const ManageSkillsParams& req,
                                    const std::optional<std::vector<std::string>>& enabled) override {
    return exec_->ExecuteContext(ctx, req, enabled);
  }

 private:
  std::shared_ptr<adk::sandbox::exec::SkillExecutor> exec_;
};

}  // namespace

std::shared_ptr<SkillExecutor> SandboxSkillExecutor(std::shared_ptr<adk::sandbox::exec::SkillExecutor> exec) {
  return std::make_shared<sandboxSkills>(std::move(exec));
}

namespace {
// sessionAccess is the session's access map and its confined file helper, made with its
// operator, for the parts made before it (the skills).
struct sessionAccess {
  // helper is the session's confined file helper (none for a session of full access, or one whose
  // profile could not be built): made with the runtime, started by a run whose tools use it or by
  // the first request, set before the access is shared.
  std::shared_ptr<adk::sandbox::confined::Helper> helper;
  std::mutex mu;
  // road is the session's road for the roads that serve every session (the connectors): its map
  // and helper, the files the host keeps, or why its sandbox cannot be made.
  adk::sandbox::confined::Road road;
};

// confinedHelperOf is the confined file helper of a session whose profile confines (none for one
// of full access, whose roads act on the host, or one whose profile could not be built): started
// in the session's sandbox, with the profile and the network form its commands get.
std::shared_ptr<adk::sandbox::confined::Helper> confinedHelperOf(const runs::ShellExecutorSetup& shell,
                                                                 const std::string& workdir,
                                                                 const base::Context& lifetime) {
  const runs::SessionProfile* profile = shell.Profile.get();
  if (!profile || profile->Err) return nullptr;
  // Asked of the profile as the session holds it, without making the whole.
  if (!adk::sandbox::domain::ShouldRequirePlatformSandbox(profile->Profile, false) ||
      profile->Profile.HasFullDiskWriteAccess(adk::sandbox::domain::ConventionPosix))
    return nullptr;
  // The start keeps the session's profile as the session holds it (the shared part shared) and
  // makes the whole one only when it starts: a whole copy kept with every runtime for its keep time
  // was some 85 KB a session.
  return std::make_shared<adk::sandbox::confined::Helper>(adk::sandbox::confined::Options{
      .StartHelper =
          adk::sandbox::confined::SandboxStart(profile->Profile, workdir, {}, shell.NamespaceNetwork),
      .Lifetime = lifetime});
}

// newSessionFileOps: the session's file operations over its workspace, as the runner set them up.
// Its access map is the session's sandbox profile's (kept in access for the session's other
// parts), and what it opens, makes and writes for the model goes through the session's confined
// helper; a profile that could not be built refuses all of it but what the user approved to act
// on the host, with the reason the session's confined commands are refused.
std::shared_ptr<FileOps> newSessionFileOps(const runs::FileOpsSetup& fs, const runs::SessionProfile* profile,
                                           const std::string& workdir,
                                           std::shared_ptr<const adk::sandbox::protectedfiles::Policy> protectedFiles,
                                           sessionAccess& access) {
  auto files = std::make_shared<adk::sandbox::exec::FileOps>(fs.BaseDir);
  files->SetMaxFileSize(fs.MaxFileSize);
  files->SetSkillRoots(fs.AllowedSkillDirs);
  files->SetTelemetryRecorder(fs.Telemetry ? std::make_shared<telemetry::SDKRecorder>(fs.Telemetry) : nullptr);
  // What share_file hands the client is copied into the session's folder of shared files, which no
  // sandbox sees and which outlives the runtime (the client may open it any time later).
  files->SetShareFolder(fs.ShareDir);
  adk::sandbox::confined::Road road{.Protected = protectedFiles};
  if (profile && !profile->Err) {
    auto map = adk::sandbox::accessmap::New(
        {.FileSystem = profile->Profile.Get().FileSystem,
         .Cwd = workdir.empty() ? fs.BaseDir : workdir,
         .Protected = protectedFiles,
         .ReadOnly = profile->Policy ? profile->Policy->ReadOnlyEverywhere() : std::vector<std::string>{}});
    if (map) {
      files->SetAccessMap(*map);
      files->SetConfined(access.helper);
      road.Map = *map;
      road.Helper = access.helper;
    } else {
      applog::StandardPlainLogger().Printf("[file_ops] the session's access map cannot be made: %v", map.error());
      road.Unavailable = base::Errorf("the session's sandbox cannot be judged: %w", map.error());
      files->SetUnavailable(road.Unavailable);
    }
  } else if (profile) {
    road.Unavailable = profile->SandboxedRunError();
    files->SetUnavailable(road.Unavailable);
  }
  {
    std::lock_guard g(access.mu);
    access.road = std::move(road);
  }
  files->SetProtectedFiles(std::move(protectedFiles));
  return NewSandboxFileOps(std::move(files));
}

// newSessionSkills: the session's skill manager as the runner set it up, its target folder
// populated now when the session names one; a failure there only delays it to the next list.
std::shared_ptr<SkillExecutor> newSessionSkills(
    const runs::SkillsSetup* setup,
    std::shared_ptr<const adk::sandbox::protectedfiles::Policy> protectedFiles,
    std::shared_ptr<sessionAccess> access) {
  if (!setup) return nullptr;
  const runs::SkillsSetup& s = *setup;
  auto exec = adk::sandbox::exec::NewSkillExecutorWithCoordinator(
      {.TargetDir = s.TargetDir,
       .UserDir = s.UserDir,
       .OfficialDir = s.OfficialDir,
       .BuiltinDir = s.BuiltinDir,
       .Variant = s.Variant,
       .InspectAPIBaseURL = s.InspectAPIBaseURL,
       .InspectXCCRegion = s.InspectXCCRegion,
       .InspectHTTPClient = internal::SharedCloudClient("skill_inspect", s.InspectTimeout),
       .InspectRequestAuth = s.InspectRequestAuth,
       .OnLinkResult = s.OnLinkResult,
       .TelemetryRecorder = s.Telemetry ? std::make_shared<telemetry::SDKRecorder>(s.Telemetry) : nullptr,
       .Log = [](std::string_view line) { applog::StandardPlainLogger().Print(line); },
       .Protected = std::move(protectedFiles),
       .Road = [access = std::move(access)]() -> adk::sandbox::confined::Road {
         std::lock_guard g(access->mu);
         return access->road;
       }},
      s.Coordinator);
  if (s.InitializeNow) {
    if (auto err = exec->InitializeOnce()) {
      applog::StandardPlainLogger().Printf("[manage_skills] Initialize failed; continue session and retry on list: %v", err);
    }
  }
  return SandboxSkillExecutor(std::move(exec));
}

// serverSettings are the settings of a session's shell, preview worker and operator that are the
// server's, alike for all its sessions: one instance for every session that has the same, held
// while some session's operator waits to be made, so that a runtime kept after a plain turn keeps
// only its own settings.
struct serverSettings {
  std::string BashPath, PythonExecutablePath, PythonRuntimeRoot, NodePath, PapyraCliPath, VeloCliPath,
      ImageEditAPIBase, SandboxDataDir;
  std::vector<std::string> EnvironmentAllowlist;
  std::string PreviewPythonPath, PreviewRuntimeRoot, PreviewSandboxDataDir;
  std::vector<std::string> PreviewEnvironmentAllowlist;
  std::string OperatorPapyraCliPath;
  friend bool operator==(const serverSettings&, const serverSettings&) = default;
};

// takeServerSettings moves the server's settings out of a session's setups.
serverSettings takeServerSettings(runs::ShellExecutorSetup& sh, runs::PythonExecutorSetup& preview,
                                  runs::OperatorSetup& op) {
  return {.BashPath = std::move(sh.BashPath),
          .PythonExecutablePath = std::move(sh.PythonExecutablePath),
          .PythonRuntimeRoot = std::move(sh.PythonRuntimeRoot),
          .NodePath = std::move(sh.NodePath),
          .PapyraCliPath = std::move(sh.PapyraCliPath),
          .VeloCliPath = std::move(sh.VeloCliPath),
          .ImageEditAPIBase = std::move(sh.ImageEditAPIBase),
          .SandboxDataDir = std::move(sh.SandboxDataDir),
          .EnvironmentAllowlist = std::move(sh.EnvironmentAllowlist),
          .PreviewPythonPath = std::move(preview.PythonPath),
          .PreviewRuntimeRoot = std::move(preview.RuntimeRoot),
          .PreviewSandboxDataDir = std::move(preview.SandboxDataDir),
          .PreviewEnvironmentAllowlist = std::move(preview.EnvironmentAllowlist),
          .OperatorPapyraCliPath = std::move(op.PapyraCliPath)};
}

base::InternTable<serverSettings>& serverSettingsHeld() {
  static auto* t = new base::InternTable<serverSettings>;  // never destroyed: operators may outlive it
  return *t;
}

// heldServerSettings is the one held instance equal to settings (kept from now on when none is).
std::shared_ptr<const serverSettings> heldServerSettings(serverSettings settings) {
  return serverSettingsHeld().Intern(std::move(settings));
}

// operatorParts is what of a session's runtime set-up the whole operator is made from, kept
// until it is made; the parts made with the session (Python workers, skills) beside. Its setups
// keep the session's own settings; the server's are in Server.
struct operatorParts {
  base::Context Lifetime;
  std::string SessionID;
  runs::ShellExecutorSetup Shell;
  runs::FileOpsSetup Files;
  runs::OperatorSetup Operator;  // without its skills, made already
  runs::PythonExecutorSetup Preview;
  std::shared_ptr<const serverSettings> Server;
  // What the setups say again of the shell's working directory and confined folder is kept once,
  // in Shell: these tell where the build takes it back.
  bool filesInWorkdir = false, previewInWorkdir = false, pythonEnvInWorkdir = false,
       previewConfinedAsShell = false;
  SessionOperatorServices Services;
  std::shared_ptr<PythonExecutionPolicy> PythonPolicy;
  std::shared_ptr<PythonExecutor> Python;
  std::shared_ptr<SkillExecutor> Skills;
  std::shared_ptr<sessionAccess> Access;
};

// takeRepeat empties text where it repeats kept (not empty), telling whether it did.
bool takeRepeat(std::string& text, const std::string& kept) {
  if (kept.empty() || text != kept) return false;
  std::string().swap(text);  // its block goes too (an assignment keeps it)
  return true;
}

// keepOnce keeps what a session's setups say twice once: the session's id (the shell and the
// operator fall back to the parts'), its working directory and its confined folder (Shell's).
void keepOnce(operatorParts& parts) {
  takeRepeat(parts.Shell.SessionID, parts.SessionID);
  takeRepeat(parts.Operator.SessionID, parts.SessionID);
  const runs::ShellExecutorSetup& sh = parts.Shell;
  parts.filesInWorkdir = takeRepeat(parts.Files.BaseDir, sh.Workdir);
  parts.previewInWorkdir = takeRepeat(parts.Preview.Workdir, sh.Workdir);
  parts.pythonEnvInWorkdir = takeRepeat(parts.Operator.PythonEnvWorkdir, sh.Workdir);
  parts.previewConfinedAsShell = takeRepeat(parts.Preview.ConfinedDir, sh.ConfinedDir);
}

// buildSessionLocalOperator makes the whole local operator of a session over its parts.
std::shared_ptr<LocalOperator> buildSessionLocalOperator(const operatorParts& setup) {
  const SessionOperatorServices& services = setup.Services;
  const runs::ShellExecutorSetup& sh = setup.Shell;
  const serverSettings& server = *setup.Server;
  // The runner's process manager keeps the shell runner's tasks: the operator awaits the tasks the
  // executor starts. Without one the executor makes its own, and the operator awaits that.
  std::shared_ptr<adk::sandbox::shell::ProcessManager> shellTasks = sh.Processes ? sh.Processes->ShellTasks() : nullptr;
  // One application id: the operator's SetAppID writes what the shell's commands read.
  auto appID = std::make_shared<AppIDHolder>();
  const std::shared_ptr<const runs::SessionProfile> profile = sh.Profile;
  auto exec = adk::sandbox::shell::NewBashExecutor({
      .SessionID = sh.SessionID.empty() ? setup.SessionID : sh.SessionID,
      .Workdir = sh.Workdir,
      .Env = sh.ExtraEnvironment.empty()
                 ? adk::sandbox::shell::Environment{}
                 : adk::sandbox::shell::mergeEnvironment(adk::sandbox::shell::ProcessEnvironment(), sh.ExtraEnvironment),
      .Timeout = sh.Timeout,
      .SleepTimeout = sh.SleepTimeout,
      .MaxOutputBytes = sh.MaxOutputBytes,
      .BashPath = server.BashPath,
      .Processes = shellTasks,
      .SkillsDir = sh.SkillsDir,
      .VeloSidProvider = sh.VeloSidProvider,
      .CCRegionProvider = sh.CCRegionProvider,
      .PythonExecutablePath = server.PythonExecutablePath,
      .PythonRuntimeRoot = server.PythonRuntimeRoot,
      .PrepareRuntime = sh.PrepareRuntime,
      .TrashDir = sh.TrashDir,
      .NodePath = server.NodePath,
      .ImageEditAPIBase = server.ImageEditAPIBase,
      .PapyraCliPath = server.PapyraCliPath,
      .VeloCliPath = server.VeloCliPath,
      .AllowedUnixSockets = sh.AllowedUnixSockets,
      .AppIDProvider = [appID] { return appID->Get(); },
      .Profile = profile ? profile->Profile : adk::sandbox::domain::SharedProfile{},
      .SandboxedRunError = [profile] { return profile ? profile->SandboxedRunError() : base::Error(); },
      .SandboxDataDir = server.SandboxDataDir,
      .OutputDir = sh.OutputDir,
      .ConfinedDir = sh.ConfinedDir,
      .SandboxAvailable = sh.SandboxAvailable,
      .EnvironmentAllowlist = server.EnvironmentAllowlist,
      .NamespaceNetwork = sh.NamespaceNetwork,
      .Lifetime = setup.Lifetime,
  });
  auto processes = std::make_shared<ShellProcessManager>(shellTasks ? shellTasks : exec->Processes());
  runs::PythonExecutorSetup preview = setup.Preview;
  if (setup.previewInWorkdir) preview.Workdir = sh.Workdir;
  if (setup.previewConfinedAsShell) preview.ConfinedDir = sh.ConfinedDir;
  preview.PythonPath = server.PreviewPythonPath;
  preview.RuntimeRoot = server.PreviewRuntimeRoot;
  preview.SandboxDataDir = server.PreviewSandboxDataDir;
  preview.EnvironmentAllowlist = server.PreviewEnvironmentAllowlist;
  runs::OperatorSetup operatorSetup = setup.Operator;
  if (setup.pythonEnvInWorkdir) operatorSetup.PythonEnvWorkdir = sh.Workdir;
  runs::FileOpsSetup files = setup.Files;
  if (setup.filesInWorkdir) files.BaseDir = sh.Workdir;
  operatorSetup.PapyraCliPath = server.OperatorPapyraCliPath;
  auto browser = std::make_shared<adk::sandbox::browser::BrowserManager>();
  browser->SetInAppPort(setup.Operator.BrowserInAppPort);
  auto op = std::make_shared<LocalOperator>(
      WithOperatorSetup({.Bash = std::make_shared<ShellExecutor>(exec),
                         .Files = newSessionFileOps(files, profile.get(), sh.Workdir, services.Protected,
                                                    *setup.Access),
                         .Processes = processes,
                         .Python = setup.Python,
                         .Telemetry = setup.Operator.Telemetry,
                         .Renderer = SandboxPreviewRenderer(),
                         .MacConnectors = services.MacConnectors,
                         .SessionID = setup.SessionID,
                         .Browser = browser,
                         .AppID = appID,
                         .Preview = NewSessionPreviewWorker(preview),
                         .Skills = setup.Skills,
                         .Connectors = services.Connectors,
                         .Road =
                             [access = setup.Access]() -> adk::sandbox::confined::Road {
                               std::lock_guard g(access->mu);
                               return access->road;
                             },
                         .PythonPolicy = setup.PythonPolicy,
                         .Lifetime = setup.Lifetime},
                        operatorSetup));
  return op;
}

// deferredOperator is a session's operator that makes the whole local one (its shell executor,
// files, browser and preview worker) on the first operation that needs it: a plain turn asks for none.
// Until then it keeps the settings the client changed, to hand them over, and its Python workers,
// which answer the supervisor's snapshots, pings and reaps as the operator's own do (the operator
// is made over them). Close closes only what was made: an operator never made started no shell,
// browser or preview, so its close ends the Python workers and removes the shell's output folder,
// as the operator's close would, without making it (a whole operator, its access map planned, for
// every runtime closed after a plain turn). One made after the close is closed as it is made.
class deferredOperator final : public SessionOperator {
 public:
  using Build = std::function<std::shared_ptr<LocalOperator>()>;
  deferredOperator(Build build, std::shared_ptr<PythonExecutor> python,
                   std::shared_ptr<adk::sandbox::confined::Helper> helper, base::Duration sessionTimeout,
                   std::string outputDir)
      : build_(std::move(build)),
        python_(std::move(python)),
        helper_(std::move(helper)),
        sessionTimeout_(sessionTimeout),
        outputDir_(std::move(outputDir)) {}

  base::Result<std::unique_ptr<adk::extagent::common::Operation>> NewOperation(
      const base::Context& ctx, const adk::extagent::common::OperationType& kind) override {
    return made()->NewOperation(ctx, kind);
  }
  adk::extagent::common::FileExecutor* Files() override { return &made()->Files(); }
  adk::extagent::common::ShellExecutor* Shell() override { return &made()->Shell(); }
  adk::extagent::common::PythonCodeExecutor* Python() override { return &made()->Python(); }
  adk::extagent::common::ClientRequestExecutor* ClientRequests() override { return &made()->ClientRequests(); }
  adk::extagent::common::ConnectorExecutor* Connectors() override { return &made()->Connectors(); }
  adk::extagent::common::SkillsExecutor* Skills() override { return &made()->Skills(); }
  bool Typed() override { return true; }  // the local operator's executors are typed

  void SetGroupID(const std::string& id) override {
    std::lock_guard s(settingsMu_);
    if (auto op = existing()) return op->SetGroupID(id);
    groupID_ = id;
    // The browser keeps the last group that was not blank, the shell the last of all.
    if (!base::TrimSpace(id).empty()) browserGroupID_ = id;
  }
  void SetBrowserPluginEnabled(bool enabled) override {
    std::lock_guard s(settingsMu_);
    if (auto op = existing()) return op->SetBrowserPluginEnabled(enabled);
    browserPluginEnabled_ = enabled;
  }
  void SetAppID(const std::string& id) override {
    std::lock_guard s(settingsMu_);
    if (auto op = existing()) return op->SetAppID(id);
    appID_ = id;
  }
  // CloseRun ends the run's browser sessions: an operator not made yet opened none.
  bool CloseRun(const base::Context& ctx) override {
    auto op = existing();
    return op ? op->CloseRun(ctx) : false;
  }

  // The Python workers are the operator's: asked directly, made or not.
  runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel ch) override {
    return python_->Snapshot().For(ch);
  }
  runs::PythonPingResult TryPingPythonWorker(const base::Context& ctx, runs::PythonChannel ch) override {
    return python_->Ping(ctx, ch);
  }
  runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time now, base::Duration idleLimit,
                                                  runs::PythonChannel ch) override {
    return python_->ReapIdle(now, idleLimit, ch);
  }
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver o) override {
    python_->SetLifecycleObserver(std::move(o));
  }
  void SetPythonWorkerRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc o) override {
    if (auto* r = python_->Diagnostics()) r->SetPythonWorkerRuntimeDiagnosticObserver(std::move(o));
  }

  base::Error Close() override {
    base::Error err;
    {
      // Held against a making under way: the operator is either made and closed here, or made
      // after, closed as it is made.
      std::lock_guard b(buildMu_);
      closed_ = true;
      if (auto op = existing()) {
        err = op->Close();
      } else {
        err = closeUnmade();
      }
    }
    // Begun in the background, it ends here whether or not the operator's files use it.
    if (helper_) err = base::Join(err, helper_->Close());
    return err;
  }
  // The confined helper is the session's, made or not: begun without making the operator.
  void PrepareHostRoads() override {
    if (helper_) helper_->StartInBackground();
  }
  // The helper's process ends (once a start under way has ended); the helper itself stays, and
  // starts it again when asked.
  void EndHostRoads() override {
    if (helper_) (void)helper_->Close();  // its close has no error to tell
  }
  std::vector<std::shared_ptr<TerminationHandle>> TerminationHandles(const std::string& sessionID) override {
    std::vector<std::shared_ptr<TerminationHandle>> out;
    if (auto op = existing()) {
      for (auto& h : op->TerminationHandles(sessionID)) out.push_back(std::move(h));
    }
    std::lock_guard g(mu_);
    if (unconfirmedPython_) out.push_back(PythonCleanupHandle("python:" + sessionID, std::move(unconfirmedPython_)));
    unconfirmedPython_.reset();
    return out;
  }

 private:
  std::shared_ptr<LocalOperator> existing() {
    std::lock_guard g(mu_);
    return op_;
  }
  // made is the whole operator, made now with the settings given so far when it was not yet. The
  // session time-out counts from when the session got its operator, as a made one's would.
  std::shared_ptr<LocalOperator> made() {
    if (auto op = existing()) return op;
    std::lock_guard b(buildMu_);
    if (auto op = existing()) return op;
    base::KeptScope kept;  // the operator is kept with the session's runtime
    std::shared_ptr<LocalOperator> op = build_();
    if (closed_) {
      // Closed before it was made: what it makes now is ended at once, as a close would have.
      (void)op->Close();  // the close already told its error
      publish(op);
      return op;
    }
    op->SetSessionTimeoutSince(sessionTimeout_, since_);
    {
      std::lock_guard s(settingsMu_);
      if (browserGroupID_ && browserGroupID_ != groupID_) op->SetGroupID(*browserGroupID_);
      if (groupID_) op->SetGroupID(*groupID_);
      if (browserPluginEnabled_) op->SetBrowserPluginEnabled(*browserPluginEnabled_);
      if (appID_) op->SetAppID(*appID_);
      publish(op);
    }
    return op;
  }
  // closeUnmade is the close of an operator never made: its Python workers end (kept for a
  // termination handle when they do not), its shell's output folder goes.
  base::Error closeUnmade() {
    std::vector<base::Error> errs;
    if (python_) {
      if (auto err = python_->Close()) {
        errs.push_back(base::Errorf("local operator python cleanup: %w", err));
        std::lock_guard g(mu_);
        unconfirmedPython_ = python_;
      }
    }
    if (!outputDir_.empty()) {
      if (auto err = base::fs::RemoveAll(outputDir_))
        errs.push_back(base::Errorf("local operator shell cleanup: %w", err));
    }
    return base::Join(std::move(errs));
  }
  void publish(std::shared_ptr<LocalOperator> op) {
    std::lock_guard g(mu_);
    op_ = std::move(op);
    build_ = nullptr;  // what it held (the setup's copy) goes with it
  }

  std::mutex buildMu_;     // one making at a time: a second caller waits for the first's operator
  std::mutex settingsMu_;  // orders the client's settings: those kept are handed over before any later one
  std::mutex mu_;          // guards op_, build_ and unconfirmedPython_
  Build build_;
  std::shared_ptr<LocalOperator> op_;
  bool closed_ = false;  // guarded by buildMu_
  std::shared_ptr<PythonExecutor> unconfirmedPython_;
  const std::shared_ptr<PythonExecutor> python_;
  const std::shared_ptr<adk::sandbox::confined::Helper> helper_;
  const base::Duration sessionTimeout_;
  const std::string outputDir_;
  const base::Time since_ = base::RealClock().Now();
  std::optional<std::string> groupID_, browserGroupID_, appID_;
  std::optional<bool> browserPluginEnabled_;
};

std::shared_ptr<SessionOperator> newSessionLocalOperator(const runs::SessionRuntimeSetup& setup,
                                                         const SessionOperatorServices& services,
                                                         std::shared_ptr<PythonExecutionPolicy> pythonPolicy) {
  // The Python and preview workers run their tasks under the runtime's lifetime. The Python ones
  // are made now (they make nothing before their first cell), the preview with the operator. The
  // skills are made now too: the session's target folder is filled while the session is
  // assembled, whether or not its operator is ever made.
  runs::PythonExecutorSetup python = setup.Python, preview = setup.Preview;
  python.Lifetime = preview.Lifetime = setup.Lifetime;
  auto access = std::make_shared<sessionAccess>();
  access->helper = confinedHelperOf(setup.Shell,
                                    setup.Shell.Workdir.empty() ? setup.Files.BaseDir : setup.Shell.Workdir,
                                    setup.Lifetime);
  auto parts = std::make_shared<operatorParts>(operatorParts{
      .Lifetime = setup.Lifetime,
      .SessionID = setup.SessionID,
      .Shell = setup.Shell,
      .Files = setup.Files,
      .Operator = setup.Operator,
      .Preview = std::move(preview),
      .Services = services,
      .PythonPolicy = std::move(pythonPolicy),
      .Python = NewSessionPythonWorkers(python),
      .Skills = newSessionSkills(setup.Operator.Skills.get(), services.Protected, access),
      .Access = access,
  });
  parts->Operator.Skills.reset();
  keepOnce(*parts);
  parts->Server = heldServerSettings(takeServerSettings(parts->Shell, parts->Preview, parts->Operator));
  std::shared_ptr<PythonExecutor> workers = parts->Python;
  std::shared_ptr<adk::sandbox::confined::Helper> helper = access->helper;
  return std::make_shared<deferredOperator>(
      [parts = std::move(parts)] { return buildSessionLocalOperator(*parts); }, std::move(workers),
      std::move(helper), setup.Operator.SessionTimeout, setup.Shell.OutputDir);
}
}  // namespace

size_t internal::HeldServerSettings() { return serverSettingsHeld().Held(); }

std::shared_ptr<SessionOperator> NewSessionLocalOperator(const runs::SessionRuntimeSetup& setup,
                                                         const SessionOperatorServices& services) {
  return newSessionLocalOperator(setup, services, nullptr);
}

std::function<std::shared_ptr<SessionOperator>(const runs::SessionRuntimeSetup&,
                                               const SessionOperatorServices&)>
SessionLocalOperatorsWith(std::shared_ptr<PythonExecutionPolicy> pythonPolicy) {
  return [pythonPolicy = std::move(pythonPolicy)](const runs::SessionRuntimeSetup& setup,
                                                  const SessionOperatorServices& services) {
    return newSessionLocalOperator(setup, services, pythonPolicy);
  };
}

}  // namespace quillo::core::agent
