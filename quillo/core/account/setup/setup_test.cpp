#include "quillo/core/account/setup/setup.h"

#include <gtest/gtest.h>

#include <atomic>

#include "quillo/core/config.h"
#include "quillo/core/models/models.h"
#include "quillo/core/runs/testing_parts.h"
#include "testsupport/ok.h"

namespace quillo::core::account::setup {
namespace {

// fakeRunner records the runs it was asked to start and closes as the test says.
class fakeRunner final : public AccountRunner {
 public:
  explicit fakeRunner(std::shared_ptr<runs::SessionRuntimeRegistry> registry) : registry_(std::move(registry)) {}

  base::Result<base::Chan<runs::RunEvent>> RunWithResolvedModel(const base::Context&, const std::string& sessionID,
                                                                const std::string& runID,
                                                                const runs::ModelRef& model,
                                                                const runs::TurnPtr&) override {
    started.push_back({sessionID, runID, model});
    return base::Chan<runs::RunEvent>(1);
  }
  base::Result<std::string> ResolveRunID(const base::Context&, const std::string&, const std::string& id,
                                         const runs::ModelRef&, const runs::TurnPtr&) override {
    return "billed-" + id;
  }
  std::shared_ptr<runapi::BillingRunFactory> BillingRunFactory() const override { return nullptr; }
  std::shared_ptr<runs::SessionRuntimeRegistry> Registry() const override { return registry_; }
  base::Error RemoveSessionRuntime(const std::string&) override { return {}; }
  base::Error Close() override {
    ++closes;
    return closeErr;
  }
  std::vector<runs::CleanupHandle> Cleanup() override { return std::exchange(handles, {}); }
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder>) override {}
  void SetRuntimeDiagnosticObserver(runs::RuntimeDiagnosticObserverFunc) override {}
  void SetPythonWorkerSupervisorObserver(runs::PythonWorkerSupervisorObserver) override {}

  struct start {
    std::string sessionID, runID;
    runs::ModelRef model;
  };
  std::vector<start> started;
  int closes = 0;
  base::Error closeErr;
  std::vector<runs::CleanupHandle> handles;

 private:
  std::shared_ptr<runs::SessionRuntimeRegistry> registry_;
};

class SetupTest : public ::testing::Test {
 protected:
  // setup builds a result whose runners are fakeRunners; build decides what a build returns.
  std::shared_ptr<SetupResult> setup(
      std::function<std::shared_ptr<AccountRunner>(std::shared_ptr<runs::SessionRuntimeRegistry>)> build = {}) {
    if (!build) {
      build = [this](std::shared_ptr<runs::SessionRuntimeRegistry> reg) {
        auto r = std::make_shared<fakeRunner>(std::move(reg));
        runners.push_back(r);
        return r;
      };
    }
    auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
    cfg->RuntimeAPI.BaseURL = "http://127.0.0.1:1";
    auto got = SetupFromConfigWithOptions(
        cfg, {.ModelCatalog = models::NewModelCatalog(cfg.get(), nullptr, nullptr, ""), .NewRunner = std::move(build)});
    EXPECT_OK(got);
    return got ? *got : nullptr;
  }

  base::Context ctx = base::Context::Background();
  std::vector<std::shared_ptr<fakeRunner>> runners;
};

TEST_F(SetupTest, BlankBaseURLBuildsNothing) {
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  cfg->RuntimeAPI.BaseURL = "  ";
  bool built = false;
  auto got = SetupFromConfigWithOptions(cfg, {.NewRunner = [&](std::shared_ptr<runs::SessionRuntimeRegistry>) {
                                                built = true;
                                                return std::shared_ptr<AccountRunner>();
                                              }});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "runtime API base URL is required for run billing");
  EXPECT_FALSE(built);
}

