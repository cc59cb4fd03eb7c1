// The assembly of session runtimes, the run path and the runner's shutdown, over recording parts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "adk/extagent/hostops/exec_context.h"
#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/domain/access.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/config.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/runner.h"
#include "quillo/core/runs/session_env.h"
#include "quillo/core/runs/testing_parts.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/store/memory_store.h"
#include "quillo/core/telemetry/recording_recorder.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::runs {
namespace {

// assembledRuntime records the run ids it is given and the order of closes.
class assembledRuntime final : public SessionContextManager,
                               public PythonWorkerSupervised,
                               public SessionHistoryReader,
                               public SessionRunControls {
 public:
  explicit assembledRuntime(std::function<void(std::string)> note) : note_(std::move(note)) {
    OfferParts({.Python = this, .History = this, .Run = this});
  }
  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel) override { return {}; }
  PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration, PythonChannel) override { return {}; }
  void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver) override {}
  PythonPingResult TryPingPythonWorker(const base::Context&, PythonChannel) override { return {}; }
  void LoadHistory(const ContinuationHistory& h) override {
    ++historyLoads;
    history = h.Events;
  }
  Events HistoryMessages() const override { return history; }
  std::string ExpertDisplayName(const std::string& id) const override { return "name of " + id; }
  runapi::EventHistory history;
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo>) override {}
  void SetRunID(const std::string& id) override { runIDs.push_back(id); }
  int historyLoads = 0;
  base::Error CloseWithError() override {
    note_("runtime");
    return {};
  }
  std::vector<std::string> runIDs;

 private:
  std::function<void(std::string)> note_;
};

// orderedProcesses is a process manager that notes its close.
class orderedProcesses final : public ProcessManager {
 public:
  explicit orderedProcesses(std::function<void(std::string)> note) : note_(std::move(note)) {}
  void StartLoginEnvironmentCapture(const std::string& bash) override { captured.push_back(bash); }
  base::Error Close() override {
    note_("processes");
    return closeErr;
  }
  std::vector<CleanupHandle> TerminationHandles() override { return handles; }
  std::vector<std::string> captured;
  base::Error closeErr;
  std::vector<CleanupHandle> handles;

 private:
  std::function<void(std::string)> note_;
};

// brokerRoots opens sessions that record their roots and their close.
class brokerRoots final : public BrokerRootRegistrar {
 public:
  class grant final : public BrokerSessionGrant {
   public:
    grant(brokerRoots* b, int n) : b_(b), n_(n) {}
    base::Error RegisterAllowedRoot(const std::string& root) override {
      std::lock_guard l(b_->mu);
      b_->roots.push_back(root);
      return root == b_->failing ? base::New("denied") : base::Error{};
    }
    std::string SocketDir() const override { return "/run/broker-" + std::to_string(n_); }
    std::vector<std::string> Environment() const override { return {"QUILLO_VELO_BROKER_TOKEN=t" + std::to_string(n_)}; }
    base::Error Close() override {
      std::lock_guard l(b_->mu);
      b_->closed.push_back(n_);
      return {};
    }

   private:
    brokerRoots* b_;
    int n_;
  };
  base::Result<std::shared_ptr<BrokerSessionGrant>> OpenSession(
      std::shared_ptr<const adk::sandbox::accessmap::Map> access) override {
    std::lock_guard l(mu);
    accessSeen = std::move(access);
    return std::make_shared<grant>(this, ++opened);
  }
  // accessOf is what the last session's map makes of path (there or not).
  adk::sandbox::accessmap::Access accessOf(const std::string& path) {
    std::lock_guard l(mu);
    adk::sandbox::accessmap::OwnedFD dir(
        ::open(base::fs::Dir(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!accessSeen || dir.get() < 0) {
      ADD_FAILURE() << "no map, or no folder of " << path;
      return adk::sandbox::accessmap::Access::Hidden;
    }
    return accessSeen->OfEntry(dir.get(), base::fs::Base(path));
  }
  std::mutex mu;
  std::vector<std::string> roots;
  std::string failing;
  std::shared_ptr<const adk::sandbox::accessmap::Map> accessSeen;
  std::vector<std::string> readOnlyPaths;
  std::vector<std::string> ReadOnlyPaths() const override { return readOnlyPaths; }
  int opened = 0;
  std::vector<int> closed;  // the sessions closed, in order
};

class RuntimeAssemblyTest : public ::testing::Test {
 protected:
  SessionAgentRunnerOptions options() {
    return {.Cfg = &cfg,
            .Sessions = sessions,
            .DataDir = tmp.Join("data"),
            // The server's facts, gathered once as the server's assembly gathers them.
            .SandboxFacts = ServerSandboxFacts({}, tmp.Join("data")),
            .ResolveModel = [](const base::Context&, const protocol::ModelRef& ref) -> base::Result<models::Resolution> {
              return models::Resolution{.Configer = nullptr, .Ref = ref};
            },
            .Parts = std::make_shared<testing::FuncParts>(
                [this](const SessionRuntimeSetup& s) -> std::shared_ptr<SessionContextManager> {
                  std::lock_guard g(mu);
                  setups.push_back(s);
                  auto m =
                      toolless ? toolless->NewSessionRuntime(s) : std::make_shared<assembledRuntime>(note());
                  runtimes.push_back(m);
                  return m;
                },
                processes),
            .WorkspaceFolderProvider = [this] { return tmp.Join("out"); },
            .Clock = &clock};
  }
  std::function<void(std::string)> note() {
    return [this](std::string what) {
      std::lock_guard g(mu);
      order.push_back(std::move(what));
    };
  }
  std::shared_ptr<sessions::Session> newSession(sessions::SessionStartRequest req) {
    if (req.WorkspaceDir.empty()) req.WorkspaceDir = tmp.Join("ws-" + req.SessionID);
    auto s = sessions->Create(req);
    EXPECT_OK(s);
    return s.value_or(nullptr);
  }

  testsupport::TempDir tmp;
  testsupport::ScopedEnv home{"HOME", tmp.Join("home").c_str()};
  testsupport::ScopedEnv cache{"XDG_CACHE_HOME", tmp.Join("cache").c_str()};
  testsupport::ScopedEnv tmpdir{"TMPDIR", tmp.path().c_str()};
  Config cfg;
  base::FakeClock clock;
  std::shared_ptr<sessions::RuntimeSessionRegistry> sessions =
      std::make_shared<sessions::RuntimeSessionRegistry>();
  std::shared_ptr<SessionRuntimeParts> toolless;  // when set, real runtimes without operator
  std::mutex mu;
  std::vector<std::string> order;
  std::shared_ptr<orderedProcesses> processes = std::make_shared<orderedProcesses>(note());
  std::vector<SessionRuntimeSetup> setups;
  std::vector<std::shared_ptr<SessionContextManager>> runtimes;
  base::Context ctx = base::Context::Background();
};

TEST_F(RuntimeAssemblyTest, AKnownSessionGetsItsSettingsSkillsAndClientProviders) {
  cfg.Sandbox.Timeout = 0;
  cfg.Sandbox.SleepTimeout = 4;
  cfg.Sandbox.MaxOutputBytes = 512;
  cfg.Sandbox.SessionTimeoutSeconds = -5;
  cfg.Sandbox.ApprovalTimeout = 0;
  cfg.Sandbox.TimerTaskTimeout = 20;
  cfg.Sandbox.SkillListContextTimeout = -1;
  cfg.Sandbox.PythonExecutablePath = "/py/bin/python3";  // no runtime root: no warm-up
  cfg.Sandbox.PapyraCliPath = "/opt/papyra";
  cfg.Sandbox.BrowserInAppPort = 9222;
  cfg.Sandbox.SkillVariant = "lite";
  cfg.RuntimeAPI.BaseURL = " https://rt.example// ";
  cfg.BackendAPI.XCCRegion = " eu ";
  auto broker = std::make_shared<brokerRoots>();
  cfg.VELOCLIBrokerRootRegistrar = broker;
  broker->failing = tmp.Join("ws-s1");
  auto s = newSession({.SessionID = "s1",
                       .ClientType = "desktop",
                       .Language = "en",
                       .SessionType = "helper",
                       .TargetSkillsDir = tmp.Join("target"),
                       .OfficialSkillsDir = tmp.Join("official"),
                       .BuiltinSkillsDir = tmp.Join("builtin"),
                       .UserID = "u7",
                       .CCRegion = " ap "});
  auto o = options();
  o.AgentTypeResolver = [](std::string_view type) {
    return type == "helper" ? "helper_agent" : "quilloperch";
  };
  std::vector<std::string> approvals;
  o.BashAuth = [&](const base::Context&, const std::string& sessionID, const protocol::BashAuthRequest&) {
    approvals.push_back(sessionID);
    return base::Result<bool>(true);
  };
  o.RuntimeAuthRefresh = [](const base::Context&, const std::string& sessionID,
                            uint64_t gen) -> base::Result<std::string> {
    return sessionID + "#" + std::to_string(gen);
  };
  auto auth = auth::AuthManager::New("", "runtime");
  ASSERT_OK(auth->SetVeloSid("sid-9"));
  o.AuthMgr = auth;
  SessionAgentRunner r(o);
  auto rec = std::make_shared<telemetry::RecordingRecorder>();
  r.SetTelemetryRecorder(rec);

  std::string logged = testsupport::CaptureLog([&] { ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1")); });
  ASSERT_EQ(setups.size(), 1u);
  const SessionRuntimeSetup& setup = setups[0];
  const std::string workdir = tmp.Join("ws-s1");
  EXPECT_EQ(setup.RunID, "run-1");
  EXPECT_EQ(setup.Context.Language, "en");
  EXPECT_EQ(setup.Context.ClientType, "desktop");
  EXPECT_EQ(setup.Context.Mode, "normal");
  EXPECT_EQ(setup.Context.AuthMgr, auth);
  EXPECT_EQ(setup.TrashDir, tmp.Join("out/.trash"));

  // A root the broker refuses is reported; the others are still registered.
  EXPECT_EQ(broker->roots, std::vector<std::string>{workdir});
  EXPECT_NE(logged.find("register velocli broker root failed"), std::string::npos) << logged;

  EXPECT_EQ(setup.Shell.Workdir, workdir);
  EXPECT_EQ(setup.Shell.TrashDir, tmp.Join("out/.trash"));
  EXPECT_EQ(setup.Shell.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(setup.Shell.SleepTimeout, std::chrono::seconds(4));
  EXPECT_EQ(setup.Shell.MaxOutputBytes, 512);
  EXPECT_EQ(setup.Shell.ImageEditAPIBase, "https://rt.example/api/public/v1/agent-runtime");
  EXPECT_EQ(setup.Shell.AllowedUnixSockets, std::vector<std::string>{"/run/broker-1"});
  EXPECT_EQ(setup.Shell.ExtraEnvironment, std::vector<std::string>{"QUILLO_VELO_BROKER_TOKEN=t1"});
  EXPECT_EQ(setup.Shell.SkillsDir, tmp.Join("target"));
  EXPECT_EQ(setup.Shell.SandboxDataDir, tmp.Join("data/sandbox-runtime"));
  EXPECT_EQ(setup.Shell.Processes, processes);
  EXPECT_EQ(setup.Shell.VeloSidProvider(), "sid-9");
  EXPECT_EQ(setup.Shell.CCRegionProvider(), "ap");
  EXPECT_EQ(setup.Shell.Profile, setup.Profile);
  // The session's output folder lies in the server's private temporary folder (made with the first
  // output file); the profile hides that folder but for it, and the sandbox's secrets.
  EXPECT_EQ(base::fs::Dir(setup.Shell.OutputDir), tmp.Join("quillo"));
  EXPECT_TRUE(base::fs::Base(setup.Shell.OutputDir).starts_with("bash-output-")) << setup.Shell.OutputDir;
  EXPECT_EQ(base::fs::Stat(tmp.Join("quillo")).value_or(base::fs::FileInfo{}).mode & 07777, 0700u);
  {
    namespace domain = adk::sandbox::domain;
    auto pctx = domain::PolicyContextForCwd(domain::NewHostPathURI(workdir).value());
    auto access = [&](const std::string& path) {
      return setup.Profile->Profile.Get().FileSystem.ResolveAccess(domain::NewHostPathURI(path).value(), pctx);
    };
    EXPECT_EQ(access(setup.Shell.OutputDir + "/bash-output-1.log"), "read");
    EXPECT_EQ(access(tmp.Join("quillo/broker.sock")), "deny");
    EXPECT_EQ(access(tmp.Join("data/sandbox-runtime/.sandbox-secrets/key")), "deny");
    EXPECT_EQ(access(workdir + "/x"), "write");
  }

  EXPECT_EQ(setup.Files.BaseDir, workdir);
  EXPECT_EQ(setup.Files.MaxFileSize, 10 * 1024 * 1024);
  EXPECT_EQ(setup.Files.AllowedSkillDirs,
            (std::vector<std::string>{tmp.Join("target"), tmp.Join("official"), tmp.Join("builtin"),
                                      tmp.Join("data/experts")}));

  ASSERT_TRUE(setup.Python.FullAccessProfile);
  EXPECT_EQ(*setup.Python.FullAccessProfile, adk::sandbox::domain::DisabledProfile());
  EXPECT_EQ(setup.Python.ManagedProfile, setup.Profile);
  EXPECT_FALSE(setup.Preview.FullAccessProfile) << "previews run in the managed worker only";
  EXPECT_EQ(setup.Preview.ManagedProfile, setup.Profile);

  const OperatorSetup& op = setup.Operator;
  EXPECT_EQ(op.PapyraCliPath, "/opt/papyra");
  EXPECT_EQ(op.BrowserInAppPort, 9222);
  EXPECT_EQ(op.PythonRuntimeContext(), (std::pair<std::string, std::string>{"u7", "ap"}));
  EXPECT_EQ(op.SkillListTimeout, std::chrono::seconds(3));
  EXPECT_EQ(op.ApprovalTimeout, std::chrono::seconds(120));
  EXPECT_EQ(op.TimerTaskTimeout, std::chrono::seconds(20));
  EXPECT_EQ(op.SessionTimeout, std::chrono::seconds(3300));
  EXPECT_EQ(op.PythonEnvWorkdir, workdir);
  EXPECT_EQ(op.PythonEnvRoots, (std::vector<std::string>{tmp.Join("target"), "", tmp.Join("official"),
                                                         s->BuiltinSkillsDir, tmp.Join("data/experts")}));
  ASSERT_TRUE(op.Clients && op.Clients->BashAuth);
  EXPECT_OK(op.Clients->BashAuth(ctx, "s1", {}));
  EXPECT_EQ(approvals, std::vector<std::string>{"s1"});
  EXPECT_FALSE(op.Clients->TimerTask) << "a provider the server lacks stays empty";
  ASSERT_TRUE(op.AdmitPython);
  EXPECT_OK(op.AdmitPython(base::Context::Background()));

  ASSERT_TRUE(op.Skills);
  EXPECT_EQ(op.Skills->TargetDir, tmp.Join("target"));
  EXPECT_EQ(op.Skills->Variant, "lite");
  EXPECT_EQ(op.Skills->InspectXCCRegion, " eu ") << "skill inspection takes the region as configured";
  EXPECT_EQ(op.Skills->InspectTimeout, std::chrono::seconds(200));
  EXPECT_TRUE(op.Skills->InitializeNow);
  ASSERT_TRUE(op.Skills->Coordinator);
  op.Skills->OnLinkResult("copy");
  EXPECT_EQ(rec->Lines(), std::vector<std::string>{"counter app_server_skill_links_total copy"});

  EXPECT_EQ(setup.Manager.RuntimeAPIXCCRegion, "eu");
  EXPECT_EQ(setup.Manager.HTTPTimeout, std::chrono::seconds(120));
  EXPECT_EQ(setup.Manager.ParentID, "run-1");
  EXPECT_FALSE(setup.Manager.SandboxProfileUnavailable);
  ASSERT_TRUE(setup.Manager.RuntimeAuthRefresh);
  auto refreshed = setup.Manager.RuntimeAuthRefresh(ctx, "another-session", 3);
  ASSERT_OK(refreshed);
  EXPECT_EQ(*refreshed, "s1#3") << "the adapter answers for the session it was built for";
  EXPECT_OK(r.Close());
}

TEST_F(RuntimeAssemblyTest, ARuntimeOfASessionTheRegistryDoesNotKnowHasNoSkillsOrClientProviders) {
  struct tc {
    const char* name;
    bool registry;  // without one, no history is loaded either
  } cases[] = {{"no session registry", false}, {"unknown session", true}};
  for (const auto& c : cases) {
    setups.clear();
    runtimes.clear();
    auto o = options();
    if (!c.registry) o.Sessions = nullptr;
    o.BashAuth = [](const base::Context&, const std::string&, const protocol::BashAuthRequest&) {
      return base::Result<bool>(true);
    };
    SessionAgentRunner r(o);
    ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1"));
    ASSERT_EQ(setups.size(), 1u) << c.name;
    const SessionRuntimeSetup& setup = setups[0];
    EXPECT_EQ(setup.Session, nullptr) << c.name;
    EXPECT_EQ(setup.Context.Mode, "") << c.name;
    EXPECT_EQ(setup.Config.workdir, tmp.Join("data/workspace")) << c.name;
    EXPECT_EQ(setup.Config.readRoots, std::vector<std::string>{tmp.Join("data/experts")}) << c.name;
    EXPECT_TRUE(setup.Files.AllowedSkillDirs.empty()) << c.name;
    EXPECT_FALSE(setup.Operator.Skills) << c.name;
    EXPECT_FALSE(setup.Operator.Clients) << c.name;
    EXPECT_FALSE(setup.Operator.SkillList) << c.name;
    EXPECT_EQ(setup.Operator.PythonRuntimeContext(), (std::pair<std::string, std::string>{})) << c.name;
    EXPECT_EQ(setup.Shell.VeloSidProvider(), "") << "no auth manager, no session id";
    EXPECT_TRUE(setup.Shell.AllowedUnixSockets.empty()) << "no broker socket directory";
    EXPECT_EQ(std::dynamic_pointer_cast<assembledRuntime>(runtimes[0])->historyLoads, c.registry ? 1 : 0)
        << c.name;
    EXPECT_OK(r.Close());
  }
}

// The client providers are the server's, alike for every session: the sessions' operator setups
// share one instance of them, which asks the server's own providers for the session that asks.
TEST_F(RuntimeAssemblyTest, TheSessionsShareOneInstanceOfTheServersClientProviders) {
  auto o = options();
  std::vector<std::string> asked;
  o.BashAuth = [&](const base::Context&, const std::string& sessionID, const protocol::BashAuthRequest&) {
    asked.push_back(sessionID);
    return base::Result<bool>(true);
  };
  o.ConnectorResolve = [](const base::Context&, const std::string&,
                          const std::string& id) -> base::Result<protocol::ResolvedConnector> {
    return protocol::ResolvedConnector{.ID = id};
  };
  newSession({.SessionID = "s1"});
  newSession({.SessionID = "s2"});
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1"));
  ASSERT_OK(r.EnsureSession(ctx, "s2", "run-2"));
  ASSERT_EQ(setups.size(), 2u);
  const auto& first = setups[0].Operator.Clients;
  ASSERT_TRUE(first);
  EXPECT_EQ(setups[1].Operator.Clients, first) << "one instance for every session";
  ASSERT_TRUE(first->BashAuth);
  EXPECT_OK(first->BashAuth(ctx, "s2", {}));
  EXPECT_EQ(asked, std::vector<std::string>{"s2"});
  ASSERT_TRUE(first->ConnectorResolve);
  auto resolved = first->ConnectorResolve(ctx, "s1", "c-7");
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->ID, "c-7");
  EXPECT_FALSE(first->TimerTask);
  EXPECT_FALSE(first->ConnectorManage);
  EXPECT_OK(r.Close());
}

// The server's own Python runtime is made beside the runs: building a session's runtime does not
// wait for it, and its commands, its workers and the preview's prepare it before each start.
TEST_F(RuntimeAssemblyTest, TheServersOwnPythonRuntimeIsPreparedByTheCommandsAndWorkersThatNeedIt) {
  auto prepared = std::make_shared<int>(0);
  auto o = options();
  o.PreparePythonRuntime = [this, prepared](const base::Context&) -> base::Error {
    std::lock_guard g(mu);
    ++*prepared;
    return base::Error();
  };
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1"));
  ASSERT_EQ(setups.size(), 1u);
  {
    std::lock_guard g(mu);
    EXPECT_EQ(*prepared, 0) << "the run does not wait for it";
  }
  ASSERT_TRUE(setups[0].Shell.PrepareRuntime && setups[0].Python.PrepareRuntime && setups[0].Preview.PrepareRuntime);
  (void)setups[0].Shell.PrepareRuntime(ctx);
  (void)setups[0].Python.PrepareRuntime(ctx);  // its error is the worker start's
  {
    std::lock_guard g(mu);
    EXPECT_EQ(*prepared, 2);
  }
  EXPECT_OK(r.Close());
}

TEST_F(RuntimeAssemblyTest, SessionsOfOneConfigurationShareOneProfileAndKeepTheirOwnFolders) {
  toolless = NewToollessRuntimeParts();
  newSession({.SessionID = "a", .WorkspaceDir = tmp.Join("ws")});
  newSession({.SessionID = "b", .WorkspaceDir = tmp.Join("ws")});
  newSession({.SessionID = "c", .WorkspaceDir = tmp.Join("ws-c")});
  SessionAgentRunner r(options());
  ASSERT_OK(r.EnsureSession(ctx, "a", "run-1"));
  ASSERT_OK(r.EnsureSession(ctx, "b", "run-2"));
  ASSERT_OK(r.EnsureSession(ctx, "c", "run-3"));
  ASSERT_EQ(setups.size(), 3u);
  const auto& a = setups[0].Profile->Profile;
  const auto& b = setups[1].Profile->Profile;
  const auto& c = setups[2].Profile->Profile;
  ASSERT_NE(a.Shared(), nullptr);
  EXPECT_EQ(a.Shared().get(), b.Shared().get()) << "one workspace, one profile";
  EXPECT_NE(a.Shared().get(), c.Shared().get()) << "another workspace, another profile";
  // Each still reads its own command output only.
  namespace domain = adk::sandbox::domain;
  auto pctx = domain::PolicyContextForCwd(domain::NewHostPathURI(tmp.Join("ws")).value());
  auto access = [&](const domain::SharedProfile& p, const std::string& path) {
    return p.Get().FileSystem.ResolveAccess(domain::NewHostPathURI(path).value(), pctx);
  };
  EXPECT_EQ(access(a, setups[0].Shell.OutputDir + "/x.log"), "read");
  EXPECT_EQ(access(a, setups[1].Shell.OutputDir + "/x.log"), "deny");
  EXPECT_EQ(access(b, setups[1].Shell.OutputDir + "/x.log"), "read");
  EXPECT_OK(r.Close());
}

TEST_F(RuntimeAssemblyTest, ASessionWhoseProfileCannotBeBuiltHasNoSandboxAndItsSandboxedPartsRefuse) {
  toolless = NewToollessRuntimeParts();
  // A path the sandbox cannot name (it holds a NUL) among the session's read roots.
  newSession({.SessionID = "odd", .UserSkillsDir = tmp.Join(std::string("odd\0name", 8))});
  newSession({.SessionID = "fine"});
  SessionAgentRunner r(options());
  r.SetSandboxLifecycle(core::sandbox::NewPlatformSandboxLifecycle(
      {}, nullptr, [](const base::Context&) { return base::Error(); }));
  ASSERT_OK(r.EnsureSession(ctx, "odd", "run-1"));
  ASSERT_OK(r.EnsureSession(ctx, "fine", "run-2"));
  ASSERT_EQ(setups.size(), 2u);

  const SessionRuntimeSetup& odd = setups[0];
  ASSERT_TRUE(odd.Profile->Err);
  EXPECT_TRUE(odd.Manager.SandboxProfileUnavailable);
  EXPECT_FALSE(odd.Shell.SandboxAvailable(ctx));
  EXPECT_FALSE(runtimes[0]->Sandbox().SandboxStatus(ctx));
  // Commands and managed Python refuse, naming why, instead of running without the sandbox.
  for (const auto* p :
       {odd.Shell.Profile.get(), odd.Python.ManagedProfile.get(), odd.Preview.ManagedProfile.get()}) {
    base::Error refused = p->SandboxedRunError();
    ASSERT_TRUE(refused);
    EXPECT_TRUE(base::Is(refused, odd.Profile->Err));
    EXPECT_TRUE(refused.Text().starts_with(
        "sandboxed execution is unavailable for this session: build session sandbox profile: read-only path"))
        << refused.Text();
  }
  ASSERT_TRUE(odd.Python.FullAccessProfile);
  EXPECT_EQ(*odd.Python.FullAccessProfile, adk::sandbox::domain::DisabledProfile())
      << "full access never depended on the sandbox";
  EXPECT_EQ(odd.Python.FullAccessProfile, setups[1].Python.FullAccessProfile)
      << "every session's full-access worker shares one profile";

  const SessionRuntimeSetup& fine = setups[1];
  EXPECT_OK(fine.Profile->Err);
  EXPECT_OK(fine.Shell.Profile->SandboxedRunError());
  EXPECT_FALSE(fine.Manager.SandboxProfileUnavailable);
  EXPECT_TRUE(fine.Shell.SandboxAvailable(ctx));
  EXPECT_OK(r.Close());
  EXPECT_FALSE(fine.Shell.SandboxAvailable(ctx)) << "a closed runner has no runtimes";
}

TEST_F(RuntimeAssemblyTest, ARunTakesTheRuntimeUntilItsAgentEnds) {
  auto s = newSession({.SessionID = "s1"});
  std::mutex callsMu;
  std::vector<testing::AgentCall> calls;
  testsupport::Gate finish;
  auto o = options();
  o.Agents["quilloperch"] = testing::FuncAgentFactory(callsMu, calls, [&](rer_over::ollmagent::agents::Channel&) {
    EXPECT_TRUE(finish.Wait());
    return base::Error{};
  });
  auto st = std::make_shared<store::InMemoryConversationStore>();
  o.ConversationStore = [st] { return st; };
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureRunLifecycle()->Recorder()->BeginRunGroup(ctx, "s1", "101"));
  s->retainRuntime();  // another use of the runtime, which the run's release must leave alone
  auto events = r.RunWithResolvedModel(ctx, "s1", "101", DefaultModelRef(), nullptr);
  ASSERT_OK(events);
  {
    std::lock_guard g(callsMu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].AgentInput, R"({"text":"","type":"text"})");
    EXPECT_EQ(calls[0].Runtime, runtimes[0]);
    EXPECT_TRUE(calls[0].Options.SteerSealedOnNaturalFinish);
  }
  EXPECT_EQ(std::dynamic_pointer_cast<assembledRuntime>(runtimes[0])->runIDs, std::vector<std::string>{"101"});
  EXPECT_EQ(s->CurrentGroupID(), "101");
  EXPECT_TRUE(s->RuntimeState().second);
  finish.Open();
  std::vector<std::string> types;
  for (;;) {
    auto ev = events->Recv(ctx);
    if (!ev) break;
    if (ev->Event) types.push_back(ev->Event->Type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"run.start", "run.end"}));
  EXPECT_TRUE(s->RuntimeState().second) << "the run gave back a use that was not its own";
  s->releaseRuntime();
  EXPECT_FALSE(s->RuntimeState().second);
  EXPECT_OK(r.Close());
}

TEST_F(RuntimeAssemblyTest, ARunWithoutAnAgentForItsTypeFailsAndGivesTheRuntimeBack) {
  auto s = newSession({.SessionID = "s1"});
  auto o = options();
  SessionAgentRunner r(o);
  auto events = r.RunWithResolvedModel(ctx, "s1", "101", DefaultModelRef(), testing::TestTurn(R"({"text":"hi"})"));
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().Text(), "unknown agent type: quilloperch");
  EXPECT_FALSE(s->RuntimeState().second);
  EXPECT_EQ(runtimes.size(), 1u) << "the runtime is ready for the next run";
  EXPECT_OK(r.Close());
}

TEST_F(RuntimeAssemblyTest, ARunOfAnUnregisteredAgentTypeOrWithoutModelCatalogGivesTheRuntimeBack) {
  auto s = newSession({.SessionID = "s1", .SessionType = "tandem_custom"});
  struct tc {
    const char* name;
    bool resolver, catalog;
    const char* want;
  } cases[] = {
      {"resolved type not registered", true, true, "unknown agent type: custom-agent"},
      {"no model catalog", false, false, "model catalog not configured"},
  };
  for (const auto& c : cases) {
    auto o = options();
    if (c.resolver) o.AgentTypeResolver = [](std::string_view type) { return type == "tandem_custom" ? "custom-agent" : ""; };
    if (!c.catalog) o.ResolveModel = nullptr;
    std::mutex m;
    std::vector<testing::AgentCall> calls;
    o.Agents["quilloperch"] = testing::FuncAgentFactory(m, calls, nullptr);
    SessionAgentRunner r(o);
    auto events = r.RunWithResolvedModel(ctx, "s1", "101", DefaultModelRef(), nullptr);
    ASSERT_FALSE(events) << c.name;
    EXPECT_EQ(events.error().Text(), c.want) << c.name;
    EXPECT_FALSE(s->RuntimeState().second) << c.name << ": released once";
    EXPECT_TRUE(calls.empty());
    EXPECT_OK(r.Close());
  }
}

// startedRun runs one turn of session s1 with a compaction input (nothing is stored) and returns
// what the agent factory got.
class RunPathTest : public RuntimeAssemblyTest {
 protected:
  testing::AgentCall runOnce(const std::string& input, SessionAgentRunnerOptions o) {
    std::mutex m;
    std::vector<testing::AgentCall> calls;
    o.Agents["quilloperch"] = testing::FuncAgentFactory(m, calls, nullptr);
    SessionAgentRunner r(o);
    auto events = r.RunWithResolvedModel(ctx, "s1", "101", DefaultModelRef(), testing::TestTurn(input));
    EXPECT_OK(events);
    if (events) {
      while (events->Recv(ctx)) {
      }
    }
    EXPECT_OK(r.Close());
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? testing::AgentCall{} : calls[0];
  }
};

TEST_F(RunPathTest, TheRunsConfigurationAndCanvasUseTheRuntimesWorkingDirectory) {
  // The session names a directory that cannot be made; the runtime works in the fallback.
  auto s = newSession({.SessionID = "s1", .WorkspaceDir = "/proc/cannot-create/ws"});
  cfg.Compact.CacheExpireSnip = {.GapMinutes = 0, .KeepRecent = 3};
  const std::string input =
      R"({"compact":true,"text":"x","canvas_image_edit": {"image":"a.png","mask":[1,2]} })";
  auto call = runOnce(input, options());
  auto rc = SessionRunConfigFromContext(call.Ctx);
  ASSERT_NE(rc, nullptr);
  const std::string workdir = setups.at(0).Config.workdir;
  EXPECT_EQ(rc->WorkSpaceDir, workdir);
  EXPECT_NE(workdir, "/proc/cannot-create/ws");
  EXPECT_NE(rc->EnvironmentContext.find(">" + workdir + "</cwd>"), std::string::npos) << rc->EnvironmentContext;
  EXPECT_NE(rc->EnvironmentContext.find("<os>linux</os>"), std::string::npos);
  EXPECT_FALSE(rc->CacheExpireSnip) << "gap_minutes 0 clears snipping";
  auto written = base::fs::ReadFile(CanvasImageEditContextPath(workdir));
  ASSERT_OK(written);
  EXPECT_EQ(*written, R"({"image":"a.png","mask":[1,2]})");
  EXPECT_TRUE(call.Options.ManualCompact);
  auto usage = RunTokenUsageFromContext(call.Ctx);
  EXPECT_NE(usage, nullptr);
}

