// The main agent's assembly over a fake host and a scripted model: limits, modes, hidden context
// and failures as the run parameters and the user's turn decide them, a whole run, and the built-in
// profiles that change the main agent or stand in for it.
#include <gtest/gtest.h>

#include "adk/extagent/agentlifecycle/agentlifecycle.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/hostops/test_fakes.h"
#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/prompt/compact_texts.h"
#include "adk/extagent/reactagent/reactagent.h"
#include "adk/extagent/toolpack/python/python.h"
#include "adk/extagent/toolpack/shell/shell.h"
#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "adk/quillo-harness/agents/quilloperch/history.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/history_testing.h"
#include "adk/quillo-harness/agents/quilloperch/myquillo/instructions.h"
#include "adk/quillo-harness/agents/quilloperch/subagents_testing.h"
#include "adk/sandbox/tokenusage/tokenusage.h"
#include "base/json.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agents/agents_testing.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

namespace at = rer_over::ollmagent::agents::testing;
namespace ec = extagent::common;

// assemblyHost is the host of the assembly tests: a model answer and stored events to give.
class assemblyHost final : public ec::testing::WithoutPages<ec::testing::OwnPagesHost>,
                           public ec::ContextManager,
                           public ec::SandboxStatusProvider {
 public:
  assemblyHost() { OfferCapabilities({.Manager = this, .Retriers = this, .Sandbox = this}); }
  ec::ContextManager* ContextManagerOf() override { return this; }
  bool SandboxStatus(const base::Context&) override { return sandbox.State == ec::SandboxState::Confined; }
  ec::SandboxReport SandboxStatusReport(const base::Context&) override { return sandbox; }
  base::Result<std::unique_ptr<ec::Operation>> NewOperation(const base::Context&, const ec::OperationType& k) override {
    return std::unexpected(base::Errorf("no operation %s", k));
  }
  std::string GetParentID() override { return "parent-1"; }
  std::string ClientType() override { return "local"; }
  void Close() override {}
  std::string GetObjectKey(const std::string& n) override { return n; }
  std::string ID() override { return std::to_string(++ids); }
  std::string Language() override { return "zh"; }
  std::string Mode() override { return ""; }
  std::string SessionID() override { return "s1"; }
  std::string SourceType() override { return "local"; }
  ec::URLContents URLFetch(const base::Context&, const std::vector<std::string>&) override { return {}; }
  ec::EventList HistoryMessages() override { return events; }
  base::Result<ec::HostModelConfig> GetModelConfig(const base::Context&, const std::string& agent,
                                                   const std::string& scene) override {
    asked = agent + "/" + scene;
    if (modelErr) return std::unexpected(modelErr);
    return ec::HostModelConfig{.Config = llm::ModelConfig(llm::ModelConfigFields{.name = "pro-model"}),
                               .Thinking = "enabled",
                               .Tier = "pro"};
  }

  int ids = 100;
  ec::SandboxReport sandbox;  // no sandbox: commands run directly
  ec::EventList events;
  base::Error modelErr;
  std::string asked;
};

struct fixture {
  std::shared_ptr<assemblyHost> host = std::make_shared<assemblyHost>();
  std::shared_ptr<at::ScriptedModel> model = std::make_shared<at::ScriptedModel>();
  int64_t context = 200000;
  bool noModel = false;

  PerchAgentDeps deps() {
    return {.NewChatModel = [this](const auto&, const llm::ModelConfig&) -> llm::ChatModelPtr {
      if (noModel) return nullptr;
      return std::make_shared<testing::WindowedModel>(model, context);
    }};
  }
  base::Result<internal::assembly> build(PerchAgentParams p, const std::string& payload = R"({"text":"hi"})") {
    return internal::buildAssembly(base::Context::Background(), host, std::move(p), payload, {}, deps());
  }
};

ec::SystemInjectMessage envContext(std::string text) {
  return ec::SystemInjectMessage{.Type = "envContext", .Context = std::move(text)};
}

TEST(AssemblyTest, StepLimitAndOutputLimitFollowTheParamsAndTheModel) {
  struct tc {
    int64_t maxGenerate;
    int64_t context;
    int64_t wantTurns;
    int wantTokens;
  };
  for (const tc& c : std::vector<tc>{{0, 300000, 300, 32768}, {-3, 300001, 300, 65536}, {1, 1000, 1, 32768}}) {
    SCOPED_TRACE(c.maxGenerate);
    fixture f;
    f.context = c.context;
    auto got = f.build({.ClientType = "local", .MaxGenerateTimes = c.maxGenerate});
    ASSERT_OK(got);
    EXPECT_EQ(got->Config.MaxTurns, c.wantTurns);
    EXPECT_EQ(got->Config.Params.MaxTokens, c.wantTokens);
    EXPECT_EQ(got->Config.Params.Agent, "quillo_perch");
    EXPECT_EQ(got->Config.Params.Plan, "pro");
    EXPECT_EQ(got->Config.Params.ReasoningEffort, "low");
    EXPECT_EQ(f.host->asked, "QuilloPerch/General");
  }
}

TEST(AssemblyTest, WebClientsRunWithFullAccessForTheFixedOS) {
  fixture f;
  auto got = f.build({.OsType = "windows", .ClientType = "web"}, R"({"text":"hi","permission_mode":"default"})");
  ASSERT_OK(got);
  EXPECT_EQ(got->State->EffectivePermissionMode, "full_access");
  EXPECT_EQ(got->State->OsType, "darwin/amd64");
  EXPECT_EQ(got->Config.Params.Agent, "quillo_perch_web");
  EXPECT_NE(got->Config.Prompt.find("darwin/amd64"), std::string::npos);

  auto local = f.build({.OsType = "linux", .ClientType = "local"}, R"({"text":"hi","permission_mode":"full_access"})");
  ASSERT_OK(local);
  EXPECT_EQ(local->State->EffectivePermissionMode, "full_access");
  EXPECT_EQ(local->State->OsType, "linux");
}

namespace v3 = rer_over::ollmagent::agui::v3;
std::shared_ptr<const v3::Event> componentEnd(std::string type, std::string id, v3::Value full);

TEST(AssemblyTest, TheRunsHiddenContextCarriesThePermissionModeAndLeavesOutAnUnchangedEnvironment) {
  fixture f;
  const std::string canvas = "<system_reminder>c</system_reminder>";
  PerchAgentParams p{.ClientType = "local"};
  p.SystemInjectMessages = {envContext("<environment_context>a</environment_context>"),
                            ec::SystemInjectMessage{.Type = "editedCanvas", .Context = canvas}};
  auto got = f.build(p, R"({"text":"hi","current_mode":"plan","permission_mode":"full_access"})");
  ASSERT_OK(got);
  const std::string withMode =
      "<environment_context>a\n<permission_mode>完全访问\n<system_reminder>\n- 命令直接在操作系统中执行。\n"
      "</system_reminder></permission_mode>\n</environment_context>";
  EXPECT_EQ(got->State->EnvironmentContext, withMode);
  ASSERT_EQ(got->ResolvedInjects.size(), 2u);
  EXPECT_EQ(got->ResolvedInjects[0].Context, withMode);
  EXPECT_EQ(got->State->CurrentMode, "plan");

  // The same environment was already given in an earlier turn: only the canvas goes in.
  f.host->events = {componentEnd("c_custom", "h1", v3::RawJSON{base::record::Marshal(got->ResolvedInjects[0]).value()})};
  auto again = f.build(p, R"({"text":"hi","permission_mode":"full_access"})");
  ASSERT_OK(again);
  ASSERT_EQ(again->ResolvedInjects.size(), 1u);
  EXPECT_EQ(again->ResolvedInjects[0].Type, "editedCanvas");

  // A pure approval answer resolves nothing; two environments end the build.
  auto approval = f.build(p, R"({"bash_approval":{"auth_id":"a","granted":true}})");
  ASSERT_OK(approval);
  EXPECT_TRUE(approval->ResolvedInjects.empty());
  p.SystemInjectMessages.push_back(envContext("<environment_context>a</environment_context>"));
  auto twice = f.build(p, R"({"text":"hi"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "system inject: duplicate envContext system injection candidate");

  // An invalid legacy environment is logged and left out: the run gets the mode alone.
  PerchAgentParams legacy{.EnvironmentContext = "not enveloped", .ClientType = "local"};
  auto alone = f.build(legacy, R"({"text":"hi"})");
  ASSERT_OK(alone);
  ASSERT_EQ(alone->ResolvedInjects.size(), 1u);
  EXPECT_TRUE(alone->ResolvedInjects[0].Context.starts_with("<environment_context><permission_mode>受限（默认）"));
}

TEST(AssemblyTest, TheHostsSandboxDecidesWhatTheEnvironmentSaysAndWhereCommandsAndCellsRun) {
  struct tc {
    ec::SandboxReport sandbox;
    bool available, unavailable;
  };
  for (const auto& c :
       std::vector<tc>{{{.State = ec::SandboxState::Confined}, true, false},
                       {{.State = ec::SandboxState::Disabled}, false, false},
                       {{.State = ec::SandboxState::Unavailable, .Reason = "no bwrap"}, false, true}}) {
    SCOPED_TRACE(int(c.sandbox.State));
    fixture f;
    f.host->sandbox = c.sandbox;
    auto got = f.build({.ClientType = "local"});
    ASSERT_OK(got);
    EXPECT_NE(got->State->EnvironmentContext.find(ec::EnvironmentContextValue("default", c.sandbox.State)),
              std::string::npos)
        << got->State->EnvironmentContext;
    int seen = 0;
    for (const auto& t : got->Config.Tools) {
      if (auto bash = std::dynamic_pointer_cast<extagent::toolpack::shell::BashTool>(t)) {
        ++seen;
        EXPECT_EQ(bash->SandboxAvailable, c.available);
        EXPECT_EQ(bash->SandboxUnavailable, c.unavailable);
        EXPECT_EQ(bash->SandboxUnavailableReason, c.sandbox.Reason);
      }
      if (auto py = std::dynamic_pointer_cast<extagent::toolpack::python::ExecuteJupyterTool>(t)) {
        ++seen;
        EXPECT_EQ(py->SandboxAvailable, c.available);
        EXPECT_EQ(py->SandboxUnavailable, c.unavailable);
      }
    }
    EXPECT_EQ(seen, 2) << "the bash and Python tools";
  }
}

// Every command policy of a run reads inline Python with the reader the assembly is handed (the
// server's one worker): the shell tool's, in the main profile and in the restricted one of the
// second memory phase; with none handed, the policy's own reader, which finds no process here.
TEST(AssemblyTest, TheShellToolsPolicyReadsInlinePythonWithTheHandedReader) {
  struct startsRm final : extagent::toolpack::bash::PythonReader {
    int reads = 0;
    std::optional<extagent::toolpack::bash::PythonReading> Read(const base::Context&,
                                                                std::string_view) override {
      ++reads;
      return extagent::toolpack::bash::PythonReading{.Calls = {{.Argv = {"rm", "-rf", "/"}}}};
    }
  };
  PerchAgentParams phase2{.WorkSpaceDir = "/w",
                          .ClientType = "local",
                          .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "session_memory_phase2"}};
  for (const PerchAgentParams& params : {PerchAgentParams{.ClientType = "local"}, phase2}) {
    for (const bool handed : {true, false}) {
      SCOPED_TRACE(std::string(params.AgentProfile ? "phase 2" : "main") + (handed ? ", handed" : ", none"));
      fixture f;
      auto reader = std::make_shared<startsRm>();
      PerchAgentDeps deps = f.deps();
      if (handed) deps.Python = reader;
      auto got =
          internal::buildAssembly(base::Context::Background(), f.host, params, R"({"text":"hi"})", {}, deps);
      ASSERT_OK(got);
      std::shared_ptr<extagent::toolpack::shell::BashTool> bash;
      for (const auto& t : got->Config.Tools)
        if (auto b = std::dynamic_pointer_cast<extagent::toolpack::shell::BashTool>(t)) bash = b;
      ASSERT_TRUE(bash && bash->Checker);
      auto checked = bash->Checker->Check(base::Context::Background(), "python3 -c 'import os'", {});
      ASSERT_OK(checked);
      EXPECT_EQ(reader->reads, handed ? 1 : 0);
      EXPECT_EQ(checked->Blocked(), handed) << "the rm the handed reader found is judged";
    }
  }
}

TEST(AssemblyTest, TheEnvironmentCarriesThePermissionModeAndStoredContextIsNotGivenAgain) {
  fixture f;
  PerchAgentParams p{.ClientType = "local"};
  const ec::SystemInjectMessage canvas{.Type = "editedCanvas", .Context = "<system_reminder>c</system_reminder>"};
  p.SystemInjectMessages = {envContext("<environment_context>a</environment_context>"), canvas};
  auto got = f.build(p, R"({"text":"hi","current_mode":"plan"})");
  ASSERT_OK(got);
  const std::string withMode = "<environment_context>a\n<permission_mode>" +
                               ec::EnvironmentContextValue("default", ec::SandboxState::Disabled) +
                               "</permission_mode>\n</environment_context>";
  EXPECT_EQ(got->State->EnvironmentContext, withMode);
  ASSERT_EQ(got->ResolvedInjects.size(), 2u);
  EXPECT_EQ(got->ResolvedInjects[0].Context, withMode);
  EXPECT_EQ(got->State->CurrentMode, "plan");

  // The same environment stored in the last turn's bundle is left out; the canvas note stays.
  auto bundle = std::make_shared<rer_over::ollmagent::agui::v3::ComponentEnd>();
  bundle->Type = "c_custom";
  bundle->FullContent = rer_over::ollmagent::agui::v3::RawJSON{R"({"type":"turnBundle","parts":[{"type":"envContext","context":)" +
                                    base::json::Quote(withMode) + "}]}"};
  f.host->events = {std::make_shared<rer_over::ollmagent::agui::v3::UserInput>(R"({"text":"earlier"})"), bundle};
  got = f.build(p, R"({"text":"hi"})");
  ASSERT_OK(got);
  ASSERT_EQ(got->ResolvedInjects.size(), 1u);
  EXPECT_EQ(got->ResolvedInjects[0].Type, "editedCanvas");
  EXPECT_EQ(got->State->EnvironmentContext, withMode) << "the state still knows it";

  // Candidates that cannot be resolved fail the build.
  p.SystemInjectMessages = {envContext("<environment_context>a</environment_context>"),
                            envContext("<environment_context>b</environment_context>")};
  auto twice = f.build(p, R"({"text":"hi"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "system inject: duplicate envContext system injection candidate");
}

TEST(AssemblyTest, AGroupChatRunsSandboxedInAgentModeForItsLastSender) {
  fixture f;
  PerchAgentParams p{.ClientType = "local"};
  p.SystemInjectMessages = {envContext("<environment_context>a</environment_context>")};
  auto got = f.build(p, R"({"text":"hi","current_mode":"plan","permission_mode":"full_access","channel_messages":[)"
                        R"({"sender_id":"u1","name":"Ann","content":"first"},)"
                        R"({"sender_id":"u2","name":"Bo","content":"do it","quote":{"sender_id":"u1","name":"Ann",)"
                        R"("content":"quoted"}}]})");
  ASSERT_OK(got);
  EXPECT_EQ(got->State->EffectivePermissionMode, "default") << "channel members never get unconfined commands";
  EXPECT_EQ(got->State->CurrentMode, "agent");
  EXPECT_TRUE(got->ResolvedInjects.empty());
  EXPECT_TRUE(got->State->GroupChatEnabled);
  EXPECT_EQ(got->State->GroupChatTriggerID, "u2");
  EXPECT_EQ(got->State->GroupChatTriggerName, "Bo");
  EXPECT_EQ(got->State->GroupChatTriggerQuote, "quoted");
}

TEST(AssemblyTest, AModelConfigFailureOrNoModelEndsTheBuild) {
  fixture f;
  f.host->modelErr = base::New("no model configured");
  auto failed = f.build({.ClientType = "local"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "no model configured");

  fixture g;
  g.noModel = true;
  auto none = g.build({.ClientType = "local"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "harness: no chat model for the run");
}

TEST(AssemblyTest, AnInvalidReasoningEffortEndsTheBuild) {
  fixture f;
  f.host->modelErr = {};
  auto got = f.build({.ClientType = "local"}, R"({"text":"hi","reasoning_effort":"extreme"})");
  ASSERT_OK(got) << "the pro tier ignores the requested effort";
  EXPECT_EQ(got->Config.Params.ReasoningEffort, "low");
  auto bad = ResolveReasoningEffort("extreme", "other", "enabled");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().ends_with(R"(invalid reasoning_effort "extreme")")) << bad.error().Text();
  EXPECT_EQ(ResolveReasoningEffort("", "other", "enabled").value(), "low");
  EXPECT_EQ(ResolveReasoningEffort("high", "max", "enabled").value(), "max");
  EXPECT_EQ(ResolveReasoningEffort("high", "other", "disabled").value(), "");
}


std::shared_ptr<const v3::Event> componentEnd(std::string type, std::string id, v3::Value full) {
  auto e = std::make_shared<v3::ComponentEnd>();
  e->Type = std::move(type);
  e->ID = std::move(id);
  e->FullContent = std::move(full);
  return e;
}

TEST(AssemblyTest, TheAssembledAgentAnswersOverTheStoredHistory) {
  fixture f;
  f.host->events = {std::make_shared<v3::UserInput>(R"({"text":"earlier"})"),
                    componentEnd("c_text", "t1", std::string("answer"))};
  f.model->Push(at::Answer("hello"));
  auto built = f.build({.ClientType = "local"}, R"({"text":"now"})");
  ASSERT_OK(built);
  auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
  ASSERT_OK(agent);
  at::TestChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  ASSERT_EQ(f.model->Calls(), 1u);
  auto sent = f.model->Sent(0);
  std::vector<std::string> texts;
  for (const auto& m : sent)
    if (m.Role != llm::Role::System) texts.push_back(m.Text());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[texts.size() - 2], "now");
  EXPECT_NE(texts.back().find("<permission_mode>"), std::string::npos) << "the turn's environment follows it";
  EXPECT_TRUE(texts.back().starts_with("<environment_context><permission_mode>")) << texts.back();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "answer"), texts.end());
  EXPECT_EQ(f.model->SentParams(0).MaxTokens, 32768);
  EXPECT_GT(ch.SentCount(), 0u) << "the stream callback showed the answer";
  if (auto closer = std::dynamic_pointer_cast<extagent::agentlifecycle::Closer>(*agent))
    (void)closer->Close(base::Context::Background());
}