TEST_F(SetupTest, RunFunctionsReachTheRunnerAResetMade) {
  auto s = setup();
  ASSERT_OK(s->StartRunFunc(ctx, "s1", "r1", runs::TurnPtr{}));
  ASSERT_OK(s->ResetAccountRuntime());
  ASSERT_EQ(runners.size(), 2u);
  EXPECT_EQ(runners[0]->closes, 1) << "the reset retires the old runner";

  ASSERT_OK(s->StartRunFunc(ctx, "s2", "r2", runs::TurnPtr{}));
  runs::ModelRef custom;
  custom.Provider = "p";
  custom.ModelName = "m";
  ASSERT_OK(s->StartRunWithModelFunc(ctx, "s2", "r3", custom, runs::TurnPtr{}));
  auto id = s->ResolveRunID(ctx, "s2", "r4", custom, runs::TurnPtr{});
  ASSERT_OK(id);
  EXPECT_EQ(*id, "billed-r4");

  ASSERT_EQ(runners[1]->started.size(), 2u);
  EXPECT_EQ(runners[1]->started[0].model.Provider, "quillo");
  EXPECT_EQ(runners[1]->started[0].model.ModelName, "pro");
  EXPECT_EQ(runners[1]->started[1].model.Provider, "p");
  EXPECT_EQ(runners[0]->started.size(), 1u);
  EXPECT_NE(runners[0]->Registry(), runners[1]->Registry()) << "a fresh registry for the fresh runner";
}

TEST_F(SetupTest, AfterCloseRunsFailWithTheCloseError) {
  auto s = setup();
  const base::Error stuck = base::New("python worker did not stop");
  runners[0]->closeErr = stuck;
  EXPECT_TRUE(base::Is(s->Close(), stuck));

  for (auto got : {s->StartRunFunc(ctx, "s1", "r1", runs::TurnPtr{}), s->StartRunWithModelFunc(ctx, "s1", "r1", {}, runs::TurnPtr{})}) {
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrAccountRuntimeUnavailable));
    EXPECT_TRUE(base::Is(got.error(), stuck));
  }
  auto reset = s->ResetAccountRuntime();
  EXPECT_TRUE(base::Is(reset, ErrAccountRuntimeUnavailable));
  EXPECT_EQ(runners.size(), 1u) << "a reset after Close builds nothing";
  EXPECT_EQ(runners[0]->closes, 1);
}

TEST_F(SetupTest, ResetWithoutAFreshRunnerClosesTheRuntime) {
  struct Case {
    const char* name;
    bool nullRunner;  // else a runner bound to another registry
  } cases[] = {{"no runner", true}, {"runner of another registry", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int builds = 0;
    std::shared_ptr<fakeRunner> stray;
    auto s = setup([&](std::shared_ptr<runs::SessionRuntimeRegistry> reg) -> std::shared_ptr<AccountRunner> {
      if (builds++ == 0) return std::make_shared<fakeRunner>(std::move(reg));
      if (c.nullRunner) return nullptr;
      stray = std::make_shared<fakeRunner>(std::make_shared<runs::SessionRuntimeRegistry>());
      stray->closeErr = base::New("stray close");
      return stray;
    });
    base::Error err = s->ResetAccountRuntime();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("account runtime reset did not create a fresh runner")) << err.Text();
    if (stray) {
      EXPECT_EQ(stray->closes, 1) << "the runner that was built is closed again";
      EXPECT_NE(err.Text().find("stray close"), std::string::npos) << err.Text();
    }
    auto run = s->StartRunFunc(ctx, "s1", "r1", runs::TurnPtr{});
    ASSERT_FALSE(run);
    EXPECT_TRUE(base::Is(run.error(), ErrAccountRuntimeUnavailable));
    EXPECT_NE(run.error().Text().find("did not create a fresh runner"), std::string::npos);
  }
}

TEST_F(SetupTest, HandlesOfARetirementGoToTheNextCleanup) {
  auto s = setup();
  EXPECT_TRUE(s->Cleanup().empty());

  // A reset keeps the retired runner's handles.
  int failing = 0;
  runners[0]->handles = {runs::testing::NewFuncHandle("proc:1", [&] {
    ++failing;
    return base::New("still running");
  })};
  ASSERT_OK(s->ResetAccountRuntime());
  // Close retries the held handle (it fails and stays) but not the ones its own retirement leaves.
  int fresh = 0;
  runners[1]->handles = {runs::testing::NewFuncHandle("proc:2", [&] {
    ++fresh;
    return base::Error{};
  })};
  base::Error err = s->Close();
  EXPECT_EQ(err.Text(), "handle proc:1: still running");
  EXPECT_EQ(failing, 1);
  EXPECT_EQ(fresh, 0);

  // A second Close retires nothing again and retries what is held.
  err = s->Close();
  EXPECT_EQ(runners[1]->closes, 1);
  EXPECT_EQ(failing, 2);
  EXPECT_EQ(fresh, 1);
  EXPECT_NE(err.Text().find("handle proc:1: still running"), std::string::npos);

  auto handles = s->Cleanup();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->Key(), "proc:1");
  EXPECT_TRUE(s->Cleanup().empty());
  EXPECT_EQ(s->Key(), "runtime");
}

TEST_F(SetupTest, RegisterSessionOnAClosedRuntimeRegistersNothing) {
  auto s = setup();
  EXPECT_EQ(s->RegisterSession("s1"), nullptr) << "no session builder";
  ASSERT_OK(s->Close());
  EXPECT_EQ(s->RegisterSession("s1"), nullptr);
  EXPECT_EQ(runners[0]->Registry()->Len(), 0u);
}

// closingSession counts its closes and hands out one cleanup handle.
class closingSession final : public runs::SessionContextManager,
                             public runs::PythonWorkerSupervised,
                             public runs::SessionRunControls {
 public:
  closingSession() { OfferParts({.Python = this, .Run = this}); }
  runs::PythonWorkerSnapshot PythonWorkerSnapshotOf(runs::PythonChannel) override { return {}; }
  runs::PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration, runs::PythonChannel) override {
    return {};
  }
  void SetPythonWorkerLifecycleObserver(runs::PythonLifecycleObserver) override {}
  runs::PythonPingResult TryPingPythonWorker(const base::Context&, runs::PythonChannel) override { return {}; }
  void LoadHistory(const runs::ContinuationHistory&) override {}
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo>) override {}
  base::Error CloseWithError() override {
    ++closes;
    return {};
  }
  std::vector<runs::CleanupHandle> TerminationHandles() override { return {runs::testing::NewFuncHandle(key)}; }
  std::string key;
  int closes = 0;
};

TEST_F(SetupTest, ARegisteredSessionDisplacedByAnotherIsClosed) {
  std::vector<std::shared_ptr<closingSession>> made;
  auto cfg = std::make_shared<core::Config>(core::DefaultConfig());
  auto got = SetupFromConfigWithOptions(
      cfg, {.NewRunner = [&](std::shared_ptr<runs::SessionRuntimeRegistry> reg) {
              auto r = std::make_shared<fakeRunner>(std::move(reg));
              runners.push_back(r);
              return r;
            },
            .NewSession = [&](const std::string& id) {
              made.push_back(std::make_shared<closingSession>());
              made.back()->key = id + "#" + std::to_string(made.size());
              return made.back();
            }});
  ASSERT_OK(got);
  auto s = *got;
  auto first = s->RegisterSession("s1");
  auto second = s->RegisterSession("s1");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(made[0]->closes, 1) << "the displaced session would otherwise live on unowned";
  EXPECT_EQ(made[1]->closes, 0);
  EXPECT_EQ(runners[0]->Registry()->Get("s1"), second);
  auto handles = s->Cleanup();
  ASSERT_EQ(handles.size(), 1u);
  EXPECT_EQ(handles[0]->Key(), "s1#1") << "its handles stay with the runtime's";
}

// fakeCLIManager records what it was asked to handle.
class fakeCLIManager final : public CLIConnectorManager {
 public:
  fakeCLIManager() : CLIConnectorManager(nullptr) {}
  base::Error Handle(const base::Context&, const std::string& connectorID, const std::string& action,
                     const std::string& targetSkillsDir) override {
    calls.push_back(connectorID + "|" + action + "|" + targetSkillsDir);
    return err;
  }
  std::vector<std::string> calls;
  base::Error err;
};

TEST(CLIConnectorCheckProviderTest, AnswersThroughTheManager) {
  const auto ctx = base::Context::Background();
  protocol::ConnectorCheckRequest req;
  req.ConnectorID = "outer";
  req.Action = "install";
  req.TargetSkillsDir = "/skills";

  auto none = NewCLIConnectorCheckProvider(nullptr)(ctx, req);
  EXPECT_EQ(none.Err, "CLI 连接器检查器未配置");
  EXPECT_EQ(none.Output, "");

  auto mgr = std::make_shared<fakeCLIManager>();
  auto provider = NewCLIConnectorCheckProvider(mgr);
  auto ok = provider(ctx, req);
  EXPECT_EQ(ok.Err, "");
  req.Connector.ID = "inner";
  mgr->err = base::New("download failed");
  auto failed = provider(ctx, req);
  EXPECT_EQ(failed.Err, "download failed");
  EXPECT_EQ(failed.Output, "");
  EXPECT_EQ(mgr->calls, (std::vector<std::string>{"outer|install|/skills", "inner|install|/skills"}))
      << "the embedded connector's id wins when it has one";
}

}  // namespace
}  // namespace quillo::core::account::setup
