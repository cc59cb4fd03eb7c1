// The project-insight, session-memory phase 1 and wiki-compile agents over a fake host and a
// scripted model: what each build refuses, the request it sends, its tools and its step limits;
// and the wiki keys of the main agent's prompt.
#include <gtest/gtest.h>

#include <algorithm>

#include "adk/extagent/extagent_testing.h"
#include "adk/extagent/prompt/mode_texts.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "adk/quillo-harness/agents/quilloperch/subagents_testing.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

namespace qt = testing;
namespace at = rer_over::ollmagent::agents::testing;

std::vector<std::string> sentTools(const llm::Parameters& p) {
  std::vector<std::string> names;
  for (const auto& t : p.Tools) names.push_back(t.Function.Name);
  return names;
}

// lastText is the text of the last message of a request.
std::string lastText(const std::vector<llm::Message>& sent) { return sent.empty() ? "" : sent.back().Text(); }

TEST(ProjectInsightAgentTest, ABlankOrMissingProjectIsRefused) {
  for (const auto& project : std::vector<std::optional<common::ProjectConfig>>{
           std::nullopt, common::ProjectConfig{.ProjectID = "  "}}) {
    qt::BuiltinFixture f;
    auto got = internal::newProjectInsightAgent(base::Context::Background(), f.Adapter(), {.Project = project},
                                                R"({"text":"increment"})", {}, f.Deps());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "project insight agent requires project_id");
    EXPECT_TRUE(f.Host->Asked.empty());
  }
}

TEST(ProjectInsightAgentTest, TheInsightIsWrittenWithItsOneToolUnderTheProjectsModel) {
  struct tc {
    std::string thinking;
    std::string effort;
  };
  for (const tc& c : std::vector<tc>{{"enabled", "low"}, {"disabled", ""}, {"auto", ""}}) {
    SCOPED_TRACE(c.thinking);
    qt::BuiltinFixture f;
    f.Host->Thinking = c.thinking;
    f.Host->Insight = "旧洞察";
    f.Model->Push(at::Calls({{"c1", "project_insight", R"({"action":"update","brief":"b","content":"新洞察"})"}}));
    f.Model->Push(at::Answer("已更新"));
    auto agent = internal::newProjectInsightAgent(
        base::Context::Background(), f.Adapter(),
        {.Project = common::ProjectConfig{.ProjectID = "p1", .Name = " 项目甲 ", .Instructions = " 只记要点 "}},
        R"({"text":"新的一轮"})", {}, f.Deps());
    ASSERT_OK(agent);
    at::TestChannel ch;
    ASSERT_OK((*agent)->Run(ch));
    EXPECT_EQ(f.Host->Insight, "新洞察");
    EXPECT_EQ(f.Host->Asked, (std::vector<std::string>{"QuilloPerch/ProjectInsight"}));
    ASSERT_EQ(f.Model->Calls(), 2u);
    const llm::Parameters p = f.Model->SentParams(0);
    EXPECT_EQ(p.Agent, "project_insight");
    EXPECT_EQ(p.MaxTokens, 16384);
    EXPECT_EQ(p.Plan, "plan-1");
    EXPECT_EQ(std::string(p.ReasoningEffort), c.effort);
    EXPECT_EQ(sentTools(p), (std::vector<std::string>{"project_insight"}));
    const auto sent = f.Model->Sent(0);
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent.front().Text().find("项目甲"), std::string::npos) << "the prompt names the project";
    EXPECT_NE(sent.front().Text().find("只记要点"), std::string::npos);
    EXPECT_EQ(lastText(sent), "新的一轮");
  }
}

