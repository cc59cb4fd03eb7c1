#include "adk/quillo-harness/agents/quilloperch/params.h"

#include <gtest/gtest.h>

#include "adk/sandbox/errs/errs.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch {
namespace {

TEST(PerchParamsTest, FileWritableRootsAreTheWorkspaceThenTheProjectsOnce) {
  PerchAgentParams p{.WorkSpaceDir = "/w"};
  p.Project = common::ProjectConfig{.ProjectID = "p", .Workspaces = {{" /w "}, {""}, {"/p"}, {"/p"}}};
  EXPECT_EQ(FileWritableRoots(&p), (std::vector<std::string>{"/w", "/p"}));
  PerchAgentParams win{.WorkSpaceDir = "C:\\Users\\A", .OsType = "windows"};
  win.Project = common::ProjectConfig{.Workspaces = {{"c:\\users\\a"}, {"D:\\Data"}}};
  EXPECT_EQ(FileWritableRoots(&win), (std::vector<std::string>{"/c/users/a", "/d/data"}));
  EXPECT_TRUE(FileWritableRoots(nullptr).empty());
  const PerchAgentParams blank{.WorkSpaceDir = "  "};
  EXPECT_TRUE(FileWritableRoots(&blank).empty());
}

TEST(PerchParamsTest, OfficialSkillsComeFirstInACopy) {
  const std::vector<Skill> given{{.Name = "a"}, {.Name = "b", .Source = "official"}, {.Name = "c", .Source = "Official"},
                                 {.Name = "d", .Source = "official"}};
  auto sorted = SortSkillsOfficialFirst(given);
  std::vector<std::string> names;
  for (const auto& s : sorted) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d", "a", "c"}));
  EXPECT_EQ(given[0].Name, "a");
}

TEST(PerchParamsTest, TheProposedHiddenContextAndTheOlderEnvironment) {
  const std::string env = "<environment_context>e</environment_context>";
  PerchAgentParams p{.EnvironmentContext = env};
  auto one = p.EffectiveSystemInjectMessages();
  ASSERT_OK(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Type, "envContext");
  EXPECT_EQ((*one)[0].Context, env);

  // Proposed messages win and are taken as they are, unchecked.
  p.SystemInjectMessages = {{.Type = "whatever", .Context = "x"}};
  EXPECT_EQ(p.EffectiveSystemInjectMessages()->at(0).Type, "whatever");

  PerchAgentParams bad{.EnvironmentContext = "x"};
  EXPECT_EQ(bad.EffectiveSystemInjectMessages().error().Text(),
            "envContext context must use an environment_context envelope");
  EXPECT_TRUE(EffectiveSystemInjectMessages(nullptr)->empty());
  EXPECT_TRUE(PerchAgentParams{}.EffectiveSystemInjectMessages()->empty());
}

TEST(PerchParamsTest, WithoutMemoryThereIsNoWikiNorOldMemory) {
  PerchAgentParams p{.OldMemory = OldMemoryConfig{}, .WikiMode = true, .WikiSnapshot = WikiSnapshot{.HasMore = true}};
  p.ApplyMemoryGate();
  EXPECT_FALSE(p.UseWikiMemory());
  EXPECT_FALSE(p.OldMemory || p.WikiSnapshot);
  PerchAgentParams on{.MemoryEnabled = true, .WikiMode = true, .WikiSnapshot = WikiSnapshot{}};
  on.ApplyMemoryGate();
  EXPECT_TRUE(on.UseWikiMemory());
  EXPECT_TRUE(on.WikiSnapshot.has_value());
}

TEST(PerchParamsTest, ReasoningEffortByTierAndThinking) {
  struct Case {
    std::string requested, model, thinking, want;  // want "!" for InvalidArgument
  } cases[] = {
      {"high", "plan_pro", "enabled", "low"}, {"high", "pro", "enabled", "low"},     {"low", "plan_max", "enabled", "max"},
      {"high", "other", "enabled", "high"},   {"", "other", "enabled", "low"},       {"none", "other", "enabled", "none"},
      {"HIGH", "other", "enabled", "!"},      {"HIGH", "other", "disabled", ""},      {"high", "plan_pro", "Enabled", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveReasoningEffort(c.requested, c.model, c.thinking);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.requested;
      EXPECT_TRUE(adk::sandbox::errs::Is(got.error(), adk::sandbox::errs::Code::InvalidArgument));
      EXPECT_EQ(got.error().Text(), "[3] invalid reasoning_effort \"HIGH\"");
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.requested << " " << c.model << " " << c.thinking;
  }

  rer_over::ollmagent::modelkit::CustomModel custom;
  custom.ReasoningEffort = "extreme";
  auto off = ResolveCustomModelReasoning(&custom);
  ASSERT_OK(off);
  EXPECT_EQ(off->Thinking, "disabled");
  EXPECT_EQ(off->Effort, "");
  custom.Reasoning = true;
  auto bad = ResolveCustomModelReasoning(&custom);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(adk::sandbox::errs::Is(bad.error(), adk::sandbox::errs::Code::InvalidArgument));
  EXPECT_EQ(bad.error().Text(),
            "[3] invalid custom_model.reasoning_effort: invalid reasoning_effort \"extreme\": invalid reasoning_effort "
            "\"extreme\"");
  custom.ReasoningEffort = " High ";
  EXPECT_EQ(ResolveCustomModelReasoning(&custom)->Effort, "high");
  EXPECT_EQ(ResolveCustomModelReasoning(nullptr)->Thinking, "");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch
