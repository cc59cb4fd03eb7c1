#include "adk/extagent/installer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rer-over/ollmagent/agents/agents_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::extagent {
namespace {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace em = extensionmanager;

em::Factory factoryOf(std::vector<em::Extension> list) {
  return [list] { return base::Result<std::vector<em::Extension>>(list); };
}

em::Extension named(std::string name) {
  em::Extension e;
  e.Name = std::move(name);
  return e;
}

em::Handler shutdownNote(std::vector<std::string>* notes, std::string name) {
  return em::SessionShutdown(
      [notes, name](const base::Context&, const em::AgentContext&, em::SessionLifecycleEvent&) {
        notes->push_back(name);
        return base::Error();
      });
}

em::Handler turnEndNote(std::vector<std::string>* notes, std::string name) {
  return em::Observe<em::TurnEvent>(
      em::HookTurnEnd, [notes, name](const base::Context&, const em::AgentContext&, em::TurnEvent&) {
        notes->push_back(name);
        return base::Error();
      });
}

// fakeSandbox is a sandbox that takes a skill environment; SetSkillEnv fails with Fail when set.
struct fakeSandbox : em::Sandbox, em::SkillEnvironmentSetter {
  std::vector<std::map<std::string, std::string>> envs;
  base::Error Fail;
  em::ProcessService& Commands() override { std::abort(); }
  em::FileService& Files() override { std::abort(); }
  em::SkillEnvironmentSetter* SkillEnvironment() override { return this; }
  base::Error SetSkillEnv(const std::map<std::string, std::string>& env) override {
    envs.push_back(env);
    return Fail;
  }
};

struct fakeSkillRuntime : em::Provides<SkillPackRuntime> {
  std::map<std::string, std::string> EnvironmentValues() const override {
    return {{"SKILLS_HOME", "/skills"}};
  }
};

// Exclusive through the marker it offers.
struct exclusiveService : em::Provides<em::ExclusiveService> {};

struct maskingRedactor : llm::Redactor {
  std::string Redact(const base::Context&, std::string_view) const override { return "***"; }
};

std::string joined(const std::vector<base::Error>& errs) { return base::Join(errs).Text(); }

TEST(Installer, ExclusiveContributionStopsAndKeepsOnlyShutdownHandlers) {
  std::vector<std::string> notes;
  auto a = named("a");
  a.User = em::UserContext{.DeliverFilesAsCloudDoc = true};
  a.Handlers = {shutdownNote(&notes, "a shutdown"), turnEndNote(&notes, "a turn end")};
  a.PromptContributors = {[] { return "a's prompt"; }};
  auto b = named("b");
  b.User = em::UserContext{};
  b.Handlers = {shutdownNote(&notes, "b shutdown")};
  b.ToolFactories = {[](const em::AgentContext&) { return agents::testing::TextTool("t", "x"); }};

  em::ExtensionManager manager;
  Resources res;
  auto stopped = Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({a, b})}, nullptr,
                                                nullptr, {}, res);
  EXPECT_EQ(stopped.Text(), R"(duplicate User contribution: "a" at index 0 and "b" at index 1)");
  EXPECT_EQ(joined(res.Errors), stopped.Text());
  EXPECT_TRUE(res.Tools.empty());
  EXPECT_EQ(res.SystemPrompt, "") << "nothing is assembled";
  EXPECT_FALSE(res.User);
  EXPECT_FALSE(manager.Has(em::HookTurnEnd));
  em::SessionLifecycleEvent ev;
  EXPECT_OK(manager.Dispatch(base::Context(), em::HookSessionShutdown, em::AgentContext{}, ev).Err);
  EXPECT_EQ(notes, (std::vector<std::string>{"a shutdown", "b shutdown"}));
}

TEST(Installer, FailedResolveRegistersOnlyTheBuiltExtensionsShutdownHandlers) {
  std::vector<std::string> notes;
  auto built = named("static");
  built.Handlers = {shutdownNote(&notes, "static shutdown"), turnEndNote(&notes, "static turn end")};
  built.Services["db"] = std::make_shared<em::Service>();
  auto lazy = named("lazy");
  lazy.Build = [&](const base::Context&, em::BuildContext&) -> base::Result<em::Extension> {
    return std::unexpected(base::New("cannot build"));
  };
  em::ExtensionManager manager;
  Resources res;
  auto stopped = Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({built, lazy})}, nullptr,
                                                nullptr, {}, res);
  EXPECT_EQ(stopped.Text(), R"(build "lazy" (dependencies []): cannot build)");
  EXPECT_TRUE(res.Services.contains("db")) << "what the built extensions hold is kept for clean-up";
  EXPECT_FALSE(manager.Has(em::HookTurnEnd));
  em::SessionLifecycleEvent ev;
  (void)manager.Dispatch(base::Context(), em::HookSessionShutdown, em::AgentContext{}, ev);
  EXPECT_EQ(notes, (std::vector<std::string>{"static shutdown"}));
}

TEST(Installer, EveryExclusiveContributionIsChecked) {
  const std::pair<std::string, std::function<void(em::Extension&)>> kinds[] = {
      {"CompactSummary",
       [](em::Extension& e) {
         e.CompactSummary = [](const base::Context&, const llm::Message& m) {
           return base::Result<llm::Message>(m);
         };
       }},
      {"User", [](em::Extension& e) { e.User = em::UserContext{}; }},
      {"Execution", [](em::Extension& e) { e.Execution = em::ExecutionContext{.OS = "linux"}; }},
      {"Plan", [](em::Extension& e) { e.Plan = em::PlanContext{.Workspace = "/w"}; }},
      {"Redactor", [](em::Extension& e) { e.Redactor = std::make_shared<maskingRedactor>(); }},
  };
  for (const auto& [kind, give] : kinds) {
    auto x = named("x");
    auto y = named("y");
    give(x);
    give(y);
    em::ExtensionManager manager;
    Resources res;
    auto stopped = Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({x, named("z"), y})},
                                                  nullptr, nullptr, {}, res);
    EXPECT_EQ(stopped.Text(), "duplicate " + kind + R"( contribution: "x" at index 0 and "y" at index 2)");
  }

  auto only = named("only");
  only.Execution = em::ExecutionContext{.OS = "darwin", .WorkDir = "/w"};
  only.Plan = em::PlanContext{.Workspace = "/plans"};
  em::ExtensionManager manager;
  Resources res;
  ASSERT_OK(Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({only})}, nullptr, nullptr,
                                           {}, res));
  ASSERT_TRUE(res.Execution);
  EXPECT_EQ(res.Execution->WorkDir, "/w");
  EXPECT_EQ(res.Plan->Workspace, "/plans");
}

TEST(Installer, AssemblesPromptModelServicesAndTools) {
  auto first = named("first");
  first.PromptContributors = {[] { return "  alpha \n"; }, nullptr};
  first.Model.ChatModel =
      std::make_shared<agents::testing::ScriptedModel>(std::vector<std::vector<llm::Piece>>{}, "m1");
  first.Services["cache"] = std::make_shared<em::Service>();
  first.ToolFactories = {[](const em::AgentContext& ag) {
    // Tool factories see the services of every extension, the later ones included.
    return ag.Services.contains("late") ? agents::testing::TextTool("sees-late", "x") : nullptr;
  }};
  auto second = named("second");
  second.PromptContributors = {[] { return ""; }};
  second.Model.Params = llm::Parameters{};  // parameters without a model: logged, the first model stays
  auto third = named("third");
  third.PromptContributors = {[] { return "beta"; }};
  auto later = std::make_shared<em::Service>();
  third.Services["cache"] = later;
  third.Services["late"] = std::make_shared<em::Service>();
  third.ToolFactories = {[](const em::AgentContext&) { return agents::ToolPtr(); }};

  em::ExtensionManager manager;
  Resources res;
  std::string log = testsupport::CaptureLog([&] {
    ASSERT_OK(Installer{}.InstallWithContext(base::Context(), manager,
                                             {factoryOf({first, second}), factoryOf({third})}, nullptr,
                                             nullptr, {}, res));
  });
  EXPECT_TRUE(res.Errors.empty()) << joined(res.Errors);
  EXPECT_EQ(res.SystemPrompt, "alpha\n\nbeta");
  ASSERT_NE(res.Model.ChatModel, nullptr);
  EXPECT_EQ(res.Model.ChatModel->Name(), "m1");
  EXPECT_NE(log.find("extension model contains nil chat model"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("extension":"second")"), std::string::npos) << log;
  EXPECT_EQ(res.Services["cache"], later) << "a later service of a name wins";
  ASSERT_EQ(res.Tools.size(), 2u);
  ASSERT_NE(res.Tools[0], nullptr);
  EXPECT_EQ(res.Tools[0]->Signature().Name, "sees-late");
  EXPECT_EQ(res.Tools[1], nullptr) << "a factory that made no tool leaves an empty entry";

  auto usable = named("usable");
  usable.Model.ChatModel =
      std::make_shared<agents::testing::ScriptedModel>(std::vector<std::vector<llm::Piece>>{}, "m2");
  Resources res2;
  ASSERT_OK(Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({first, usable})}, nullptr,
                                           nullptr, {}, res2));
  EXPECT_EQ(res2.Model.ChatModel->Name(), "m2") << "a later usable model wins";
}

TEST(Installer, RecordsProblemsAndGoesOn) {
  std::vector<em::Factory> factories(5);
  auto exclusive = named("exclusive");
  exclusive.Services["runtime"] = std::make_shared<exclusiveService>();
  auto plain = named("plain");
  plain.Services["runtime"] = std::make_shared<em::Service>();
  plain.ContextPolicy = em::ContextPolicyContribution{};
  auto policy = named("policy");
  policy.ContextPolicy = em::ContextPolicyContribution{};
  policy.PromptContributors = {[] { return "still assembled"; }};
  auto sandbox = std::make_shared<fakeSandbox>();
  auto withSandbox = named("sandbox");
  withSandbox.Sandbox = sandbox;
  withSandbox.Services[std::string(SkillPackRuntimeService)] = std::make_shared<fakeSkillRuntime>();
  factories[0] = factoryOf({exclusive, withSandbox});
  factories[1] = factoryOf({plain});
  factories[3] = factoryOf({policy});
  factories[4] = [] { return base::Result<std::vector<em::Extension>>(std::unexpected(base::New("boom"))); };

  em::ExtensionManager manager;
  Resources res;
  std::string log = testsupport::CaptureLog([&] {
    EXPECT_OK(Installer{}.InstallWithContext(base::Context(), manager, factories, nullptr, nullptr, {}, res));
  });
  EXPECT_EQ(joined(res.Errors),
            "extension factory 2 is nil\n"
            "extension factory 4: boom\n"
            "duplicate exclusive service \"runtime\": configure a single instance\n"
            "multiple context policies");
  EXPECT_NE(log.find("extension factory failed"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("factory_index":4)"), std::string::npos) << log;
  EXPECT_EQ(res.SystemPrompt, "still assembled");
  EXPECT_EQ(res.ContextPolicyCount, 2);
  EXPECT_TRUE(res.ContextPolicy);
  EXPECT_TRUE(sandbox->envs.empty()) << "no skill environment after recorded problems";
}

TEST(Installer, SkillEnvironment) {
  struct Case {
    std::string name;
    em::ServicePtr runtime;
    base::Error setterFails;
    std::string wantErrors;
    size_t wantEnvs;
    size_t wantTools;
  };
  const Case cases[] = {
      {"installed", std::make_shared<fakeSkillRuntime>(), {}, "", 1, 1},
      {"no runtime", nullptr, {}, "", 0, 1},
      {"wrong kind",
       std::make_shared<em::Service>(),
       {},
       "skill environment: invalid skillpack runtime",
       0,
       0},
      {"setter fails", std::make_shared<fakeSkillRuntime>(), base::New("read-only"),
       "install skill environment: read-only", 1, 0},
  };
  for (const auto& c : cases) {
    auto sandbox = std::make_shared<fakeSandbox>();
    sandbox->Fail = c.setterFails;
    auto e = named("skills");
    e.Sandbox = sandbox;
    if (c.runtime) e.Services[std::string(SkillPackRuntimeService)] = c.runtime;
    e.ToolFactories = {[](const em::AgentContext&) { return agents::testing::TextTool("skill", "x"); }};
    em::ExtensionManager manager;
    Resources res;
    EXPECT_OK(Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({e})}, nullptr, nullptr, {},
                                             res));
    EXPECT_EQ(joined(res.Errors), c.wantErrors.empty() ? "<nil>" : c.wantErrors) << c.name;
    EXPECT_EQ(sandbox->envs.size(), c.wantEnvs) << c.name;
    if (!sandbox->envs.empty()) {
      EXPECT_EQ(sandbox->envs[0].at("SKILLS_HOME"), "/skills") << c.name;
    }
    EXPECT_EQ(res.Tools.size(), c.wantTools) << c.name;
  }
}

TEST(Installer, StaticPromptTextIsFixedBeforeLazyBuilds) {
  common::SharedState state;
  state.CurrentParentID = "before";
  auto lazy = named("lazy");
  lazy.Build = [&](const base::Context&, em::BuildContext& bc) -> base::Result<em::Extension> {
    bc.State->CurrentParentID = "after";
    em::Extension out;
    out.PromptContributors = {[&state] { return "lazy sees " + state.CurrentParentID; }};
    return out;
  };
  auto fixed = named("static");
  fixed.PromptContributors = {[&state] { return "static sees " + state.CurrentParentID; }};
  em::ExtensionManager manager;
  Resources res;
  ASSERT_OK(Installer{}.InstallWithContext(base::Context(), manager, {factoryOf({lazy}), factoryOf({fixed})},
                                           &state, nullptr, {}, res));
  EXPECT_EQ(res.SystemPrompt, "lazy sees after\n\nstatic sees before");
}

}  // namespace
}  // namespace adk::extagent