TEST(ProjectInsightAgentTest, TheStepLimitIsRemindedFromThe35thRequestAndEndsAfter40) {
  qt::BuiltinFixture f;
  for (int i = 0; i < 41; ++i)
    f.Model->Push(at::Calls({{"c" + std::to_string(i), "project_insight", R"({"action":"read","brief":"b"})"}}));
  auto agent = internal::newProjectInsightAgent(base::Context::Background(), f.Adapter(),
                                                {.Project = common::ProjectConfig{.ProjectID = "p1"}},
                                                R"({"text":"increment"})", {}, f.Deps());
  ASSERT_OK(agent);
  at::TestChannel ch;
  (void)(*agent)->Run(ch);
  ASSERT_EQ(f.Model->Calls(), 40u) << "no 41st model turn";
  const std::string reminder = extagent::prompt::StepLimitReminder();
  EXPECT_EQ(lastText(f.Model->Sent(33)).find(reminder), std::string::npos) << "not before the 35th request";
  EXPECT_NE(lastText(f.Model->Sent(34)).find(reminder), std::string::npos) << lastText(f.Model->Sent(34));
  EXPECT_NE(lastText(f.Model->Sent(39)).find(reminder), std::string::npos);
}

TEST(SubAgentBudgetTest, TheHistoryBudgetIsTheCustomModelsInputLimitElse150000) {
  extagent::common::UserInput plain;
  EXPECT_EQ(internal::historyTokenBudget(plain), 150000) << "whatever the host model's window";
  extagent::common::UserInput custom;
  custom.CustomModel = rer_over::ollmagent::modelkit::CustomModel{.Provider = "p", .ModelName = "m"};
  const int64_t limit = custom.CustomModel->ToModelConfig().MaxInputTokens();
  ASSERT_NE(limit, 150000);
  EXPECT_EQ(internal::historyTokenBudget(custom), limit);
}

TEST(SessionMemoryPhase1AgentTest, OneToolLessTurnWhoseOutputFollowsTheWindow) {
  struct tc {
    int64_t context;
    int maxTokens;
  };
  for (const tc& c : std::vector<tc>{{300000, 32768}, {300001, 65536}}) {
    SCOPED_TRACE(c.context);
    qt::BuiltinFixture f;
    f.Context = c.context;
    // A tool call in the one turn is not carried out: there is no second turn.
    f.Model->Push(at::Calls({{"c1", "memory", "{}"}}));
    f.Model->Push(at::Answer("never asked"));
    auto agent = internal::newSessionMemoryPhase1Agent(base::Context::Background(), f.Adapter(), {.OsType = "linux"},
                                                       R"({"text":"对话证据"})", {}, f.Deps());
    ASSERT_OK(agent);
    at::TestChannel ch;
    (void)(*agent)->Run(ch);
    ASSERT_EQ(f.Model->Calls(), 1u);
    const llm::Parameters p = f.Model->SentParams(0);
    EXPECT_EQ(p.Agent, "session_memory_phase1");
    EXPECT_EQ(p.MaxTokens, c.maxTokens);
    EXPECT_EQ(std::string(p.Thinking), "enabled");
    EXPECT_EQ(std::string(p.ReasoningEffort), "");
    EXPECT_TRUE(p.Tools.empty());
    const auto sent = f.Model->Sent(0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_NE(sent[0].Text().find("rollout_summary"), std::string::npos) << "the output contract";
    EXPECT_EQ(sent[1].Text(), "对话证据");
    EXPECT_EQ(f.Host->Asked, (std::vector<std::string>{"QuilloPerch/SessionMemoryPhase1"}));
  }
}

TEST(WikiCompileAgentTest, TheToolsAndTheStepLimitReminder) {
  qt::BuiltinFixture f;
  for (int i = 0; i < 101; ++i)
    f.Model->Push(at::Calls({{"c" + std::to_string(i), "memory", R"({"action":"list"})"}}));
  auto agent = internal::newWikiCompileAgent(base::Context::Background(), f.Adapter(), {.OsType = "linux"},
                                             R"({"text":"片段"})", {}, f.Deps());
  ASSERT_OK(agent);
  extagent::testing::EventChannel ch;
  (void)(*agent)->Run(ch);
  ASSERT_EQ(f.Model->Calls(), 100u);
  const llm::Parameters p = f.Model->SentParams(0);
  EXPECT_EQ(p.Agent, "wiki_compile");
  EXPECT_EQ(p.AgentType, "compile");
  EXPECT_EQ(p.MaxTokens, 32768);
  EXPECT_EQ(std::string(p.ReasoningEffort), "low");
  EXPECT_EQ(sentTools(p), (std::vector<std::string>{"memory", "file", "python_cell_exec", "web"}));
  const std::string reminder = extagent::prompt::StepLimitReminder();
  EXPECT_EQ(lastText(f.Model->Sent(93)).find(reminder), std::string::npos);
  EXPECT_NE(lastText(f.Model->Sent(94)).find(reminder), std::string::npos) << "from the 95th request on";
  int asks = 0;
  for (const auto& e : ch.Events()) {
    auto start = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::ComponentStart>(e.get());
    if (start && start->Type == "c_ask_user_question") ++asks;
  }
  EXPECT_EQ(asks, 1) << "the used-up steps ask whether to go on";
}

TEST(WikiPromptDataTest, TheCoreMemoryComesFromTheSnapshotElseFromTheCorePage) {
  const base::Context ctx = base::Context::Background();
  qt::BuiltinFixture f;
  f.Host->Pages = {{"core/核心记忆", "---\ntitle: 核心\n---\n  我是页面里的核心  \n"}};
  const extagent::common::WikiSnapshot withCore{.Pages = {}, .HasMore = false, .CoreMemory = "---\na: b\n---\n快照核心"};
  EXPECT_EQ(internal::resolveCoreMemoryContent(ctx, *f.Host, &withCore, {}), "快照核心");
  EXPECT_TRUE(f.Host->ReadPaths().empty()) << "a snapshot's core memory reads no page";

  // Neither the snapshot nor its (empty) page list has the core page: it is read anyway.
  const extagent::common::WikiSnapshot without{};
  EXPECT_EQ(internal::resolveCoreMemoryContent(ctx, *f.Host, &without, {}), "我是页面里的核心");
  EXPECT_EQ(f.Host->ReadPaths(), (std::vector<std::string>{"core/核心记忆"}));
}

TEST(WikiPromptDataTest, ProfilePagesAreJoinedByARuleAndEmptyOrMissingPagesLeftOut) {
  qt::BuiltinFixture f;
  f.Host->Pages = {{"a", "---\nt: 1\n---\n第一页\n"}, {"b", "---\nt: 2\n---\n"}, {"c", "  第三页 "}};
  EXPECT_EQ(internal::formatProfileContent(base::Context::Background(), *f.Host, {"a", "b", "missing", "c"}),
            "第一页\n\n---\n\n第三页");
  EXPECT_EQ(internal::formatProfileContent(base::Context::Background(), *f.Host, {"missing"}), "");
}

TEST(WikiPromptDataTest, TheCompilePromptShowsItsSkillsTheUserAndWindowsPaths) {
  qt::BuiltinFixture f;
  f.Host->User = extagent::common::HostUser{.ID = "u-1", .Name = "Bob"};
  PerchAgentParams p{.OsType = "windows"};
  p.Skills.Dir = R"(C:\skills)";
  for (std::string name : {"velo-docs", "pptx", "pdf"})
    p.Skills.List.push_back({.Name = name, .Description = name + "-desc", .Location = "loc-" + name});
  p.AgentProfile = AgentProfileInfo{.Name = "Ada"};
  const base::FakeClock clock(base::FromUnixMilli(1766102400000));
  auto adapter = f.Adapter();
  const std::string prompt = internal::buildCompileSystemPrompt(base::Context::Background(), *adapter, p, clock);
  EXPECT_NE(prompt.find("velo-docs-desc"), std::string::npos);
  EXPECT_NE(prompt.find("pdf-desc"), std::string::npos);
  EXPECT_EQ(prompt.find("pptx"), std::string::npos) << "only the wiki-compile skills are shown";
  EXPECT_NE(prompt.find(R"(C:\\skills)"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Ada"), std::string::npos);
  EXPECT_EQ(prompt.find("Bob"), std::string::npos) << "the profile's name wins";
  EXPECT_NE(prompt.find("u-1"), std::string::npos);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch
