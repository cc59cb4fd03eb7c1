#include <gtest/gtest.h>

#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/toolpack/memory/wiki_memory.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::memory {
namespace {

agents::ToolArguments argsOf(std::string_view json) { return agents::ToolArguments::Decode(json).value(); }

// refusalOf: the pair of texts a refused path or argument map gets ("" and "" when accepted).
std::pair<std::string, std::string> refusalOf(const std::optional<common::MemoryToolError>& e) {
  if (!e) return {"", ""};
  return {e->ModelMsg, e->UserMsg};
}
std::pair<std::string, std::string> refusalOf(const base::Result<wikiMemoryArgs>& r) {
  if (r) return {"", ""};
  const auto* e = base::As<common::MemoryToolError>(r.error());
  if (!e) return {"not a MemoryToolError: " + r.error().Text(), ""};
  return {e->ModelMsg, e->UserMsg};
}

std::string invalidPathText(std::string_view path) {
  return prompt::wikiMemoryTmpl("wiki_memory_invalid_path", prompt::Value::Map{{"path", path}});
}

const std::string kDefaults =
    "wiki/entities/ wiki/projects/ wiki/concepts/ wiki/lessons/ wiki/profile/ raw/ rollout/";

TEST(WikiMemoryPathTest, RulesDecideInOrder) {
  WikiMemoryTool plain;
  WikiMemoryTool compiler;
  compiler.ExtraAllowedPrefixes = {"log/"};
  struct tc {
    std::string path;
    const WikiMemoryTool* tool;
    std::string model;  // "" when allowed
    std::string user;
  };
  const std::string suffix = prompt::wikiMemoryTmpl("wiki_memory_invalid_path_suffix",
                                                    prompt::Value::Map{{"path", "wiki/entities/张三.md"}});
  const std::vector<tc> cases = {
      {"wiki/entities/张三", &plain, "", ""},
      {"wiki/entities/", &plain, invalidPathText("wiki/entities/"), "路径不合法"},
      {"wiki/entities/张三.md", &plain, suffix, "路径不合法"},
      {"notes/x", &plain, prompt::WikiMemoryInvalidPathPrefixResp("notes/x", {}), "路径不合法"},
      {"a/../b", &plain, invalidPathText("a/../b"), "路径不合法"},
      {"a/../b.md", &plain, invalidPathText("a/../b.md"), "路径不合法"},  // the first rule wins
      {"/wiki/x", &plain, invalidPathText("/wiki/x"), "路径不合法"},
      {".hidden", &plain, invalidPathText(".hidden"), "路径不合法"},
      {"core/任意", &plain, "", ""},
      {"log/x", &compiler, "", ""},
      {"log/rollout_mark", &plain, invalidPathText("log/rollout_mark"), "路径属于记忆编排控制面"},
      {"log/rollout_mark", &compiler, invalidPathText("log/rollout_mark"), "路径属于记忆编排控制面"},
      {"log/rollout_runs/a", &compiler, invalidPathText("log/rollout_runs/a"), "路径属于记忆编排控制面"},
      {"log/rollout_marks", &compiler, "", ""},
      {"raw/doc", &plain, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = refusalOf(c.tool->validatePathForAction("add", c.path));
    EXPECT_EQ(got.second, c.user);
    if (!c.model.empty() && c.path != "notes/x") { EXPECT_EQ(got.first, c.model); }
  }
}

TEST(WikiMemoryPathTest, PrefixRefusalListsTheDefaultsThenTheExtras) {
  WikiMemoryTool plain;
  WikiMemoryTool compiler;
  compiler.ExtraAllowedPrefixes = {"log/"};
  auto got = plain.validatePathForAction("read", "notes/x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ModelMsg,
            prompt::wikiMemoryTmpl("wiki_memory_invalid_path_prefix",
                                   prompt::Value::Map{{"path", "notes/x"}, {"allowedPrefixes", kDefaults}}));
  EXPECT_NE(got->ModelMsg.find(kDefaults), std::string::npos) << got->ModelMsg;
  auto log = plain.validatePathForAction("read", "log/x");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->UserMsg, "路径不合法");
  auto extra = compiler.validatePathForAction("read", "notes/x");
  ASSERT_TRUE(extra);
  EXPECT_NE(extra->ModelMsg.find(kDefaults + " log/"), std::string::npos) << extra->ModelMsg;
  // The defaults themselves never grow.
  EXPECT_EQ(DefaultAllowedPrefixes().size(), 7u);
}

TEST(WikiMemoryPathTest, RestrictedModeAllowsOnlyWhatItLists) {
  WikiMemoryTool t;
  t.ReadOnlyPathPrefixes = {"wiki/"};
  t.AllowedPathPrefixes = {"raw/tasks/"};
  struct tc {
    std::string action, path, user;
  };
  const std::vector<tc> cases = {
      {"read", "wiki/x", ""},
      {"patch", "wiki/x", "路径不在当前任务范围内"},
      {"read", "wiki/", "路径不在当前任务范围内"},
      {"add", "raw/tasks/a", ""},
      {"read", "core/核心记忆", "路径不在当前任务范围内"},
      {"read", "log/rollout_mark", "路径属于记忆编排控制面"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.path);
    EXPECT_EQ(refusalOf(t.validatePathForAction(c.action, c.path)).second, c.user);
  }
  t.AllowedPaths = {"core/核心记忆"};
  EXPECT_EQ(refusalOf(t.validatePathForAction("patch", "core/核心记忆")).second, "");
}

TEST(WikiMemoryArgsTest, ChecksAndAliases) {
  WikiMemoryTool lenient;
  WikiMemoryTool strict;
  strict.RejectConflictingAliases = true;
  const std::string explicitContent = "add 需要显式提供 new_content；patch 删除匹配文本时请传空字符串";
  const std::string conflict = "new_content 与兼容参数 content 冲突，请只提供一个参数";
  struct tc {
    std::string name;
    const WikiMemoryTool* tool;
    std::string args;
    std::string model;  // checked when not empty
    std::string user;   // "" when accepted
  };
  const std::vector<tc> cases = {
      {"add without content", &lenient, R"({"action":"add","brief":"b","path":"wiki/concepts/x"})",
       explicitContent, "参数格式错误"},
      {"patch without content", &lenient,
       R"({"action":"patch","brief":"b","path":"wiki/concepts/x","old_content":"o"})",
       "patch 需要显式提供 new_content；patch 删除匹配文本时请传空字符串", "参数格式错误"},
      {"differing aliases, lenient", &lenient,
       R"({"action":"add","brief":"b","path":"wiki/concepts/x","new_content":"n","content":"c"})", "", ""},
      {"differing aliases, strict", &strict,
       R"({"action":"add","brief":"b","path":"wiki/concepts/x","new_content":"n","content":"c"})", conflict,
       "参数格式错误"},
      {"equal aliases, strict", &strict,
       R"({"action":"add","brief":"b","path":"wiki/concepts/x","new_content":"n","content":"n"})", "", ""},
      {"brief as a number", &lenient, R"({"action":"read","brief":1,"path":"wiki/concepts/x"})",
       prompt::wikiMemoryTmpl("wiki_memory_parse_args_failed"), "参数格式错误"},
      {"empty action", &lenient, R"({"action":"","brief":"b"})",
       prompt::wikiMemoryTmpl("wiki_memory_missing_action"), "缺少操作类型"},
      {"unknown action passes", &lenient, R"({"action":"Search","brief":"b"})", "", ""},
      {"path checked with the action", &lenient, R"({"action":"read","brief":"b","path":"notes/x"})", "",
       "路径不合法"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.tool->ParseArgs(argsOf(c.args));
    auto [model, user] = refusalOf(got);
    EXPECT_EQ(user, c.user) << model;
    if (!c.model.empty()) { EXPECT_EQ(model, c.model); }
  }
  auto got = lenient.ParseArgs(
      argsOf(R"({"action":"add","brief":"b","path":"wiki/concepts/x","new_content":"n","content":"c"})"));
  ASSERT_OK(got);
  EXPECT_EQ(got->NewContent, "n");
  got = lenient.ParseArgs(argsOf(
      R"({"action":"patch","brief":"b","path":"raw/x","old_content":"o","old_text":"p","new_content":""})"));
  ASSERT_OK(got);
  EXPECT_EQ(got->OldText, "o");
  EXPECT_EQ(got->NewContent, "");
}

TEST(WikiMemoryArgsTest, CoreOnlyModeKeepsToTheCorePage) {
  WikiMemoryTool t;
  t.CoreOnly = true;
  struct tc {
    std::string args, model, user;
  };
  const std::vector<tc> cases = {
      {R"({"action":"search","brief":"b","query":"q"})", "核心记忆仅支持 add/read/patch/remove。",
       "不支持的操作"},
      {R"({"action":"read","brief":"b"})", "核心记忆路径必须为 core/核心记忆。", "路径不在当前任务范围内"},
      {R"({"action":"read","brief":"b","path":"wiki/concepts/x"})", "核心记忆路径必须为 core/核心记忆。",
       "路径不在当前任务范围内"},
      {R"({"action":"read","brief":"b","path":"core/核心记忆"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto [model, user] = refusalOf(t.ParseArgs(argsOf(c.args)));
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(user, c.user);
  }
}

TEST(WikiMemorySignatureTest, FormsShowTheEffectiveCoreLimit) {
  WikiMemoryTool t;
  common::SharedState state;
  t.CoreMemoryCharLimit = 100;  // ignored: the state's limit wins
  t.State = &state;
  auto full = t.Signature();
  EXPECT_EQ(full.Name, "memory");
  EXPECT_EQ(full.Description, prompt::WikiMemoryToolDesc(6000));
  EXPECT_EQ(full.Parameters.Properties->Keys(),
            (std::vector<std::string>{"action", "brief", "path", "new_content", "old_content", "query"}));
  EXPECT_EQ(full.Parameters.Required.value(), (std::vector<std::string>{"action", "brief"}));

  t.CoreOnly = true;
  state.CoreMemoryCharLimit = 1500;
  auto core = t.Signature();
  EXPECT_EQ(core.Description, "读取和维护核心记忆：仅保存每轮都适用的简短稳定规则，正文上限 1500 字符。");
  EXPECT_EQ(core.Parameters.Properties->Keys(),
            (std::vector<std::string>{"action", "brief", "path", "new_content", "old_content"}));
  EXPECT_EQ(core.Parameters.Required.value(), (std::vector<std::string>{"action", "brief", "path"}));
  auto [content, found] = core.Parameters.Properties->Get("new_content");
  ASSERT_TRUE(found);
  EXPECT_TRUE(content.Description.ends_with("正文（不含 frontmatter）上限 1500 字符。"))
      << content.Description;
}

}  // namespace
}  // namespace adk::extagent::toolpack::memory