TEST(AssemblyTest, AnApprovedConnectorWriteIsCarriedOutByTheConnectorTool) {
  namespace ht = messages::history::testing;
  auto req = runtime::desktop::NewConnectorWriteRequest("m", "Mail", "send", nlohmann::json{{"to", "a"}});
  ASSERT_OK(req);
  fixture f;
  f.host->events = {
      ht::Text("send it"),
      ht::Call("c1", "call-1", "connector_exec", R"({"brief":"b","action":"call","id":"m","tool":"send","arguments":{"to":"a"}})"),
      ht::AuthCard("card-1", R"({"connector_write":)" + base::record::Marshal(*req).value() + R"(,"type":"write"})"),
      ht::Result("c1", std::string(ec::AuthPendingText))};
  f.model->Push(at::Answer("done"));
  auto built = f.build({.ClientType = "local"},
                       R"({"text":"","bash_approval":{"skipped":false,"auth_id":"card-1","granted":true}})");
  ASSERT_OK(built);
  auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
  ASSERT_OK(agent);
  at::TestChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  ASSERT_EQ(f.model->Calls(), 1u);
  // The tool ran the call on the host (this one has no connectors) instead of leaving it unanswered.
  std::vector<std::string> results;
  for (const auto& m : f.model->Sent(0))
    if (m.Role == llm::Role::Tool) results.push_back(m.Text());
  EXPECT_EQ(results, std::vector<std::string>{"连接器调用失败：no operation connector_exec"});
  if (auto closer = std::dynamic_pointer_cast<extagent::agentlifecycle::Closer>(*agent))
    (void)closer->Close(base::Context::Background());
}

TEST(AssemblyTest, ARunOutOfStepsAsksWhetherToGoOn) {
  fixture f;
  f.model->Push(at::Calls({{"c1", "submit_my_quillo", "{}"}}));
  auto built = f.build({.ClientType = "local", .MaxGenerateTimes = 1}, R"({"text":"now"})");
  ASSERT_OK(built);
  built->Config.HostTools = {at::TextTool("submit_my_quillo", "accepted")};
  auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
  ASSERT_OK(agent);
  extagent::testing::EventChannel ch;
  (void)(*agent)->Run(ch);
  EXPECT_EQ(f.model->Calls(), 1u);
  int cards = 0;
  for (const auto& e : ch.Events()) {
    auto s = v3::As<v3::ComponentStart>(e.get());
    if (!s || s->Type != "c_ask_user_question") continue;
    ++cards;
    EXPECT_EQ(s->ParentID, "parent-1");
    EXPECT_NE(extagent::testing::RawOf(s->Payload).find("当前任务执行较长时间仍未完成"), std::string::npos);
  }
  EXPECT_EQ(cards, 1);
  if (auto closer = std::dynamic_pointer_cast<extagent::agentlifecycle::Closer>(*agent))
    (void)closer->Close(base::Context::Background());
}

