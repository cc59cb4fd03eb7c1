#include "adk/extagent/toolpack/memory/wiki_memory.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/memory_texts.h"
#include "adk/extagent/toolpack/memory/memory_testing.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::memory {
namespace {

using Map = prompt::Value::Map;

std::string repeated(std::string_view unit, int64_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (int64_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::string quoted(std::string_view s) { return base::json::Quote(s); }

class WikiMemoryToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.CurrentParentID = "parent-1";
    tool.CtxMgr = store;
    tool.State = &state;
    tool.StoreID = [this] { return "id-" + std::to_string(++ids); };
  }
  // call runs the tool; the answer text, and the component events it sent.
  std::string call(std::string_view args) {
    auto out = tool.Call(ch, agents::ToolArguments::Decode(args).value());
    EXPECT_FALSE(out.Err);
    return out.Content ? out.Content->Text() : "";
  }
  // endOf: the full content of the single component the last call ended.
  std::string endOf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines)
      if (l.starts_with("E c_wiki_memory "))
        out = l.substr(l.find(' ', l.find(' ', l.find(' ', 2) + 1) + 1) + 1);
    return out;
  }
  std::string add(std::string_view path, std::string_view content) {
    return call(R"({"action":"add","brief":"b","path":)" + quoted(path) + R"(,"new_content":)" +
                quoted(content) + "}");
  }
  std::string patch(std::string_view path, std::string_view oldText, std::string_view newText) {
    return call(R"({"action":"patch","brief":"b","path":)" + quoted(path) + R"(,"old_content":)" +
                quoted(oldText) + R"(,"new_content":)" + quoted(newText) + "}");
  }

  std::shared_ptr<testing::PageStore> store = std::make_shared<testing::PageStore>();
  common::SharedState state;
  WikiMemoryTool tool;
  testing::EventChannel ch;
  int ids = 0;
};

TEST_F(WikiMemoryToolTest, AddThenReadShowsOneComponentEachAndTheReadEnvelope) {
  tool.Bump = true;
  const std::string page = "---\ntitle: X\nsummary: s\n---\nbody\n";
  EXPECT_EQ(add("wiki/concepts/x", page),
            prompt::wikiMemoryTmpl("wiki_memory_add_success", Map{{"path", "wiki/concepts/x"}}));
  EXPECT_EQ(
      ch.Take(),
      (std::vector<std::string>{
          R"(S c_wiki_memory id-1 parent-1 {"action":"add","brief":"b","path":"wiki/concepts/x"})",
          R"(E c_wiki_memory id-1 parent-1 {"content":"---\ntitle: X\nsummary: s\n---\nbody\n","hits":null})"}));
  store->Updated = 1700000000;
  EXPECT_EQ(
      call(R"({"action":"read","brief":"b","path":"wiki/concepts/x"})"),
      "<read_only>\npath: wiki/concepts/x\nupdated: 2023-11-14T22:13:20Z\n</read_only>\n<page_content>\n" +
          page + "</page_content>");
  EXPECT_EQ(store->Calls, (std::vector<std::string>{"Add wiki/concepts/x", "Read wiki/concepts/x bump=1"}));

  store->Updated = 0;
  store->CachedRead = true;
  EXPECT_EQ(
      call(R"({"action":"read","brief":"b","path":"wiki/concepts/x"})"),
      "<read_only>\npath: wiki/concepts/x\ncached: true\nfreshness: cloud unavailable; cached content may be "
      "outdated\n</read_only>\n<page_content>\n" +
          page + "</page_content>");
  EXPECT_EQ(internal::formatReadResult("p", {.Content = "c"}),
            "<read_only>\npath: p\n</read_only>\n<page_content>\nc</page_content>");
}

TEST_F(WikiMemoryToolTest, ReadOfAPageWithSourcesAddsTheReminderOutsideCoreOnlyMode) {
  store->Pages["wiki/concepts/x"] = "---\ntitle: X\nsummary: s\nsources:\n  - raw/a#1\n---\nbody\n";
  const std::string reminder = prompt::wikiMemoryTmpl("wiki_memory_read_has_sources");
  EXPECT_TRUE(call(R"({"action":"read","brief":"b","path":"wiki/concepts/x"})").ends_with(reminder));
  WikiMemoryTool core;
  core.CoreOnly = true;
  core.CtxMgr = store;
  core.State = &state;
  store->Pages["core/核心记忆"] = store->Pages["wiki/concepts/x"];
  auto out = core.Call(
      ch, agents::ToolArguments::Decode(R"({"action":"read","brief":"b","path":"core/核心记忆"})").value());
  EXPECT_TRUE(out.Content->Text().ends_with("</page_content>")) << out.Content->Text();
}

TEST_F(WikiMemoryToolTest, AddUnderCoreAppendsToTheCorePage) {
  const std::string redirect =
      prompt::wikiMemoryTmpl("wiki_memory_core_redirect", Map{{"path", "core/偏好"}});
  EXPECT_EQ(add("core/偏好", "---\ntitle: 核心记忆\nsummary: s\n---\n喜欢茶"), redirect);
  EXPECT_EQ(store->Pages["core/核心记忆"], "---\ntitle: 核心记忆\nsummary: s\n---\n喜欢茶");
  EXPECT_EQ(add("core/偏好", "不喝咖啡"), redirect);
  EXPECT_EQ(store->Pages["core/核心记忆"], "---\ntitle: 核心记忆\nsummary: s\n---\n喜欢茶\n不喝咖啡");
  EXPECT_EQ(store->Calls,
            (std::vector<std::string>{"Read core/核心记忆 bump=0", "Add core/核心记忆",
                                      "Read core/核心记忆 bump=0", "Patch core/核心记忆 bump=0"}));
  EXPECT_EQ(endOf(ch.Take()), R"({"content":"不喝咖啡","hits":null})");
  // The core page itself is added, not appended to.
  add("core/核心记忆", "---\ntitle: t\nsummary: s\n---\nx");
  EXPECT_EQ(endOf(ch.Take()), R"({"err":"页面已存在","hits":null})");
}

