#include "quillo/business/params.h"

#include <gtest/gtest.h>

#include "quillo/business/business.h"
#include "quillo/business/tob/tob.h"
#include "quillo/core/agent/local_runtime.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/runs/runner.h"
#include "testsupport/ok.h"

namespace quillo::business {
namespace {

using core::runs::ExpertRunSnapshot;
using core::runs::ExpertTransition;
using core::sessions::SessionRunConfig;

base::Result<PerchAgentParams> buildParams(const SessionRunConfig& s, const ExpertRunSnapshot* expert = nullptr,
                                     const ExpertTransition* transition = nullptr) {
  return BuildLocalPerchAgentParamsWithExpertTransition(expert, transition, {}, s);
}

TEST(BusinessParamsTest, AnEmptyConfigurationGivesTheLocalDefaults) {
  auto p = buildParams({});
  ASSERT_OK(p);
  EXPECT_EQ(p->ClientType, "local");
  EXPECT_EQ(p->OsType, "linux");
  EXPECT_TRUE(p->SystemInjectMessages.empty());
  EXPECT_TRUE(p->Skills.List.empty());
  EXPECT_FALSE(p->ParallelToolCalls.has_value());
  EXPECT_FALSE(p->ExpertProfile.has_value());

  auto withConnectors = BuildLocalPerchAgentParamsWithExpertTransition(
      nullptr, nullptr,
      {[] { return std::vector<ConnectorInfo>{{.ID = "c1", .Name = "Mail"}}; },
       [] { return std::vector<ConnectorInfo>{{.ID = "ignored"}}; }},
      {});
  ASSERT_OK(withConnectors);
  ASSERT_EQ(withConnectors->Connectors.size(), 1u);
  EXPECT_EQ(withConnectors->Connectors[0].ID, "c1");
}

TEST(BusinessParamsTest, ExpertSkillsComeFirstAndSessionSkillsAreCappedAfterOfficialFirst) {
  SessionRunConfig s;
  for (int i = 0; i < 600; ++i)
    s.Skills.List.push_back({.Name = "s" + std::to_string(i),
                             .Location = "/user/skills/s" + std::to_string(i) + "/SKILL.md",
                             .Source = i >= 590 ? "official" : "market"});
  // A session skill the expert also ships: same directory name, elsewhere.
  s.Skills.List[590].Location = "/user/skills/writer/SKILL.md";
  ExpertRunSnapshot expert{.ExpertID = "exp1", .Name = "Writer", .Instructions = "# Writer"};
  expert.Skills = {{.Name = "w", .Description = "d", .Location = "/pkg/skills/writer/SKILL.md", .Source = "market"},
                   {.Name = "e", .Location = ""}};
  auto p = buildParams(s, &expert);
  ASSERT_OK(p);
  ASSERT_EQ(p->Skills.List.size(), 2u + 512u);
  EXPECT_TRUE(p->Skills.List[0].IsExpert);
  EXPECT_EQ(p->Skills.List[0].Source, "market");
  EXPECT_TRUE(p->Skills.List[1].IsExpert);
  // The ten official skills lead the session's, the one the expert ships points at its copy.
  EXPECT_EQ(p->Skills.List[2].Name, "s590");
  EXPECT_EQ(p->Skills.List[2].Source, "official");
  EXPECT_FALSE(p->Skills.List[2].IsExpert);
  EXPECT_EQ(p->Skills.List[2].Location, "/pkg/skills/writer/SKILL.md");
  EXPECT_EQ(p->Skills.List[12].Name, "s0");
  EXPECT_EQ(p->Skills.List.back().Name, "s501");
  ASSERT_TRUE(p->ExpertProfile);
  EXPECT_EQ(p->ExpertProfile->ExpertID, "exp1");
  EXPECT_EQ(p->ExpertProfile->Instructions, "# Writer");
}

TEST(BusinessParamsTest, MemoryImportAndBuiltInAgentsTurnToolsOff) {
  SessionRunConfig s;
  s.MemoryEnabled = true;
  s.MemoryImport = true;
  s.AgentProfile = core::sessions::SessionAgentProfile{.AgentID = "a1", .Name = "Mine", .Instructions = "be nice"};
  auto p = buildParams(s);
  ASSERT_OK(p);
  EXPECT_FALSE(p->MemoryEnabled);
  EXPECT_TRUE(p->DisableTimerTool);
  ASSERT_TRUE(p->AgentProfile);
  EXPECT_EQ(p->AgentProfile->BuiltinAgentID, "memory_import");
  EXPECT_EQ(p->AgentProfile->Instructions, "");
  EXPECT_EQ(p->AgentProfile->AgentID, "");

  s.MemoryImport = false;
  s.ParallelTools = {};
  auto plain = buildParams(s);
  ASSERT_OK(plain);
  EXPECT_TRUE(plain->MemoryEnabled);
  EXPECT_FALSE(plain->DisableTimerTool);
  EXPECT_FALSE(plain->ParallelToolCalls.has_value());
}

TEST(BusinessParamsTest, BadEnvironmentContextsAndTransitionsFailTheBuild) {
  SessionRunConfig s;
  s.EnvironmentContext = "not an envelope";
  auto bad = buildParams(s);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("build environment context system injection: ")) << bad.error().Text();

