#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::prompt {
namespace {

using Map = kitprompt::Value::Map;

Map baseData() {
  return Map{{"Now", "2026年03月02日 星期一"},
             {"OsType", "linux"},
             {"PathSep", "/"},
             {"KnowledgeCutoff", "2025年4月1日"},
             {"WorkspaceDir", "/w"},
             {"ClientType", "local"},
             {"CoreMemoryCharLimit", int64_t(6000)},
             {"MemoryEnabled", true},
             {"Skills", kitprompt::Value::List{Map{{"Name", "pdf"}, {"Description", "d"}, {"Location", "/s/pdf"}}}},
             {"Connectors", kitprompt::Value::List{Map{{"ID", "c1"}, {"Name", "日历"}, {"Type", "official"}}}}};
}

TEST(PromptSetTest, TheTenVariantsParseAndRender) {
  ASSERT_OK(ParseLocalAgentsTemplates());
  ASSERT_EQ(LocalAgentsVariants().size(), 10u);
  struct Case {
    std::string name;
    Map extra;
    bool wiki;
    std::vector<std::string> want;
  } cases[] = {
      {"main", {}, false, {"你是 Quillo", "2026年03月02日 星期一", "## 工作循环", "<available_skills>", "<connector id=\"c1\""}},
      {"expert", {{"ExpertMode", true}, {"ExpertInstruction", "  审计  "}}, false, {"<expert_instructions>\n审计\n"}},
      {"persona", {{"PersonaName", "小白"}, {"PersonaInstruction", " 说话简短 "}, {"OsType", "Windows 11"}}, false,
       {"你是「小白」", "## 角色设定\n说话简短", "Git Bash", "## 保密"}},
      {"project", {{"ProjectMode", true}}, false, {"## 交付格式"}},
      {"project expert", {{"ProjectMode", true}, {"ExpertMode", true}, {"ExpertInstruction", "x"}}, false,
       {"## 交付格式", "<expert_instructions>"}},
      {"wiki main", {}, true, {"长期记忆以 wiki 页面的形式保存"}},
      {"wiki persona", {{"GroupChat", true}}, true, {"群聊中的 Quillo 助手", "## 群聊场景"}},
  };
  for (const auto& c : cases) {
    Map data = baseData();
    for (const auto& [k, v] : c.extra) data[k] = v;
    EXPECT_EQ(ResolveLocalAgentsVariant(data, c.wiki).Name, c.name);
    const std::string text = RenderLocalAgentsPromptWith(data, c.wiki);
    ASSERT_FALSE(text.empty()) << c.name;
    for (const auto& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << c.name << ": " << w << "\n" << text;
    EXPECT_EQ(text.find("{{"), std::string::npos) << c.name;
  }
  // The ordinary render is the non-wiki row.
  EXPECT_EQ(RenderLocalAgentsPrompt(baseData()), RenderLocalAgentsPromptWith(baseData(), false));
}

// A render of data seen before gives the kept text; any change of the data, deep in a list too,
// is rendered again.
TEST(PromptSetTest, ARenderKeptForItsDataSeesEveryChange) {
  auto render = [](const Map& data) { return RenderLocalAgentsPromptWith(data, false); };
  const Map base = baseData();
  const std::string first = render(base);
  ASSERT_NE(first.find("2026年03月02日"), std::string::npos);
  struct Case {
    std::string name;
    std::string key;
    kitprompt::Value value;
    std::string want;
  } cases[] = {
      {"the date", "Now", "2026年03月03日 星期二", "2026年03月03日 星期二"},
      {"a skill's description", "Skills",
       kitprompt::Value::List{Map{{"Name", "pdf"}, {"Description", "reads PDF files"}, {"Location", "/s/pdf"}}},
       "reads PDF files"},
      {"a connector's name", "Connectors", kitprompt::Value::List{Map{{"ID", "c1"}, {"Name", "邮箱"}, {"Type", "official"}}},
       "邮箱"},
  };
  for (const auto& c : cases) {
    Map changed = base;
    changed[c.key] = c.value;
    const std::string text = render(changed);
    EXPECT_NE(text, first) << c.name;
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name;
    EXPECT_EQ(render(changed), text) << c.name;
    EXPECT_EQ(render(base), first) << c.name;
  }
  Map persona = base;
  persona["PersonaInstruction"] = "说话简短";
  EXPECT_EQ(render(persona), ResolveLocalAgentsTemplate(persona, false).Render(kitprompt::Value(persona)))
      << "another variant for other data";
}

TEST(PromptSetTest, TheChoiceReadsOnlyValuesOfTheRightKind) {
  struct Case {
    std::string name;
    Map data;
    bool wiki;
    std::string want;
  } cases[] = {
      {"nothing", {}, false, "main"},
      {"project beats persona", {{"ProjectMode", true}, {"PersonaInstruction", "p"}}, false, "project"},
      {"a blank expert instruction is no expert", {{"ExpertMode", true}, {"ExpertInstruction", " \n"}}, false, "main"},
      {"an expert without its flag", {{"ExpertInstruction", "x"}}, false, "main"},
      {"expert", {{"ExpertMode", true}, {"ExpertInstruction", "x"}}, false, "expert"},
      {"expert beats persona", {{"ExpertMode", true}, {"ExpertInstruction", "x"}, {"PersonaInstruction", "p"}}, false,
       "expert"},
      {"group chat as the text true", {{"GroupChat", "true"}}, false, "main"},
      {"project mode as the text true", {{"ProjectMode", "true"}, {"PersonaInstruction", "p"}}, false, "persona"},
      {"group chat", {{"GroupChat", true}}, false, "persona"},
      {"a blank persona", {{"PersonaInstruction", "  "}}, false, "main"},
      {"wiki project expert", {{"ProjectMode", true}, {"ExpertMode", true}, {"ExpertInstruction", "x"}}, true,
       "wiki project expert"},
      {"wiki persona", {{"PersonaInstruction", "p"}}, true, "wiki persona"},
      {"wiki main", {}, true, "wiki main"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveLocalAgentsVariant(c.data, c.wiki).Name, c.want) << c.name;
}

TEST(PromptSetTest, SkillsKeepTheExpertsAnd64Others) {
  std::vector<common::Skill> given;
  for (int i = 0; i < 70; ++i)
    given.push_back({.Name = "s" + std::to_string(i), .Source = i >= 66 ? "official" : "market"});
  given.insert(given.begin() + 10, {.Name = "e1", .IsExpert = true});
  given.push_back({.Name = "e2", .IsExpert = true});
  given.push_back({.Name = "e3", .Description = std::string(1000, 'x') + "", .IsExpert = true});
  given[0].Description = std::string(999, 'a') + "字";  // 1000 code points
  given[1].Description = std::string(1000, 'b') + "字";  // 1001
  const auto before = given;
  auto got = TruncateSkills(given);
  EXPECT_TRUE(got.Truncated);
  EXPECT_EQ(got.Total, 73);
  ASSERT_EQ(got.Kept.size(), 67u);
  EXPECT_EQ(got.Kept[0].Name, "e1");
  EXPECT_EQ(got.Kept[2].Name, "e3");
  EXPECT_EQ(got.Kept[3].Name, "s66") << "officials first among the others";
  EXPECT_EQ(got.Kept[7].Name, "s0");
  EXPECT_EQ(got.Kept[7].Description, given[0].Description);
  EXPECT_EQ(got.Kept[8].Description, std::string(1000, 'b') + "...");
  EXPECT_EQ(got.Kept.back().Name, "s59");
  EXPECT_EQ(given.size(), before.size());
  EXPECT_EQ(given[1].Description, before[1].Description);

  auto few = TruncateSkills({{.Name = "a"}});
  EXPECT_FALSE(few.Truncated);
  EXPECT_EQ(few.Total, 1);
}

TEST(PromptSetTest, ConnectorsKeep64OfficialsFirstAndReorderTheList) {
  std::vector<common::ConnectorInfo> list;
  for (int i = 0; i < 65; ++i)
    list.push_back({.ID = std::to_string(i), .Type = i % 30 == 29 ? "official" : "user", .Description = "d"});
  auto got = TruncateConnectors(list);
  EXPECT_TRUE(got.Truncated);
  EXPECT_EQ(got.Total, 65);
  ASSERT_EQ(got.Kept.size(), 64u);
  EXPECT_EQ(got.Kept[0].ID, "29");
  EXPECT_EQ(got.Kept[1].ID, "59");
  EXPECT_EQ(got.Kept[2].ID, "0");
  EXPECT_EQ(list[0].ID, "29") << "the caller's list is sorted too";
  EXPECT_EQ(list.back().ID, "64");
  std::vector<common::ConnectorInfo> one{{.ID = "x"}};
  EXPECT_FALSE(TruncateConnectors(one).Truncated);
}

TEST(PromptSetTest, ATurnOfTextAloneIsItsText) {
  extagent::common::UserInput in;
  in.Text = "帮我写周报";
  EXPECT_EQ(FormatUserInputFrom({}, true, false, false, {}, in), "帮我写周报");
  in.Refs.push_back("notes.md");
  EXPECT_NE(FormatUserInputFrom({}, false, false, false, {}, in).find("notes.md"), std::string::npos);
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::prompt