TEST_F(RunPathTest, TheAgentGetsTheTurnAsItWasDecodedWithoutReadingItAgain) {
  auto s = newSession({.SessionID = "s1"});
  const TurnPtr turn = testing::TestTurn(R"({"compact":true,"text":"x","appid":" app ","browser_plugin_enabled":true})");
  const int64_t before = adk::extagent::common::internal::TurnDecodes();
  std::mutex m;
  std::vector<testing::AgentCall> calls;
  auto o = options();
  o.Agents["quilloperch"] = testing::FuncAgentFactory(m, calls, nullptr);
  SessionAgentRunner r(o);
  auto events = r.RunWithResolvedModel(ctx, "s1", "101", DefaultModelRef(), turn);
  ASSERT_OK(events);
  while (events->Recv(ctx)) {
  }
  EXPECT_OK(r.Close());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Turn, turn) << "the record itself, not a copy read again";
  EXPECT_EQ(adk::extagent::common::internal::TurnDecodes(), before);
}

TEST_F(RunPathTest, CacheExpirySnipping) {
  auto s = newSession({.SessionID = "s1"});
  cfg.Compact.CacheExpireSnip = {.GapMinutes = 30, .KeepRecent = 4};
  auto call = runOnce(R"({"compact":true})", options());
  auto rc = SessionRunConfigFromContext(call.Ctx);
  ASSERT_NE(rc, nullptr);
  ASSERT_TRUE(rc->CacheExpireSnip);
  EXPECT_EQ(rc->CacheExpireSnip->GapMinutes, 30);
  EXPECT_EQ(rc->CacheExpireSnip->KeepRecent, 4);
  EXPECT_GT(rc->CacheExpireSnip->LastUpdateUnix, 0);
}

// fixedExperts knows one expert package.
class fixedExperts final : public ExpertPackageLoader {
 public:
  base::Result<std::shared_ptr<const ExpertRunSnapshot>> LoadForRun(const base::Context&,
                                                                   const std::string& id) override {
    if (id == "broken") return std::unexpected(base::New("bad manifest"));
    if (id == "missing") return std::shared_ptr<const ExpertRunSnapshot>();
    return std::make_shared<const ExpertRunSnapshot>(ExpertRunSnapshot{.ExpertID = id, .Name = "Expert " + id});
  }
};

TEST_F(RunPathTest, ExpertTransitions) {
  newSession({.SessionID = "s1"});
  auto historyWith = [](std::string input) {
    return [input](const base::Context&, const std::string&) -> base::Result<ContinuationHistory> {
      if (input.empty()) return ContinuationHistory{};
      return ContinuationHistory{{std::make_shared<rer_over::ollmagent::agui::v3::UserInput>(input)}};
    };
  };
  struct tc {
    const char* name;
    std::string previousInput;  // empty: the session's first run
    std::string input;
    std::optional<ExpertTransition> want;
  } cases[] = {
      {"to an expert", R"({"text":"a"})", R"({"compact":true,"expert_id":"e1"})",
       ExpertTransition{{"", ""}, {"e1", "Expert e1"}}},
      {"from an expert", R"({"expert_id":"e1"})", R"({"compact":true})",
       ExpertTransition{{"e1", "name of e1"}, {"", ""}}},
      {"the same expert", R"({"expert_id":"e1"})", R"({"compact":true,"expert_id":"e1"})", std::nullopt},
      {"first run", "", R"({"compact":true,"expert_id":"e1"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.ExpertPackages = std::make_shared<fixedExperts>();
    o.ReadHistory = historyWith(c.previousInput);
    auto call = runOnce(c.input, o);
    auto exec = RunExecutionConfigFromContext(call.Ctx);
    ASSERT_NE(exec, nullptr) << c.name;
    EXPECT_EQ(exec->ExpertTransition, c.want) << c.name;
  }
}

TEST_F(RunPathTest, ExpertPackagesThatCannotBeLoaded) {
  auto s = newSession({.SessionID = "s1"});
  struct tc {
    const char* expert;
    bool loader;
    const char* want;
  } cases[] = {
      {"e1", false, "expert package loader is unavailable"},
      {"broken", true, "load expert package: bad manifest"},
      {"missing", true, "load expert package: empty snapshot"},
      {"no spaces allowed", true, "expert_id must be a safe identifier of at most 128 characters"},
  };
  for (const auto& c : cases) {
    auto o = options();
    if (c.loader) o.ExpertPackages = std::make_shared<fixedExperts>();
    SessionAgentRunner r(o);
    auto events = r.RunWithResolvedModel(ctx, "s1", "101", DefaultModelRef(),
                                         testing::TestTurn(std::string(R"({"expert_id":")") + c.expert + R"("})"));
    ASSERT_FALSE(events) << c.expert;
    EXPECT_EQ(events.error().Text(), c.want);
    EXPECT_FALSE(s->RuntimeState().second) << c.expert;
    EXPECT_OK(r.Close());
  }
}

TEST_F(RuntimeAssemblyTest, TheWikiStoreOfARun) {
  struct tc {
    const char* name;
    bool memory, wiki;
    std::string agentID, baseURL;
    bool withConfig;
    const char* err;      // empty: no error
    const char* backend;  // the backend store's agent id; null: in memory
  } cases[] = {
      {"memory off", false, true, "a1", "http://127.0.0.1:1", true, "", nullptr},
      {"wiki off", true, false, "a1", "http://127.0.0.1:1", true, "", nullptr},
      {"no resolved agent", true, true, "  ", "http://127.0.0.1:1", true, "", nullptr},
      {"backend pages", true, true, " a1 ", "http://127.0.0.1:1", true, "", "a1"},
      {"no configuration", true, true, "a1", "", false,
       "create wiki memory client: runtime config is unavailable", nullptr},
      {"bad base URL", true, true, "a1", "ftp://x", true,
       "create wiki memory client: invalid server API base URL", nullptr},
  };
  for (const auto& c : cases) {
    cfg.RuntimeAPI.BaseURL = c.baseURL;
    auto o = options();
    if (!c.withConfig) o.Cfg = nullptr;
    SessionAgentRunner r(o);
    sessions::SessionRunConfig rc;
    rc.MemoryEnabled = c.memory;
    rc.WikiMode = c.wiki;
    rc.ResolvedAgentID = c.agentID;
    auto got = r.WikiStoreForRun(rc);
    if (*c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_OK(got);
    auto* backend = dynamic_cast<HTTPWikiPageStore*>(got->get());
    if (!c.backend) {
      EXPECT_NE(dynamic_cast<LocalWikiPageStore*>(got->get()), nullptr) << c.name;
      continue;
    }
    ASSERT_NE(backend, nullptr) << c.name;
    EXPECT_EQ(backend->AgentID(), c.backend) << c.name;
    EXPECT_NE(backend->Client(), nullptr) << c.name;
  }
}

TEST_F(RuntimeAssemblyTest, CloseStopsTheWorkBeforeClosingRuntimesAndThenTheProcesses) {
  cfg.Sandbox.BashExecutablePath = "/opt/tools/bin/bash";
  newSession({.SessionID = "s1"});
  auto o = options();
  o.RuntimeRetirementJoinHook = [this] { note()("hook"); };
  processes->closeErr = base::Errorf("stop shells: %w", ErrManagedProcessTerminationUnconfirmed);
  processes->handles = {testing::NewFuncHandle("proc:1"), testing::NewFuncHandle("proc:2")};
  SessionAgentRunner r(o);
  EXPECT_EQ(processes->captured, std::vector<std::string>{"/opt/tools/bin/bash"});
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1"));
  base::Error err = r.Close();
  EXPECT_EQ(order, (std::vector<std::string>{"hook", "runtime", "processes"}));
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err.Text(),
      "runtime shutdown cleanup is unconfirmed\nstop shells: managed process termination is unconfirmed");
  EXPECT_EQ(r.Cleanup().size(), 2u);
  EXPECT_EQ(r.Close(), err);
  EXPECT_EQ(order.size(), 3u) << "the second close did nothing";
}

TEST_F(RuntimeAssemblyTest, TheBrokerKeepsToTheSessionsProfile) {
  // The workspace holds the data folder and the folder of the velocli the broker runs.
  auto broker = std::make_shared<brokerRoots>();
  broker->readOnlyPaths = {tmp.Join("tools/velocli-bin"), tmp.Join("tools/velocli-bin/velocli")};
  ASSERT_OK(base::fs::MkdirAll(broker->readOnlyPaths[0]));
  ASSERT_OK(base::fs::WriteFile(broker->readOnlyPaths[1], "#!/bin/sh\n", 0755));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("data")));
  cfg.VELOCLIBrokerRootRegistrar = broker;
  newSession({.SessionID = "s1", .WorkspaceDir = tmp.path()});
  auto o = options();
  o.SandboxFacts = ServerSandboxFacts({.ProtectedPaths = {tmp.Join("cfg/auth.json")}}, o.DataDir);
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("cfg")));
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1"));
  // The broker judges by the session's map, made from its policy.
  using adk::sandbox::accessmap::Access;
  ASSERT_NE(broker->accessSeen, nullptr);
  EXPECT_EQ(broker->accessOf(tmp.Join("cfg/auth.json")), Access::Hidden);
  EXPECT_EQ(broker->accessOf(tmp.Join("data")), Access::ReadOnly);
  EXPECT_EQ(broker->accessOf(tmp.Join("tools/velocli-bin")), Access::ReadOnly);
  EXPECT_EQ(broker->accessOf(base::fs::PrivateTempDirPath()), Access::Hidden);
  EXPECT_EQ(broker->accessOf(tmp.Join("ws-new.docx")), Access::Write);
  // velocli and its folder are read-only for the session's sandbox as well.
  ASSERT_EQ(setups.size(), 1u);
  const auto profile = setups[0].Profile->Profile.Get();
  for (const auto& p : broker->readOnlyPaths) {
    EXPECT_TRUE(std::any_of(profile.FileSystem.Entries.begin(), profile.FileSystem.Entries.end(),
                            [&](const auto& e) { return e.Access == "read" && e.Path.URI.Native() == p; }))
        << p;
  }
  EXPECT_OK(r.Close());
}