  ExpertTransition same{{"e1", "A"}, {"e1", "B"}};
  auto unchanged = buildParams({}, nullptr, &same);
  ASSERT_FALSE(unchanged);
  EXPECT_TRUE(unchanged.error().Text().starts_with("build expert transition system injection: "))
      << unchanged.error().Text();
}

TEST(BusinessParamsTest, TheInAppBrowserContextMergesIntoTheEnvironmentContext) {
  const std::string env = "<environment_context>\n<cwd>/w</cwd>\n</environment_context>\n";
  struct tc {
    const char* name;
    std::string sessionEnv;
    std::string input;
    std::string wantErr;                 // empty: succeeds
    std::vector<std::string> wantTexts;  // the messages' texts after the call
  } cases[] = {
      {"merged before the last closing tag", env,
       R"({"iab_context":{"project_path":" /p ","page_title":"a<b & c","version_no":12,"main_file":"  "}})", "",
       {"<environment_context>\n<cwd>/w</cwd>\n<iab_context source=\"iab\"><project_path>/p</project_path>"
        "<page_title>a&lt;b &amp; c</page_title><version_no>12</version_no></iab_context></environment_context>\n"}},
      {"an envelope of its own", "", R"({"iab_context":{"project_path":"/p","version_no":0}})", "",
       {"<environment_context source=\"iab\"><iab_context source=\"iab\"><project_path>/p</project_path>"
        "</iab_context></environment_context>"}},
      {"null", env, R"({"iab_context":null})", "", {env}},
      {"absent", env, R"({"text":"hi"})", "", {env}},
      {"blank project path", env, R"({"iab_context":{"project_path":"   "}})", "iab_context.project_path is required",
       {env}},
      {"not an object", env, R"({"iab_context":"x"})", "decode iab_context: ", {env}},
      {"an input that is no object", env, R"([1])", "decode agent input: ", {env}},
  };
  for (const auto& c : cases) {
    SessionRunConfig s;
    s.EnvironmentContext = c.sessionEnv;
    auto p = buildParams(s);
    ASSERT_OK(p) << c.name;
    auto err = AppendIABContextSystemInject(*p, c.input);
    if (c.wantErr.empty()) {
      EXPECT_OK(err) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.Text().starts_with(c.wantErr)) << c.name << ": " << err.Text();
    }
    std::vector<std::string> texts;
    for (const auto& m : p->SystemInjectMessages) texts.push_back(m.Context);
    EXPECT_EQ(texts, c.wantTexts) << c.name;
  }

  // An environment context whose closing tag is missing cannot take the element.
  PerchAgentParams p;
  p.SystemInjectMessages = {{.Type = "envContext", .Context = "<environment_context>x"}};
  EXPECT_EQ(AppendIABContextSystemInject(p, R"({"iab_context":{"project_path":"/p"}})").Text(),
            "environment context has no closing envelope");
  EXPECT_EQ(p.SystemInjectMessages[0].Context, "<environment_context>x");
}

// sessionRuntime is a real session runtime of this machine, as the run engine builds it.
std::shared_ptr<core::runs::SessionContextManager> perchSessionRuntime() {
  auto parts = core::agent::NewLocalRuntimeParts();
  core::runs::SessionRuntimeSetup setup;
  setup.SessionID = "s1";
  setup.Context = {.SessionID = "s1", .AuthMgr = core::auth::AuthManager::New("", "runtime")};
  return parts->NewSessionRuntime(setup);
}

TEST(BusinessFactoryTest, TheFactoryOrdersTheHiddenContextAndPassesTheInputOn) {
  struct captured {
    PerchAgentParams params;
    std::string input;
    size_t options = 0;
  } got;
  auto factory = LocalizedPerchAgentFactoryWithAssembly(
      [&](const base::Context&, auto, PerchAgentParams p, std::string input,
          const std::vector<core::runs::AgentOption>& opts)
          -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
        got = {std::move(p), std::move(input), opts.size()};
        return nullptr;
      },
      std::string(AssemblyDocument()));
  const std::string input =
      R"({"iab_context":{"project_path":"/p"},"edited_canvas":[{"file_ref":"a.html"},{"file_ref":"b.html"}]})";
  auto turn = std::make_shared<core::runs::Turn>();
  turn->JSON = input;
  for (bool withEnv : {true, false}) {
    auto exec = std::make_shared<core::runs::RunExecutionConfig>();
    if (withEnv) exec->Session.EnvironmentContext = "<environment_context></environment_context>";
    exec->ExpertTransition = ExpertTransition{{"", ""}, {"exp1", "Writer"}};
    auto ctx = core::runs::WithRunExecutionConfig(base::Context::Background(), exec);
    ASSERT_OK(factory(ctx, perchSessionRuntime(), turn, {}));
    std::vector<std::string> types;
    for (const auto& m : got.params.SystemInjectMessages) types.push_back(m.Type);
    if (withEnv) {
      EXPECT_EQ(types, (std::vector<std::string>{"envContext", "expertTransition", "editedCanvas"}));
      EXPECT_NE(got.params.SystemInjectMessages[0].Context.find("<iab_context"), std::string::npos);
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{"expertTransition", "envContext", "editedCanvas"}));
    }
    EXPECT_NE(got.params.SystemInjectMessages.back().Context.find("b.html"), std::string::npos);
    EXPECT_EQ(got.input, input);
    EXPECT_EQ(got.options, 1u);
  }

  // A context without an execution configuration still builds; a blank canvas reference fails.
  ASSERT_OK(factory(base::Context::Background(), perchSessionRuntime(), nullptr, {}));
  EXPECT_TRUE(got.params.SystemInjectMessages.empty());
  turn->JSON = R"({"edited_canvas":[{"file_ref":" "}]})";
  auto bad = factory(base::Context::Background(), perchSessionRuntime(), turn, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse edited canvas input: ")) << bad.error().Text();
}

}  // namespace
}  // namespace quillo::business

namespace quillo::business {
namespace {

// Both business types build the same parameters; the enterprise one only adds its identity to
// the profile and hands the agent its own context manager.
TEST(BusinessFactoryTest, BothRuntimesPassTheSameParameters) {
  struct call {
    PerchAgentParams params;
    std::shared_ptr<adk::extagent::common::LocalExecutionContextManager> host;
  };
  std::vector<call> calls;
  Factory f;
  f.Construct = [&](const base::Context&, std::shared_ptr<adk::extagent::common::LocalExecutionContextManager> host,
                    PerchAgentParams p, const std::string&, const std::vector<core::runs::AgentOption>&)
      -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    calls.push_back({std::move(p), std::move(host)});
    return nullptr;
  };
  auto exec = std::make_shared<core::runs::RunExecutionConfig>();
  exec->Session.EnvironmentContext = "<environment_context></environment_context>";
  exec->Session.Skills.List = {{.Name = "s1", .Source = "official"}};
  exec->Session.AgentProfile = core::sessions::SessionAgentProfile{.Instructions = "be brief"};
  auto ctx = core::runs::WithRunExecutionConfig(base::Context::Background(), exec);
  auto turn = std::make_shared<core::runs::Turn>();
  turn->JSON = R"({"iab_context":{"project_path":"/p"}})";
  for (std::string_view type : {"2c", "2b"}) {
    auto built = f.Build("http://127.0.0.1:1", type);
    ASSERT_OK(built);
    ASSERT_OK(built->Registry["quilloperch"](ctx, perchSessionRuntime(), turn, {}));
  }
  ASSERT_EQ(calls.size(), 2u);
  const PerchAgentParams& consumer = calls[0].params;
  const PerchAgentParams& enterprise = calls[1].params;
  ASSERT_EQ(consumer.SystemInjectMessages.size(), enterprise.SystemInjectMessages.size());
  for (size_t i = 0; i < consumer.SystemInjectMessages.size(); ++i)
    EXPECT_EQ(consumer.SystemInjectMessages[i].Context, enterprise.SystemInjectMessages[i].Context);
  ASSERT_EQ(enterprise.Skills.List.size(), 1u);
  EXPECT_EQ(consumer.Skills.List[0].Name, enterprise.Skills.List[0].Name);
  EXPECT_EQ(consumer.OsType, enterprise.OsType);
  EXPECT_EQ(consumer.AgentProfile->Instructions, "be brief");
  EXPECT_EQ(enterprise.AgentProfile->Instructions, tob::EnterpriseIdentity + "\nbe brief");
  EXPECT_NE(std::dynamic_pointer_cast<core::agent::LocalSessionRuntime>(calls[0].host), nullptr);
  // The enterprise agent runs over a host of the same session with the enterprise services.
  EXPECT_EQ(std::dynamic_pointer_cast<core::agent::LocalSessionRuntime>(calls[1].host), nullptr);
  ASSERT_NE(calls[1].host->ContextManagerOf(), nullptr);
  EXPECT_TRUE(calls[1].host->ContextManagerOf()->Capabilities().Vision->VisionUsesDataURL());
}

}  // namespace
}  // namespace quillo::business
