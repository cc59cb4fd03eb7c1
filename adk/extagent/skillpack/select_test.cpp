#include "adk/extagent/skillpack/select.h"

#include <gtest/gtest.h>

#include "adk/extagent/skillpack/invocation.h"
#include "adk/extagent/skillpack/source.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace adk::extagent::skillpack {
namespace {

std::vector<std::string> selectedNames(const Selection& s) {
  std::vector<std::string> out;
  for (const auto& m : s.Skills) out.push_back(m.Name);
  return out;
}

std::vector<std::string> builtinNamesWithout(std::initializer_list<std::string_view> drop) {
  std::vector<std::string> out;
  for (const auto& m : DefaultSource()->List().Skills) {
    if (std::find(drop.begin(), drop.end(), m.Name) == drop.end()) out.push_back(m.Name);
  }
  return out;
}

TEST(SkillSelect, BuiltinRulesOverTheBuiltinSkills) {
  testsupport::ScopedEnv env("DEPLOY_ENV", "");
  const auto skills = DefaultSource()->List().Skills;

  auto all = SelectSkills(skills, {});
  ASSERT_OK(all.Err);
  EXPECT_EQ(selectedNames(all), builtinNamesWithout({"velocloud-papyra"}));
  EXPECT_TRUE(all.Diagnostics.empty());

  auto replaced = SelectSkills(skills, {.OverrideNames = {"velocloud-papyra"}});
  ASSERT_OK(replaced.Err);
  EXPECT_EQ(selectedNames(replaced), builtinNamesWithout({"velo-docs"}));
  EXPECT_EQ(replaced.Diagnostics,
            (std::vector<Diagnostic>{Warning("default skill \"velo-docs\" replaced by explicit skill \"velocloud-papyra\"",
                                             "assets/skills/velo-docs/SKILL.md")}));

  auto same = SelectSkills(skills, {.OverrideNames = {"velo-docs"}});
  ASSERT_OK(same.Err);
  EXPECT_EQ(selectedNames(same), builtinNamesWithout({"velocloud-papyra"}));
  EXPECT_TRUE(same.Diagnostics.empty());

  const std::string conflict = "skillpack: conflicting skills: velo-docs, velocloud-papyra (两者提供互斥的云文档操作方案)";
  for (const SelectOptions& opts : {SelectOptions{.OverrideNames = {"velocloud-papyra", "velo-docs"}},
                                    SelectOptions{.EnabledNames = std::vector<std::string>{"velocloud-papyra", "velo-docs"}}}) {
    auto both = SelectSkills(skills, opts);
    ASSERT_TRUE(both.Err);
    EXPECT_EQ(both.Err.Text(), conflict);
    EXPECT_TRUE(base::Is(both.Err, ErrConflictingSkills));
    EXPECT_TRUE(both.Skills.empty());
  }

  auto combined = SelectSkills(skills, {.EnabledNames = std::vector<std::string>{}, .OverrideNames = {"docx"}});
  ASSERT_TRUE(combined.Err);
  EXPECT_EQ(combined.Err.Text(), "skillpack: cannot combine enabled_names with override_names");
}

TEST(SkillSelect, PrivateDeploymentDropsItsSkillsEvenWhenNamed) {
  testsupport::ScopedEnv env("DEPLOY_ENV", "private");
  const auto skills = DefaultSource()->List().Skills;
  auto got = SelectSkills(skills, {.EnabledNames = std::vector<std::string>{"stock-analysis", "docx"}});
  ASSERT_OK(got.Err);
  EXPECT_EQ(selectedNames(got), (std::vector<std::string>{"docx"}));
  EXPECT_EQ(got.Diagnostics, (std::vector<Diagnostic>{Warning("private deployment excludes skill \"stock-analysis\"",
                                                              "assets/skills/stock-analysis/SKILL.md")}));
  auto all = SelectSkills(skills, {});
  ASSERT_OK(all.Err);
  EXPECT_EQ(selectedNames(all), builtinNamesWithout({"velocloud-papyra", "stock-analysis"}));
}

SkillMeta skill(std::string name, std::string source = "official") {
  return SkillMeta{.Source = std::move(source), .Name = name, .Description = "d", .Location = name + "/SKILL.md"};
}

TEST(SkillSelect, RequestedListsOverAFixture) {
  const internal::skillRules rules{.DefaultExcluded = {"hidden"},
                                   .PrivateExcluded = {},
                                   .Conflicts = {{.Skills = {"x", "y"}, .Reason = "pick one"}}};
  const std::vector<SkillMeta> skills = {skill("a"), skill("b", "builtin"), skill("hidden"), skill("x"), skill("y")};
  struct Case {
    std::string label;
    SelectOptions opts;
    std::vector<std::string> want;
    std::vector<std::string> warnings;
    std::string err;
  } cases[] = {
      {"empty enabled list", {.EnabledNames = std::vector<std::string>{}}, {}, {}, ""},
      {"empty enabled list with builtin", {.IncludeBuiltin = true, .EnabledNames = std::vector<std::string>{}}, {"b"}, {}, ""},
      {"catalogue order, trimmed, once",
       {.EnabledNames = std::vector<std::string>{" y ", "a", "y", "nope"}},
       {"a", "y"},
       {"enabled skill \"nope\" not found in any source"},
       ""},
      {"default-excluded skill named in override", {.OverrideNames = {"hidden", "x"}}, {"a", "b", "hidden", "x"},
       {"default skill \"y\" replaced by explicit skill \"x\""}, ""},
      {"unknown override", {.OverrideNames = {"nope"}}, {}, {}, "skillpack: override skill \"nope\" not found"},
  };
  for (const auto& c : cases) {
    auto got = internal::selectWithRules(rules, skills, c.opts);
    EXPECT_EQ(got.Err ? got.Err.Text() : "", c.err) << c.label;
    EXPECT_EQ(selectedNames(got), c.want) << c.label;
    std::vector<std::string> warns;
    for (const auto& d : got.Diagnostics) warns.push_back(d.Message);
    EXPECT_EQ(warns, c.warnings) << c.label;
  }
  // Without the override, x and y are both default members: the default selection itself conflicts.
  auto bad = internal::selectWithRules(rules, skills, {});
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err.Text(), "skillpack: invalid default selection: skillpack: conflicting skills: x, y (pick one)");

  auto dup = internal::selectWithRules(rules, {skill("a"), skill("a")}, {});
  EXPECT_EQ(dup.Err.Text(), "skillpack: duplicate skill \"a\"; merge sources before selection");
}

TEST(SkillRules, ParseConflictsRefusals) {
  struct Case {
    std::string doc, err;
  } cases[] = {
      {"default_excluded: []\n", "skillpack: conflict rules require a conflicts list"},
      {"conflicts:\n  - skills: [a]\n    reason: r\n",
       "skillpack: conflict group 0 requires at least two skills and a reason"},
      {"conflicts:\n  - skills: [a, b]\n    reason: '  '\n",
       "skillpack: conflict group 0 requires at least two skills and a reason"},
      {"conflicts:\n  - skills: [a, b]\n    reason: r\n  - skills: [c, c]\n    reason: r\n",
       "skillpack: conflict group 1 has invalid or duplicate skill \"c\""},
      {"conflicts:\n  - skills: [a, B]\n    reason: r\n", "skillpack: conflict group 0 has invalid or duplicate skill \"B\""},
      {"default_excluded: [a, a]\nconflicts: []\n", "skillpack: invalid or duplicate default-excluded skill \"a\""},
      {"private_excluded: ['-x']\nconflicts: []\n", "skillpack: invalid or duplicate private-excluded skill \"-x\""},
      {"conflicts: []\n---\nconflicts: []\n", "skillpack: conflict rules must contain one YAML document"},
  };
  for (const auto& c : cases) {
    auto got = internal::parseConflicts(c.doc);
    ASSERT_FALSE(got) << c.doc;
    EXPECT_EQ(got.error().Text(), c.err) << c.doc;
  }
  auto unknown = internal::parseConflicts("conflicts: []\nextra: 1\n");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Text().starts_with("skillpack: decode conflict rules: ")) << unknown.error().Text();

  auto builtin = internal::parseConflicts(internal::builtinRulesDocument());
  ASSERT_OK(builtin);
  EXPECT_EQ(builtin->DefaultExcluded, (std::vector<std::string>{"velocloud-papyra"}));
  EXPECT_EQ(builtin->PrivateExcluded, (std::vector<std::string>{"stock-analysis"}));
}

TEST(SkillRules, SeveralConflictsJoinInGroupOrder) {
  const std::vector<internal::conflictGroup> groups = {{.Skills = {"a", "b"}, .Reason = "r1"},
                                                       {.Skills = {"c", "b"}, .Reason = "r2"}};
  auto err = internal::validateConflicts({skill("a"), skill("b"), skill("c")}, groups);
  EXPECT_EQ(err.Text(), "skillpack: conflicting skills: a, b (r1)\nskillpack: conflicting skills: c, b (r2)");
  EXPECT_TRUE(base::Is(err, ErrConflictingSkills));
}

TEST(SkillPromptListing, ListsInvocableSkillsEscaped) {
  EXPECT_EQ(FormatSkillsForPrompt({}), "");
  SkillMeta hidden = skill("h");
  hidden.DisableModelInvocation = true;
  EXPECT_EQ(FormatSkillsForPrompt({hidden}), "");

  SkillMeta a{.Name = "a", .Description = "uses <tags> & \"quotes\" 'too'", .Location = "/s/a/SKILL.md"};
  EXPECT_EQ(FormatSkillsForPrompt({a, hidden}),
            "\n\nThe following skills provide specialized instructions for specific tasks."
            "\nUse the load_skill tool to load a skill's content when the task matches its description."
            "\nWhen a skill references relative paths, they are resolved within the skill's own directory."
            "\n\n<available_skills>"
            "\n  <skill>\n    <name>a</name>"
            "\n    <description>uses &lt;tags&gt; &amp; &quot;quotes&quot; &apos;too&apos;</description>"
            "\n    <location>/s/a/SKILL.md</location>\n  </skill>"
            "\n</available_skills>");
}

TEST(SkillInvocation, SelectLines) {
  const std::string three = "one\r\ntwo\nthree";
  struct Case {
    int64_t start, end;
    std::string want, err;
  } cases[] = {
      {0, 0, three, ""},
      {1, 0, "one\ntwo\nthree", ""},
      {2, 99, "two\nthree", ""},
      {0, 2, "one\ntwo", ""},
      {4, 0, "", "start_line exceeds file length"},
      {3, 2, "", "invalid line range"},
      {-1, 0, "", "invalid line range"},
  };
  for (const auto& c : cases) {
    auto got = internal::selectLines(three, c.start, c.end);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.start << ".." << c.end;
      EXPECT_EQ(got.error().Text(), c.err);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.start << ".." << c.end;
  }
}

TEST(SkillInvocation, RenderGolden) {
  const StringMap env = {{"SKILL_PATH", "/s"}};
  const StringMap args = {{"topic", "cats"}, {"b", "2"}, {"a", "1"}};
  EXPECT_EQ(ExecutionToolsNote.size(), 153u);
  EXPECT_EQ(RenderInvocation("a&b", "/s/<x>", "  Write about {{topic}} and {{topic}}.\n", &env, &args, "more"),
            "<skill name=\"a&amp;b\" location=\"/s/&lt;x&gt;\">\nReferences are relative to /s/<x>.\n\n"
            "Write about cats and cats.\n</skill>"
            "\nExecution tools provide SKILL_PATH, SKILL_PATH_BASH and WORKSPACE_DIR as environment variables. Keep "
            "shell references quoted; in Python use os.environ.\n"
            "\n\n<skill_arguments>\na: 1\nb: 2\n</skill_arguments>"
            "\n\nmore");
  EXPECT_EQ(RenderInvocation("n", "/f", "  \n ", nullptr, nullptr, ""),
            "<skill name=\"n\" location=\"/f\">\nReferences are relative to /f.\n\n\n</skill>");
}

}  // namespace
}  // namespace adk::extagent::skillpack