TEST_F(WikiMemoryToolTest, CoreBodyLimitCountsCharactersWithoutFrontMatter) {
  const std::string front = "---\ntitle: 核心记忆\nsummary: 每轮适用的稳定偏好与规则\n---\n";
  struct tc {
    std::string name;
    int64_t stateLimit;
    int64_t toolLimit;
    int64_t body;
    std::string err;
  };
  const std::vector<tc> cases = {
      {"at the limit", 50, 0, 50, ""},
      {"one more", 50, 0, 51, "核心记忆正文过大"},
      {"state limit 0 means 6000, whatever the tool says", 0, 10, 6000, ""},
      {"6001 over the default", 0, 10, 6001, "核心记忆正文过大"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->Pages.clear();
    state.CoreMemoryCharLimit = c.stateLimit;
    tool.CoreMemoryCharLimit = c.toolLimit;
    const std::string answer = add("core/核心记忆", front + repeated("记", c.body));
    const std::string end = endOf(ch.Take());
    if (c.err.empty()) {
      EXPECT_TRUE(store->Pages.contains("core/核心记忆")) << answer;
    } else {
      EXPECT_EQ(end, R"({"err":")" + c.err + R"(","hits":null})");
      EXPECT_EQ(answer,
                prompt::wikiMemoryTmpl("wiki_memory_core_body_too_large",
                                       Map{{"path", "core/核心记忆"},
                                           {"count", c.body},
                                           {"limit", common::ResolveCoreMemoryCharLimit(c.stateLimit)}}));
      EXPECT_TRUE(store->Pages.empty());
    }
  }
}

TEST_F(WikiMemoryToolTest, PageLimitsCountCharactersAndSkipExemptPaths) {
  const std::string warning = prompt::wikiMemoryTmpl(
      "wiki_memory_content_size_warning",
      Map{{"path", "wiki/concepts/big"}, {"count", 10000}, {"softLimit", 8000}, {"limit", 10000}});
  std::string answer = add("wiki/concepts/big", repeated("字", 10000));
  EXPECT_TRUE(answer.ends_with(warning)) << answer;
  EXPECT_TRUE(store->Pages.contains("wiki/concepts/big"));

  answer = add("wiki/concepts/bigger", repeated("字", 10001));
  EXPECT_EQ(answer, prompt::WikiMemoryContentTooLargeResp("wiki/concepts/bigger", 10001, 8000, 10000));
  EXPECT_NE(prompt::wikiMemoryTmpl(
                "wiki_memory_content_too_large",
                Map{{"path", "p"}, {"count", 10001}, {"softLimit", 8000}, {"limit", 10000}, {"excess", 1}}),
            "");
  EXPECT_FALSE(store->Pages.contains("wiki/concepts/bigger"));
  ch.Take();

  EXPECT_EQ(add("raw/source", repeated("a", 50000)),
            prompt::wikiMemoryTmpl("wiki_memory_add_success", Map{{"path", "raw/source"}}));
  // An invalid byte counts as one character.
  EXPECT_EQ(internal::charCount("a\xff字"), 3);
}

TEST_F(WikiMemoryToolTest, PatchSizeChecksLetAnOversizedPageShrink) {
  const std::string path = "wiki/concepts/long";
  auto seed = [&] { store->Pages[path] = repeated("a", 11000) + repeated("b", 1000); };
  seed();
  std::string answer = patch(path, repeated("b", 1000), "");
  EXPECT_EQ(store->Pages[path].size(), 11000u);
  EXPECT_TRUE(answer.ends_with(prompt::wikiMemoryTmpl("wiki_memory_content_still_over_limit",
                                                      Map{{"count", 11000}, {"limit", 10000}})))
      << answer;
  EXPECT_EQ(endOf(ch.Take()), R"({"old_text":")" + repeated("b", 1000) + R"(","hits":null})");
  for (const auto& [name, replacement] : std::vector<std::pair<std::string, std::string>>{
           {"same size", repeated("c", 1000)}, {"one more", repeated("c", 1001)}}) {
    SCOPED_TRACE(name);
    seed();
    store->Calls.clear();
    answer = patch(path, repeated("b", 1000), replacement);
    EXPECT_EQ(answer,
              prompt::WikiMemoryContentTooLargeResp(path, 11000 + int64_t(replacement.size()), 8000, 10000));
    EXPECT_EQ(store->Calls, std::vector<std::string>{"Read " + path + " bump=0"});
    EXPECT_EQ(endOf(ch.Take()), R"({"err":"页面内容过大","hits":null})");
  }
}

TEST_F(WikiMemoryToolTest, StoreFailuresBecomeTextsForBoth) {
  store->Pages["wiki/concepts/x"] = "one two two";
  struct tc {
    std::string name;
    std::string failOp;
    base::Error err;
    std::string args;
    std::string model;
    std::string user;
  };
  const base::Error boom = base::New("boom");
  const std::vector<tc> cases = {
      {"add conflict",
       "",
       {},
       R"({"action":"add","brief":"b","path":"wiki/concepts/x","new_content":"c"})",
       prompt::wikiMemoryTmpl("wiki_memory_add_conflict", Map{{"path", "wiki/concepts/x"}}),
       "页面已存在"},
      {"add front matter", "Add", base::Errorf("store: %w", common::ErrWikiFrontMatterInvalid),
       R"({"action":"add","brief":"b","path":"wiki/concepts/y","new_content":"c"})",
       prompt::wikiMemoryTmpl("wiki_memory_frontmatter_invalid"), "页面格式错误"},
      {"add other", "Add", boom, R"({"action":"add","brief":"b","path":"wiki/concepts/y","new_content":"c"})",
       prompt::WikiMemoryAddFailedResp("boom"), "新增记忆失败"},
      {"read missing",
       "",
       {},
       R"({"action":"read","brief":"b","path":"wiki/concepts/none"})",
       prompt::wikiMemoryTmpl("wiki_memory_read_not_found", Map{{"path", "wiki/concepts/none"}}),
       "读取记忆失败"},
      {"patch old text missing",
       "",
       {},
       R"({"action":"patch","brief":"b","path":"wiki/concepts/x","old_content":"zz","new_content":""})",
       prompt::wikiMemoryTmpl("wiki_memory_patch_old_content_not_found"),
       "修改记忆失败"},
      {"patch ambiguous",
       "",
       {},
       R"({"action":"patch","brief":"b","path":"wiki/concepts/x","old_content":"two","new_content":""})",
       prompt::wikiMemoryTmpl("wiki_memory_patch_ambiguous"),
       "修改记忆失败"},
      {"patch missing old text",
       "",
       {},
       R"({"action":"patch","brief":"b","path":"wiki/concepts/x","new_content":""})",
       prompt::wikiMemoryTmpl("wiki_memory_patch_missing_old_content"),
       "修改记忆失败"},
      {"remove missing",
       "",
       {},
       R"({"action":"remove","brief":"b","path":"wiki/concepts/none"})",
       prompt::wikiMemoryTmpl("wiki_memory_remove_not_found", Map{{"path", "wiki/concepts/none"}}),
       "删除记忆失败"},
      {"add without content",
       "",
       {},
       R"({"action":"add","brief":"b","path":"wiki/concepts/x"})",
       "add 需要显式提供 new_content；patch 删除匹配文本时请传空字符串",
       "参数格式错误"},
      {"capitalised action",
       "",
       {},
       R"({"action":"Search","brief":"b","query":"q"})",
       prompt::wikiMemoryTmpl("wiki_memory_invalid_action", Map{{"action", "Search"}}),
       "不支持的操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->Fail.clear();
    if (!c.failOp.empty()) store->Fail[c.failOp] = c.err;
    EXPECT_EQ(call(c.args), c.model);
    auto lines = ch.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(endOf(lines), R"({"err":")" + c.user + R"(","hits":null})");
  }
  EXPECT_EQ(store->Pages["wiki/concepts/x"], "one two two");
}

TEST_F(WikiMemoryToolTest, PatchWithEmptyNewContentDeletesAndRemoveShowsThePage) {
  store->Pages["wiki/lessons/a"] = "keep drop";
  patch("wiki/lessons/a", " drop", "");
  EXPECT_EQ(store->Pages["wiki/lessons/a"], "keep");
  ch.Take();
  EXPECT_EQ(call(R"({"action":"remove","brief":"b","path":"wiki/lessons/a"})"),
            prompt::wikiMemoryTmpl("wiki_memory_remove_success", Map{{"path", "wiki/lessons/a"}}));
  EXPECT_EQ(endOf(ch.Take()), R"({"content":"keep","hits":null})");
  EXPECT_FALSE(store->Pages.contains("wiki/lessons/a"));
}

TEST_F(WikiMemoryToolTest, SearchAnswersThePagesAsJSONAndTheHitsInTheComponent) {
  store->Hits = {{.Updated = 5,
                  .Path = "wiki/concepts/x",
                  .Title = "X<1>",
                  .Summary = "s & t",
                  .Score = 0.5,
                  .Snippet = "…x…"},
                 {.Path = "raw/y", .Title = "Y", .Summary = ""}};
  const std::string json =
      R"([{"updated":5,"path":"wiki/concepts/x","title":"X\u003c1\u003e","summary":"s \u0026 t","score":0.5,)"
      R"("snippet":"…x…"},{"path":"raw/y","title":"Y","summary":""}])";
  const std::string hint = prompt::wikiMemoryTmpl("wiki_memory_search_hint");
  std::string answer = call(R"({"action":"search","brief":"b","query":"x"})");
  EXPECT_TRUE(answer.starts_with(json)) << answer;
  EXPECT_TRUE(answer.ends_with(hint)) << answer;
  auto lines = ch.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(S c_wiki_memory id-1 parent-1 {"action":"search","brief":"b","query":"x"})");
  EXPECT_EQ(
      endOf(lines),
      R"({"hits":[{"path":"wiki/concepts/x","title":"X\u003c1\u003e","summary":"s \u0026 t"},{"path":"raw/y","title":"Y","summary":""}]})");

  const std::string marker =
      "<read_only>\ncached: true\nfreshness: cloud unavailable; cached search results may be "
      "outdated\n</read_only>\n";
  store->OfferCachedSearch = true;
  store->CachedHits = true;
  answer = call(R"({"action":"search","brief":"b","query":"x"})");
  EXPECT_TRUE(answer.starts_with(marker + json)) << answer;
  store->Hits.clear();
  EXPECT_EQ(call(R"({"action":"search","brief":"b","query":"x"})"),
            marker + prompt::wikiMemoryTmpl("wiki_memory_search_empty"));
  EXPECT_EQ(endOf(ch.Take()), R"({"hits":[]})");
  store->Fail["Search"] = base::New("down");
  EXPECT_EQ(call(R"({"action":"search","brief":"b","query":"x"})"),
            prompt::WikiMemorySearchFailedResp("down"));
  EXPECT_EQ(endOf(ch.Take()), R"({"err":"搜索记忆失败","hits":null})");
  EXPECT_EQ(store->Calls, (std::vector<std::string>{"Search x 10", "CachedSearch x 10", "CachedSearch x 10",
                                                    "CachedSearch x 10"}));
}

TEST_F(WikiMemoryToolTest, CallsWithoutArgumentsStreamedGetAComponentWithNullsForMissingKeys) {
  call(R"({"action":"remove","path":"wiki/concepts/none"})");
  auto lines = ch.Take();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            R"(S c_wiki_memory id-1 parent-1 {"action":"remove","brief":null,"path":"wiki/concepts/none"})");
  call(R"({"brief":1})");
  lines = ch.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"(S c_wiki_memory id-2 parent-1 {"action":null,"brief":1,"path":null})");
  EXPECT_EQ(endOf(lines), R"({"err":"参数格式错误","hits":null})");
}