TEST(ExtensionWiringTest, AssemblyAndBindingFailuresEndTheBuild) {
  struct tc {
    std::string name;
    std::function<void(internal::assemblyConfig&)> change;
    std::string want;
  };
  std::vector<tc> cases = {
      {"unknown extension in the assembly",
       [](auto& c) { c.Options.Assembly = "tools:\n  - id: tool-teleport\n"; }, "harness assembly: "},
      {"a tool without binding", [](auto& c) { c.Tools.push_back(at::TextTool("teleport", "x")); },
       R"(harness: tool "teleport" has no extension binding)"},
      {"an empty presentation tool", [](auto& c) { c.HostTools = {nullptr}; },
       "harness: nil presentation submission tool"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto built = f.build({.ClientType = "local"});
    ASSERT_OK(built);
    c.change(built->Config);
    auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
    ASSERT_FALSE(agent);
    EXPECT_NE(agent.error().Text().find(c.want), std::string::npos) << agent.error().Text();
  }
}

TEST(ExtensionWiringTest, PresentationToolsJoinAndAFailedRunIsLoggedByTheHostHooks) {
  fixture f;
  f.model->Push({at::ErrPiece(base::New("model down"))});
  auto built = f.build({.ClientType = "local"}, R"({"text":"now"})");
  ASSERT_OK(built);
  built->Config.HostTools = {at::TextTool("submit_my_quillo", "accepted")};
  built->Config.Options.Assembly = "tools:\n  - id: tool-timer_task\n";
  auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
  ASSERT_OK(agent);
  auto react = std::dynamic_pointer_cast<extagent::reactagent::Agent>(*agent);
  ASSERT_NE(react, nullptr);
  std::vector<std::string> tools;
  for (const auto& t : react->Loop()->Tools()) tools.push_back(t.Function.Name);
  EXPECT_EQ(tools, (std::vector<std::string>{"timer_task", "submit_my_quillo"}));
  const std::string log = testsupport::CaptureLog([&] {
    at::TestChannel ch;
    EXPECT_FALSE((*agent)->Run(ch).Text().empty());
  });
  EXPECT_NE(log.find("harness agent run ended"), std::string::npos) << log;
  (void)react->Close(base::Context::Background());
}

TEST(ExtensionWiringTest, TheSkillsExtensionJoinsOnlyWhenTheAssemblyNamesIt) {
  struct tc {
    std::string assembly;
    bool listed;
  };
  const std::vector<tc> cases = {
      {"", false},  // every registered extension: the skills extension is not among them
      {"tools:\n  - id: tool-timer_task\n", false},
      {"skills:\n  - id: skillpack\n    config: {override_names: [velocloud-papyra]}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.assembly);
    fixture f;
    f.model->Push(at::Answer("ok"));
    auto built = f.build({.ClientType = "local"}, R"({"text":"now"})");
    ASSERT_OK(built);
    built->Config.Options.Assembly = c.assembly;
    auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
    ASSERT_OK(agent);
    at::TestChannel ch;
    ASSERT_OK((*agent)->Run(ch));
    ASSERT_EQ(f.model->Calls(), 1u);
    std::string system;
    for (const auto& m : f.model->Sent(0))
      if (m.Role == llm::Role::System) system += m.Text();
    EXPECT_EQ(system.find("<available_skills>") != std::string::npos, c.listed) << system;
    if (c.listed) {
      EXPECT_NE(system.find("<location>assets/skills/velocloud-papyra/SKILL.md</location>"), std::string::npos);
      EXPECT_EQ(system.find("<name>velo-docs</name>"), std::string::npos) << "replaced by the explicit skill";
    }
    if (auto closer = std::dynamic_pointer_cast<extagent::agentlifecycle::Closer>(*agent))
      (void)closer->Close(base::Context::Background());
  }
}

// eventsChannel keeps the component events a run sends.
class eventsChannel final : public rer_over::ollmagent::agents::Channel {
 public:
  base::Context Context() const override { return base::Context::Background(); }
  void Send(rer_over::ollmagent::agents::Message msg) override {
    std::lock_guard l(mu_);
    if (auto* ev = std::get_if<rer_over::ollmagent::agents::UIEvent>(&msg)) events_.push_back(*ev);
  }
  // Compact: the "c_compact" starts and ends, in order, as "start"/"end:<full content>".
  std::vector<std::string> Compact() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) {
      if (auto s = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentStart>(ev.get()); s && s->Type == "c_compact")
        out.push_back("start");
      if (auto e = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentEnd>(ev.get()); e && e->Type == "c_compact")
        out.push_back("end:" + std::get<rer_over::ollmagent::agui::v3::RawJSON>(e->FullContent).Bytes);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<rer_over::ollmagent::agents::UIEvent> events_;
};

TEST(ContextKeepingTest, AHistoryOverTheBudgetIsCompactedBeforeTheModelCall) {
  fixture f;
  // A window of 262144 tokens compacts from 150000; digits weigh one token each.
  f.context = 262144;
  ASSERT_EQ(adk::sandbox::tokenusage::CompactionLimit(262144), 150000);
  f.model->Push(at::Answer("<summary>S</summary>"));
  f.model->Push(at::Answer("done"));
  const std::string digits(150500, '7');
  auto built = f.build({.ClientType = "local"}, R"({"text":")" + digits + R"("})");
  ASSERT_OK(built);
  auto agent = internal::newExtensionAgent(base::Context::Background(), built->Config, built->State);
  ASSERT_OK(agent);
  eventsChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  ASSERT_EQ(f.model->Calls(), 2u);
  EXPECT_EQ(f.model->Sent(0).back().Text(), extagent::prompt::CompactPrompt(false));
  EXPECT_EQ(f.model->SentParams(0).AgentType, "compact");
  EXPECT_EQ(f.model->SentParams(0).MaxTokens, 16384);
  bool summary = false;
  for (const auto& m : f.model->Sent(1)) {
    EXPECT_EQ(m.Text().find(digits), std::string::npos) << "the compacted turn is gone";
    summary = summary || m.Text().starts_with(extagent::prompt::kSummaryUserMessagePrefix);
  }
  EXPECT_TRUE(summary);
  auto compact = ch.Compact();
  ASSERT_EQ(compact.size(), 2u);
  EXPECT_EQ(compact[0], "start");
  EXPECT_NE(compact[1].find(R"("executed":true,"reason":"compacted")"), std::string::npos) << compact[1];
  EXPECT_FALSE(built->State->CompactErr);
  if (auto closer = std::dynamic_pointer_cast<extagent::agentlifecycle::Closer>(*agent))
    (void)closer->Close(base::Context::Background());
}

TEST(ContextKeepingTest, AManualCompactionOnlyPassesTheHistoryThroughTheChain) {
  fixture f;
  auto build = NewLocalPerchAgentWith(f.deps());
  auto agent = build(base::Context::Background(), f.host, {.ClientType = "local"}, R"({"text":"hi"})",
                     {runtime::desktop::WithManualCompact(true)});
  ASSERT_OK(agent);
  eventsChannel ch;
  ASSERT_OK((*agent)->Run(ch));
  EXPECT_EQ(f.model->Calls(), 0u);
  auto compact = ch.Compact();
  ASSERT_EQ(compact.size(), 2u);
  EXPECT_NE(compact[1].find(R"("executed":false,"reason":"below_threshold")"), std::string::npos) << compact[1];
  EXPECT_NE(compact[1].find(R"("source":"manual")"), std::string::npos) << compact[1];

  // A manual compaction that fails is the run's error (40 % of the limit of 150000 is enough).
  fixture big;
  big.context = 262144;
  big.model->Push(at::Answer("<summary> </summary>"));
  auto failing = NewLocalPerchAgentWith(big.deps())(base::Context::Background(), big.host, {.ClientType = "local"},
                                                    R"({"text":")" + std::string(60500, '7') + R"("})",
                                                    {runtime::desktop::WithManualCompact(true)});
  ASSERT_OK(failing);
  eventsChannel ch2;
  EXPECT_EQ((*failing)->Run(ch2).Text(), "[19] compact failed: [19] compact failed: [19] compact failed");

  auto refused = build(base::Context::Background(), f.host,
                       {.ClientType = "local", .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "wiki_compile"}},
                       R"({"text":"hi"})", {runtime::desktop::WithManualCompact(true)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "[3] manual compaction is unsupported for this builtin agent");
}

// toolNames are the names of a tool list, in order.
std::vector<std::string> toolNames(const std::vector<agents::ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Signature().Name);
  return names;
}

TEST(BuiltinDispatchTest, APresentationTaskNeedsItsSubmissionToolsAndRunsWithoutTheUsersMemory) {
  fixture f;
  const PerchAgentParams params{.MemoryEnabled = true,
                                .WikiMode = true,
                                .ClientType = "local",
                                .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "my_quillo_presentation"},
                                .ExpertProfile = ExpertProfileInfo{.Instructions = "be an expert"},
                                .Project = common::ProjectConfig{.ProjectID = "p1"}};
  for (auto opts : std::vector<std::vector<runtime::desktop::AgentOption>>{
           {}, {runtime::desktop::WithPresentationTools({})}}) {
    auto refused = internal::buildAssembly(base::Context::Background(), f.host, params, "not a turn", opts, f.deps());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "presentation task requires host submission tools");
    EXPECT_EQ(f.host->asked, "") << "refused before the model is chosen";
  }

  auto submit = at::TextTool("submit_my_quillo", "accepted");
  auto built = internal::buildAssembly(base::Context::Background(), f.host, params,
                                       R"({"text":"hi","permission_mode":"default"})",
                                       {runtime::desktop::WithPresentationTools({submit})}, f.deps());
  ASSERT_OK(built);
  EXPECT_EQ(built->Config.HostTools, std::vector<agents::ToolPtr>{submit});
  EXPECT_EQ(built->State->EffectivePermissionMode, "full_access");
  const auto names = toolNames(built->Config.Tools);
  EXPECT_EQ(std::find(names.begin(), names.end(), "timer_task"), names.end()) << "no timer tool in the task";
  EXPECT_EQ(std::find(names.begin(), names.end(), "memory"), names.end()) << "the wiki memory is not the task's";
}

TEST(BuiltinDispatchTest, AMemoryImportWithoutSourcesEndsAtOnceAndOneWithSourcesReadsThem) {
  fixture f;
  const PerchAgentParams params{.MemoryEnabled = true,
                                .ClientType = "local",
                                .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "memory_import"}};
  auto build = NewLocalPerchAgentWith(f.deps());
  auto skipped = build(base::Context::Background(), f.host, params, R"({"text":"import"})", {});
  ASSERT_OK(skipped);
  at::TestChannel ch;
  EXPECT_OK((*skipped)->Run(ch));
  EXPECT_EQ(f.model->Calls(), 0u);
  EXPECT_EQ(f.host->asked, "") << "no model is chosen for an import with nothing to import";
  EXPECT_EQ(ch.SentCount(), 0u);

  // The first turn of the session chose the cloud; the current turn's choice does not count.
  f.host->events = {std::make_shared<v3::UserInput>(R"({"text":"a","memory_import_sources":{"cloud":true}})")};
  auto built = internal::buildAssembly(base::Context::Background(), f.host, params,
                                       R"({"text":"go on","memory_import_sources":{"desktop":true}})", {}, f.deps());
  ASSERT_OK(built);
  EXPECT_EQ(built->Builtin, nullptr);
  EXPECT_EQ(built->State->EffectivePermissionMode, "full_access");
  const std::string& prompt = built->Config.Prompt;
  const size_t block = prompt.find("\n\n<first_memory_import>");
  ASSERT_NE(block, std::string::npos) << prompt;
  EXPECT_EQ(prompt.substr(block + 2), myquillo::RenderMemoryImportInstructions(true, false))
      << "the cloud's instructions close the prompt";
  const auto names = toolNames(built->Config.Tools);
  EXPECT_EQ(std::find(names.begin(), names.end(), "timer_task"), names.end());
}

TEST(BuiltinDispatchTest, AContextCompactionRunNeedsTheHostsCompactSession) {
  fixture f;
  PerchAgentParams params{.ClientType = "local", .AgentProfile = AgentProfileInfo{.BuiltinAgentID = "context_compact"}};
  auto got = NewLocalPerchAgentWith(f.deps())(base::Context::Background(), f.host, params,
                                              R"({"text":"{\"target_session_id\":\"s2\"}"})", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "context_compact: CompactSession not configured");
}

TEST(BuiltinDispatchTest, TheSecondMemoryPhaseRunsOnItsOwnFewParamsWithoutTheStepLimitQuestion) {
  fixture f;
  PerchAgentParams params{.WorkSpaceDir = "/w",
                          .MemoryBasePath = "/mem",
                          .OsType = "linux",
                          .MemoryEnabled = false,
                          .WikiMode = true,
                          .ClientType = "local",
                          .AgentProfile = AgentProfileInfo{.Name = "Ada", .BuiltinAgentID = "session_memory_phase2"},
                          .Project = common::ProjectConfig{.ProjectID = "p1"},
                          .MaxGenerateTimes = 1};
  f.model->Push(at::Calls({{"c1", "file", "{}"}}));
  auto built = f.build(params);
  ASSERT_OK(built);
  EXPECT_EQ(f.host->asked, "QuilloPerch/SessionMemoryPhase2");
  EXPECT_EQ(built->Config.Params.Agent, "session_memory_phase2");
  EXPECT_EQ(built->State->OsType, "linux");
  EXPECT_EQ(toolNames(built->Config.Tools), (std::vector<std::string>{"file", "bash"}));
  EXPECT_EQ(built->Config.MaxTurns, 300) << "the step limit is not among the phase's params";
  EXPECT_FALSE(built->Config.AskOnStepLimit);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch
