#include "adk/extagent/argparse/args_parser.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/utf8.h"
#include "testsupport/ok.h"

namespace adk::extagent::common {
namespace {

// argsOutcome is what a whole argument stream produced: the start records reported (there must
// be at most one) and the deltas joined.
struct argsOutcome {
  int starts = 0;
  std::string start;  // the start record, printed
  std::string delta;
  friend bool operator==(const argsOutcome&, const argsOutcome&) = default;
};

std::string printFile(const FileArgsStartPayload& s) { return s.Path + "|" + s.Mode + "|" + s.Brief; }
std::string printPlan(const CreatePlanArgsStartPayload& s) { return s.Action + "|" + s.Name; }
std::string printWiki(const WikiMemoryStartPayload& s) { return s.Action + "|" + s.Path + "|" + s.Brief; }

using feedAll = std::function<argsOutcome(const std::vector<std::string_view>&)>;

argsOutcome runExec(const std::vector<std::string_view>& frags) {
  ExecuteCodeArgsParser p;
  argsOutcome o;
  for (auto f : frags) {
    auto r = p.Feed(f);
    if (r.Brief) {
      ++o.starts;
      o.start = *r.Brief + (r.CodeBeforeBrief ? "|code-before" : "");
    } else {
      EXPECT_FALSE(r.CodeBeforeBrief);
    }
    o.delta += r.CodeDelta;
  }
  return o;
}

template <class P, class Print>
argsOutcome runOptional(P p, const std::vector<std::string_view>& frags, Print print) {
  argsOutcome o;
  for (auto f : frags) {
    auto r = p.Feed(f);
    if (r.Start) {
      ++o.starts;
      o.start = print(*r.Start);
    }
    o.delta += r.ContentDelta;
  }
  return o;
}

argsOutcome runFile(const std::vector<std::string_view>& f) {
  return runOptional(FileArgsParser{}, f, printFile);
}
argsOutcome runPlan(const std::vector<std::string_view>& f) {
  return runOptional(CreatePlanArgsParser{}, f, printPlan);
}
argsOutcome runWiki(const std::vector<std::string_view>& f) {
  return runOptional(WikiMemoryArgsParser{}, f, printWiki);
}
argsOutcome runWikiNew(const std::vector<std::string_view>& f) {
  return runOptional(NewWikiMemoryArgsParserForField("new_content"), f, printWiki);
}
argsOutcome runWidget(const std::vector<std::string_view>& frags) {
  WidgetArgsParser p;
  argsOutcome o;
  for (auto f : frags) {
    auto r = p.Feed(f);
    if (r.Start) {
      ++o.starts;
      o.start = "start";
    }
    o.delta += r.ContentDelta;
  }
  return o;
}

std::vector<size_t> runeBoundaries(std::string_view s) {
  std::vector<size_t> cuts;
  for (size_t i = 0; i < s.size();) {
    i += base::utf8::DecodeRune(s.substr(i)).size;
    if (i < s.size()) cuts.push_back(i);
  }
  return cuts;
}

struct parserCase {
  std::string name;
  feedAll run;
  std::string args;
  argsOutcome want;
};

std::vector<parserCase> parserCases() {
  return {
      {"exec brief first",
       runExec,
       R"({"brief":"画图","code":"import os\nprint(\"\u4e2d\")\\"})",
       {1, "画图", "import os\nprint(\"中\")\\"}},
      {"exec code first",
       runExec,
       R"({"code":"x = 1\t# é","brief":"b"})",
       {1, "b|code-before", "x = 1\t# é"}},
      {"exec no brief", runExec, R"({"code":"a\/b","timeout":30})", {1, "|code-before", "a/b"}},
      {"exec nested value skipped",
       runExec,
       R"({"opts":{"s":"}\"{","a":[1,{"b":"]"}]},"brief":"n","code":"ok"})",
       {1, "n", "ok"}},
      {"file write",
       runFile,
       R"({"action":"write","path":"/w/a.md","brief":"写","content":"# T\n\u0041b"})",
       {1, "/w/a.md|write|写", "# T\nAb"}},
      {"file content before action",
       runFile,
       R"({"path":"p","content":"hi\r\n","action":"read"})",
       {1, "p||", "hi\r\n"}},
      {"file read", runFile, R"({"action":"read","path":"p","content":"x"})", {0, "", ""}},
      {"plan",
       runPlan,
       R"({"action":"submit","name":"计划","plan":"1. a\n2. \ud83d\ude00"})",
       {1, "submit|计划", "1. a\n2. \xEF\xBF\xBD\xEF\xBF\xBD"}},
      {"plan before name", runPlan, R"({"action":"edit","plan":"steps","name":"n"})", {1, "edit|n", "steps"}},
      {"plan without action", runPlan, R"({"plan":"p1","name":"n"})", {1, "submit|n", "p1"}},
      {"plan other action", runPlan, R"({"action":"approve","name":"n","plan":"p"})", {0, "", ""}},
      {"plan empty name", runPlan, R"({"action":"submit","name":"","plan":"p"})", {0, "", ""}},
      {"widget", runWidget, R"({"title":"t","code":"<div>\u003c</div>"})", {1, "start", "<div><</div>"}},
      {"widget without code", runWidget, R"({"title":"t"})", {0, "", ""}},
      {"wiki patch",
       runWiki,
       R"({"action":"patch","path":"a.md","brief":"b","new_content":"x\ny","content":"z"})",
       {1, "patch|a.md|b", "x\ny"}},
      {"wiki content first",
       runWiki,
       R"({"content":"c1","path":"p","brief":"b","action":"add"})",
       {1, "add|p|b", "c1"}},
      {"wiki read",
       runWiki,
       R"({"action":"read","path":"p","brief":"b","content":"c"})",
       {1, "read|p|b", ""}},
      {"wiki only new_content",
       runWikiNew,
       R"({"action":"add","path":"p","brief":"b","content":"no","new_content":"yes"})",
       {1, "add|p|b", "yes"}},
  };
}

TEST(ToolArgsParser, WholeArgumentsGiveExpectedStartAndDelta) {
  for (const auto& c : parserCases()) {
    EXPECT_EQ(c.run({c.args}), c.want) << c.name;
  }
}

// Every cut of the stream into two or three fragments at character boundaries (inside escapes
// too) must give what the whole text gives.
TEST(ToolArgsParser, EveryFragmentationGivesTheSameOutcome) {
  for (const auto& c : parserCases()) {
    const std::string_view s = c.args;
    const auto cuts = runeBoundaries(s);
    for (size_t a : cuts) {
      ASSERT_EQ(c.run({s.substr(0, a), s.substr(a)}), c.want) << c.name << " cut at " << a;
      for (size_t b : cuts) {
        if (b <= a) continue;
        ASSERT_EQ(c.run({s.substr(0, a), s.substr(a, b - a), s.substr(b)}), c.want)
            << c.name << " cuts at " << a << "," << b;
      }
    }
  }
}

TEST(ToolArgsParser, ExecStartsInTheFragmentThatEndsTheBrief) {
  ExecuteCodeArgsParser p;
  auto r1 = p.Feed(R"({"brief":"sum)");
  EXPECT_FALSE(r1.Brief);
  EXPECT_EQ(r1.CodeDelta, "");
  auto r2 = p.Feed(R"( up","code":"a = )");
  ASSERT_TRUE(r2.Brief);
  EXPECT_EQ(*r2.Brief, "sum up");
  EXPECT_FALSE(r2.CodeBeforeBrief);
  EXPECT_EQ(r2.CodeDelta, "a = ");
  auto r3 = p.Feed(R"(1\n"})");
  EXPECT_FALSE(r3.Brief);
  EXPECT_EQ(r3.CodeDelta, "1\n");
  auto r4 = p.Feed(R"({"brief":"again","code":"x"})");
  EXPECT_FALSE(r4.Brief) << "the object has closed: later input is ignored";
  EXPECT_EQ(r4.CodeDelta, "");
}

TEST(ToolArgsParser, EscapesSplitAcrossFragments) {
  WidgetArgsParser p;
  EXPECT_TRUE(p.Feed(R"({"code":"a\)").Start);
  EXPECT_EQ(p.Feed(R"(nb\u4e)").ContentDelta, "\nb");
  EXPECT_EQ(p.Feed(R"(2d"} trailing)").ContentDelta, "中");
}

TEST(ToolArgsParser, FileStreamsOnceStarted) {
  FileArgsParser p;
  auto r1 = p.Feed(R"({"path":"/a","action":"append","content":"one)");
  ASSERT_TRUE(r1.Start);
  EXPECT_EQ(*r1.Start, (FileArgsStartPayload{.Path = "/a", .Mode = "append", .Brief = ""}));
  EXPECT_EQ(r1.ContentDelta, "one");
  auto r2 = p.Feed(R"( two"})");
  EXPECT_FALSE(r2.Start);
  EXPECT_EQ(r2.ContentDelta, " two");
}

TEST(ToolArgsParser, UnclosedObjectWithoutStartEmitsNothing) {
  CreatePlanArgsParser p;
  auto r = p.Feed(R"({"plan":"p","name":"n")");
  EXPECT_FALSE(r.Start);
  EXPECT_EQ(r.ContentDelta, "");
}

TEST(WikiMemoryArgs, Normalize) {
  using nlohmann::json;
  struct Case {
    std::string name;
    json in;
    json want;  // null with wantErr
    std::string wantErr;
  };
  const Case cases[] = {
      {"equal strings",
       {{"action", "add"}, {"new_content", "x"}, {"content", "x"}},
       {{"action", "add"}, {"new_content", "x"}, {"content", "x"}},
       ""},
      {"primary copied",
       {{"action", "patch"}, {"new_content", ""}, {"old_content", "o"}},
       {{"action", "patch"}, {"new_content", ""}, {"content", ""}, {"old_content", "o"}, {"old_text", "o"}},
       ""},
      {"older names alone", {{"action", "add"}, {"content", "c"}}, {{"action", "add"}, {"content", "c"}}, ""},
      {"read needs nothing", {{"action", "read"}}, {{"action", "read"}}, ""},
      {"conflict",
       {{"new_content", "a"}, {"content", "b"}},
       nullptr,
       "new_content 与兼容参数 content 冲突，请只提供一个参数"},
      {"older not text beside primary",
       {{"old_content", "a"}, {"old_text", 1}},
       nullptr,
       "old_content 与兼容参数 old_text 冲突，请只提供一个参数"},
      {"primary not text", {{"new_content", 5}}, nullptr, "new_content 必须是字符串"},
      {"older alone not text", {{"content", 5}}, nullptr, "new_content 必须是字符串"},
      {"old_text not text", {{"old_text", true}}, nullptr, "old_content 必须是字符串"},
      {"patch without content",
       {{"action", "patch"}},
       nullptr,
       "patch 需要显式提供 new_content；patch 删除匹配文本时请传空字符串"},
      {"add without content",
       {{"action", "add"}, {"path", "p"}},
       nullptr,
       "add 需要显式提供 new_content；patch 删除匹配文本时请传空字符串"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeWikiMemoryArgs(c.in);
    if (c.wantErr.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantErr) << c.name;
    }
  }
  auto absent = NormalizeWikiMemoryArgs(nullptr);
  ASSERT_OK(absent);
  EXPECT_TRUE(absent->is_null());
  json in = {{"new_content", "x"}};
  ASSERT_OK(NormalizeWikiMemoryArgs(in));
  EXPECT_FALSE(in.contains("content")) << "the input map is not changed";
}

}  // namespace
}  // namespace adk::extagent::common