TEST_F(WikiMemoryToolTest, QueuedComponentsGoToTheNextCallsWhateverTheirAction) {
  auto first = std::make_shared<v3::Component>("q1", "parent-1", "c_wiki_memory");
  auto second = std::make_shared<v3::Component>("q2", "parent-1", "c_wiki_memory");
  state.WikiMemoryComps.Push(first);
  state.WikiMemoryComps.Push(second);
  add("wiki/concepts/a", "a");
  call(R"({"action":"read","brief":"b","path":"wiki/concepts/zz"})");
  auto lines = ch.Take();
  ASSERT_EQ(lines.size(), 2u) << "a queued component was announced by its producer";
  EXPECT_TRUE(lines[0].starts_with("E c_wiki_memory q1 ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("E c_wiki_memory q2 ")) << lines[1];
}

TEST_F(WikiMemoryToolTest, CancelledOrUnconfiguredCallsShowNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  testing::EventChannel cancelled(ctx);
  auto out = tool.Call(
      cancelled,
      agents::ToolArguments::Decode(R"({"action":"read","brief":"b","path":"wiki/concepts/x"})").value());
  EXPECT_EQ(out.Err, ctx.Err());
  EXPECT_EQ(out.Content, nullptr);
  EXPECT_TRUE(cancelled.Take().empty());
  EXPECT_TRUE(store->Calls.empty());

  WikiMemoryTool bare;
  bare.CtxMgr = store;
  out = bare.Call(ch, agents::ToolArguments::Decode(R"({"action":"read"})").value());
  EXPECT_EQ(out.Content->Text(), "内部错误: 工具未初始化");
  EXPECT_TRUE(ch.Take().empty());
}

}  // namespace
}  // namespace adk::extagent::toolpack::memory