TEST_F(RuntimeAssemblyTest, EachRuntimeHasItsOwnBrokerSessionUntilTheRuntimeIsClosed) {
  auto broker = std::make_shared<brokerRoots>();
  cfg.VELOCLIBrokerRootRegistrar = broker;
  newSession({.SessionID = "s1"});
  newSession({.SessionID = "s2"});
  auto o = options();
  o.SandboxFacts = ServerSandboxFacts({.ProtectedPaths = {tmp.Join("cfg/auth.json")}}, o.DataDir);
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("cfg")));
  SessionAgentRunner r(o);
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-1"));
  ASSERT_OK(r.EnsureSession(ctx, "s2", "run-2"));
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-3"));  // the same runtime, the same session
  EXPECT_EQ(broker->opened, 2);
  EXPECT_EQ(broker->roots, (std::vector<std::string>{tmp.Join("ws-s1"), tmp.Join("ws-s2")}));
  EXPECT_EQ(broker->accessOf(tmp.Join("cfg/auth.json")), adk::sandbox::accessmap::Access::Hidden)
      << "its requests never touch the secrets";
  ASSERT_EQ(setups.size(), 2u);
  EXPECT_EQ(setups[1].Shell.AllowedUnixSockets, std::vector<std::string>{"/run/broker-2"});

  ASSERT_OK(r.RemoveSessionRuntime("s1"));
  EXPECT_EQ(broker->closed, std::vector<int>{1});
  // A rebuilt runtime opens a session of its own.
  ASSERT_OK(r.EnsureSession(ctx, "s1", "run-4"));
  EXPECT_EQ(broker->opened, 3);
  EXPECT_OK(r.Close());
  std::sort(broker->closed.begin(), broker->closed.end());
  EXPECT_EQ(broker->closed, (std::vector<int>{1, 2, 3}));
}

// fixedCredits bills every run under one id.
class fixedCredits final : public CreditsClient {
 public:
  base::Result<CreateRunResponse> CreateRun(const base::Context&, const CreateRunRequest& req) override {
    requests.push_back(req.ClientRequestID);
    return CreateRunResponse{.RunID = "555"};
  }
  std::vector<std::string> requests;
};

// startThroughManager starts a run of s through a run manager bound to runner and returns the
// start's outcome and what its consumer read.
struct managedStart {
  std::string id;
  base::Error err;
  std::vector<RunEvent> read;
};
managedStart startThroughManager(std::weak_ptr<SessionAgentRunner> runner,
                                 std::shared_ptr<sessions::Session> s) {
  auto mgr = NewRunManager({.RunIDGenerator = [] {
    struct one final : idgen::RunIDGenerator {
      base::Result<std::string> NewRunID() override { return std::string("101"); }
    };
    return base::Result<std::shared_ptr<idgen::RunIDGenerator>>(std::make_shared<one>());
  }});
  BindRunManager(*mgr, std::move(runner));
  auto started =
      mgr->StartWithModelRegistrationAsync(base::Context::Background(), s, testing::TestTurn("{}"), DefaultModelRef(),
                                            nullptr);
  std::vector<RunEvent> read;
  if (started.Handle) {
    EXPECT_OK(started.Handle->Consume([&](const base::Context&, runapi::RunEventSource& events) -> base::Error {
      for (auto ev = events.Next(); ev;
           ev = events.Next())
        read.push_back(std::move(*ev));
      return {};
    }));
  }
  EXPECT_OK(mgr->CloseContext(base::Context::Background()));
  return {started.RunID, started.Err, read};
}

// countedHistory is a history source that counts its reads.
class countedHistory {
 public:
  std::function<base::Result<ContinuationHistory>(const base::Context&, const std::string&)> Source() {
    return [this](const base::Context&, const std::string&) -> base::Result<ContinuationHistory> {
      {
        std::lock_guard g(mu_);
        ++reads_;
      }
      cv_.notify_all();
      return ContinuationHistory{};
    };
  }
  // WaitReads waits until n reads were made; false when the bound passed first.
  bool WaitReads(int n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, testsupport::kWaitBound, [&] { return reads_ >= n; });
  }
  int Reads() {
    std::lock_guard g(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
};

// heldCredits answers a run's billing once until holds (it notes whether it did before the bound),
// after meanwhile ran; with refuse set it refuses the run.
class heldCredits final : public CreditsClient {
 public:
  base::Result<CreateRunResponse> CreateRun(const base::Context&, const CreateRunRequest&) override {
    held.push_back(until ? until() : true);
    if (meanwhile) meanwhile();
    if (refuse) return std::unexpected(refuse);
    return CreateRunResponse{.RunID = "555"};
  }
  std::function<bool()> until;
  std::function<void()> meanwhile;
  base::Error refuse;
  std::vector<bool> held;
};

// A later run of a session reads its history while the credits service names the run: the service
// here answers only once the read was made. The run takes that read; what the answer changed
// meanwhile is seen (a run configuration the session got, a session registered anew), and a
// refused run leaves the next one to read and run as before.
TEST_F(RuntimeAssemblyTest, ALaterRunReadsItsHistoryWhileItsIDIsAskedFor) {
  struct caseOf {
    std::string name;
    std::function<void()> meanwhile;  // what the answer changes
    base::Error refuse;
    int reads;     // history reads once the run started
    size_t built;  // runtimes built by then
    bool moved = false;  // the last one works in the moved workspace
  };
  std::vector<caseOf> cases = {
      {"nothing changes", nullptr, {}, 2, 1},
      {"the session's workspace moves",
       [this] {
         sessions::SessionRunConfig rc;
         rc.WorkSpaceDir = tmp.Join("ws-moved");
         EXPECT_OK(sessions->ApplyRunConfig("s1", rc));
       },
       {}, 2, 2, true},
      {"the session is registered anew",
       [this] {
         sessions->EvictRuntimeSession("s1");
         newSession({.SessionID = "s1"});
       },
       {}, 3, 2},
      {"the run is refused", nullptr, base::New("CreditInsufficient"), 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setups.clear();
    runtimes.clear();
    auto s = newSession({.SessionID = "s1"});
    countedHistory history;
    auto o = options();
    o.ReadHistory = history.Source();
    auto runner = std::make_shared<SessionAgentRunner>(o);
    ASSERT_OK(runner->EnsureSession(ctx, "s1", "100"));  // the session's first run built its runtime
    ASSERT_EQ(history.Reads(), 1);
    auto credits = std::make_shared<heldCredits>();
    credits->until = [&history] { return history.WaitReads(2); };
    credits->meanwhile = c.meanwhile;
    credits->refuse = c.refuse;
    runner->SetCreditsClient(credits);

    managedStart got = startThroughManager(runner, s);
    EXPECT_EQ(credits->held, std::vector<bool>{true}) << "the history was read before the id was given";
    EXPECT_EQ(history.Reads(), c.reads);
    ASSERT_EQ(runtimes.size(), c.built);
    auto* last = dynamic_cast<assembledRuntime*>(runtimes.back().get());
    ASSERT_NE(last, nullptr);
    if (c.refuse) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err.Text(), "resolve authoritative run ID: create billing run: CreditInsufficient");
      EXPECT_TRUE(last->runIDs.empty() || last->runIDs.back() != "555") << "the refused run never had an id";
      // The next run reads its history again, beside its own billing, and starts.
      credits->refuse = {};
      credits->until = [&history] { return history.WaitReads(3); };
      got = startThroughManager(runner, s);
      EXPECT_EQ(credits->held, (std::vector<bool>{true, true}));
      EXPECT_EQ(history.Reads(), 3);
    }
    ASSERT_OK(got.err);
    EXPECT_EQ(got.id, "555");
    ASSERT_EQ(got.read.size(), 1u);
    EXPECT_EQ(got.read[0].Error.Text(), "unknown agent type: quilloperch") << "the run went on to its agent";
    ASSERT_FALSE(last->runIDs.empty());
    EXPECT_EQ(last->runIDs.back(), "555");
    EXPECT_GE(last->historyLoads, 1);
    if (c.moved) {
      EXPECT_EQ(setups.back().Config.workdir, tmp.Join("ws-moved"));
    }
    EXPECT_OK(runner->Close());
  }
}

TEST_F(RuntimeAssemblyTest, TheRunManagerStartsRunsThroughTheRunnerWhileItLives) {
  auto s = newSession({.SessionID = "s1"});
  auto runner = std::make_shared<SessionAgentRunner>(options());

  // No agent yet: the start fails, as the run's one error event.
  managedStart got = startThroughManager(runner, s);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.id, "101") << "nothing bills the run: the drawn id stands";
  ASSERT_EQ(got.read.size(), 1u);
  EXPECT_EQ(got.read[0].Error.Text(), "unknown agent type: quilloperch");

  // With billing, the credits service names the run.
  auto credits = std::make_shared<fixedCredits>();
  runner->SetCreditsClient(credits);
  ASSERT_NE(runner->BillingRunFactory(), nullptr);
  got = startThroughManager(runner, s);
  ASSERT_OK(got.err);
  EXPECT_EQ(got.id, "555");
  EXPECT_EQ(credits->requests, std::vector<std::string>{"101"});

  // A runner that is gone starts nothing.
  EXPECT_OK(runner->Close());
  std::weak_ptr<SessionAgentRunner> gone = runner;
  runner.reset();
  got = startThroughManager(gone, s);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "resolve authoritative run ID: account runtime is unavailable");
}

}  // namespace
}  // namespace quillo::core::runs
