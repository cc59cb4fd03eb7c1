#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/extagent/toolpack/search/search_testing.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::search {
namespace {

using stest::Args;
using stest::Hit;
using stest::TextOf;

std::shared_ptr<desktop::URLContent> page(std::string url, std::string title, std::string content, bool ok = true) {
  return std::make_shared<desktop::URLContent>(
      desktop::URLContent{.URL = std::move(url), .Title = std::move(title), .Content = std::move(content), .Success = ok});
}

class UrlFetchToolTest : public ::testing::Test {
 protected:
  UrlFetchToolTest() {
    tool_.CtxMgr = host_;
    tool_.Metrics = &metrics_.Handles;
    tool_.State = &state_;
    state_.CurrentParentID = "p";
  }
  std::string call(std::string_view args) { return TextOf(tool_.Call(ch_, Args(args))); }
  std::shared_ptr<stest::FakeHost> host_ = std::make_shared<stest::FakeHost>();
  common::SharedState state_;
  stest::RecordedMetrics metrics_;
  UrlFetchTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(UrlFetchToolTest, WhichURLsAreFetched) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string_view args;
    V urls;
  };
  std::string twelve = R"({"open":[)";
  V ten;
  for (int i = 1; i <= 12; ++i) {
    twelve += std::string(i > 1 ? "," : "") + R"({"ref_id":"https://e/)" + std::to_string(i) + R"("})";
    if (i <= 10) ten.push_back("https://e/" + std::to_string(i));
  }
  twelve += "]}";
  const Case cases[] = {
      {"twelve: the first ten", twelve, ten},
      {"a single text", R"({"open":"https://a"})", {"https://a"}},
      {"open wins over urls", R"({"open":[{"ref_id":"https://a"}],"urls":["https://b"]})", {"https://a"}},
      {"the older urls", R"({"urls":["https://b"," https://b ","https://c"]})", {"https://b", "https://c"}},
      {"blank entries dropped", R"({"open":[{"ref_id":" "},{"ref_id":"https://a"},{"ref_id":"https://a "}]})",
       {"https://a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)call(c.args);
    ASSERT_FALSE(host_->Fetches().empty());
    EXPECT_EQ(host_->Fetches().back().URLs, c.urls);
  }
}

TEST_F(UrlFetchToolTest, ResultsInRequestOrderWithFailuresAndTheComponent) {
  host_->Pages = {page("https://b", "", "   "), page("https://a", "A", "body a"), nullptr,
                  page("https://c", "C", "body c", false)};
  const std::string text = call(R"({"brief":"","open":[{"ref_id":"https://a"},{"ref_id":"https://b"},{"ref_id":"https://c"},{"ref_id":"https://d"}]})");
  EXPECT_EQ(text,
            "<fetch_results>\n"
            "--- Result 1 ---\nURL: https://a\nTitle: A\n\n--- 网页正文 ---\nbody a\n\n"
            "--- Result 2 ---\nURL: https://b\n\nStatus: Failed\n\nError: Failed to fetch content\n\n"
            "--- Result 3 ---\nURL: https://c\n\nStatus: Failed\n\nError: Failed to fetch content\n\n"
            "--- Result 4 ---\nURL: https://d\n\nStatus: Failed\n\nError: Failed to fetch content\n\n"
            "</fetch_results>");
  EXPECT_EQ(stest::Lines(ch_),
            (std::vector<std::string>{
                R"(start c_urlfetch id-1 p {"brief":"","urls":["https://a","https://b","https://c","https://d"],"open":[{"ref_id":"https://a"},{"ref_id":"https://b"},{"ref_id":"https://c"},{"ref_id":"https://d"}]})",
                R"(end c_urlfetch id-1 {"success_count":1,"results":[{"url":"https://a","title":"A","success":true},)"
                R"({"url":"https://b","success":false,"error":"Failed to fetch content"},)"
                R"({"url":"https://c","success":false,"error":"Failed to fetch content"},)"
                R"({"url":"https://d","success":false,"error":"Failed to fetch content"}]})"}));
}

TEST_F(UrlFetchToolTest, ABriefAsksForExtractsABlankOneForTheText) {
  host_->Pages = {page("https://a", "", "summary")};
  const std::string withBrief = call(R"({"brief":" prices ","open":"https://a"})");
  EXPECT_EQ(host_->Fetches().back().Brief, " prices ") << "passed as given";
  EXPECT_NE(withBrief.find("URL: https://a\n\n提取指令:  prices \n\n--- 网页总结 ---\nsummary\n"), std::string::npos)
      << withBrief;
  const std::string blank = call(R"({"brief":"  ","open":"https://a"})");
  EXPECT_NE(blank.find("\n--- 网页正文 ---\nsummary"), std::string::npos) << blank;
}

TEST_F(UrlFetchToolTest, NoURLIsTheIssueWithASuggestionAndNoComponent) {
  const std::string want =
      prompt::UrlFetchIssueWithSuggestion(prompt::UrlFetchNoURLsProvided(), prompt::UrlFetchSuggestionProvideURL());
  for (std::string_view args : {R"({})", R"({"open":[{"ref_id":"  "}]})", R"({"open":5})", R"({"urls":[" "]})"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call(args), want);
  }
  EXPECT_TRUE(ch_.Events().empty());
  EXPECT_TRUE(host_->Fetches().empty());
  EXPECT_EQ(metrics_.Take(), std::vector<std::string>(4, "add quillo_agents_cc_tool_result_type_total 1 {url_fetch,ToolArgumentsInvalid}"));
  (void)call(R"({"open":"https://a"})");
  EXPECT_EQ(metrics_.Take(), std::vector<std::string>{"add quillo_agents_cc_tool_result_type_total 1 {url_fetch,ok}"})
      << "a page that fails inside an answer is a successful call";
}

TEST_F(UrlFetchToolTest, AFetchFunctionReplacesTheHost) {
  std::vector<std::string> asked;
  tool_.FetchFunc = [&](const base::Context&, const std::string&, const std::vector<std::string>& urls) {
    asked = urls;
    return desktop::URLContents{page("https://a", "A", "x")};
  };
  EXPECT_NE(call(R"({"open":"https://a"})").find("--- 网页正文 ---\nx\n"), std::string::npos);
  EXPECT_EQ(asked, (std::vector<std::string>{"https://a"}));
  EXPECT_TRUE(host_->Fetches().empty());
}

class WebToolTest : public ::testing::Test {
 protected:
  WebToolTest() {
    tool_.CtxMgr = host_;
    tool_.WebSearchMaxCount = 20;
    host_->Hits = {Hit(0, "A", "u1")};
    host_->Pages = {page("https://a", "A", "body")};
  }
  std::string call(std::string_view args) { return TextOf(tool_.Call(ch_, Args(args))); }
  std::shared_ptr<stest::SearcherHost> host_ = std::make_shared<stest::SearcherHost>();
  WebTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(WebToolTest, TheActionChoosesTheInnerTool) {
  struct Case {
    const char* name;
    std::string_view args;
    std::string_view starts;  // the answer's beginning
  };
  const Case cases[] = {
      {"open without an action", R"({"open":[{"ref_id":"https://a"}]})", "<fetch_results>"},
      {"urls without an action", R"({"urls":["https://a"]})", "<fetch_results>"},
      {"queries without an action", R"({"queries":["q"]})", "<search_results>"},
      {"an action in another case and blanks", R"({"action":" FETCH ","open":"https://a"})", "<fetch_results>"},
      {"a numeric action is a missing one", R"({"action":5,"queries":["q"]})", "<search_results>"},
      {"a blank action with open", R"({"action":"  ","open":"https://a"})", "<fetch_results>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = call(c.args);
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
  }
  EXPECT_EQ(call(R"({"action":"Browse","queries":["q"]})"), prompt::WebInvalidActionResp("Browse"));
}

TEST_F(WebToolTest, EverySearchOfTheRunCountsAgainstOneCap) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call(R"({"action":"search","queries":["q"]})").starts_with("<search"));
  (void)call(R"({"action":"fetch","open":"https://a"})");
  EXPECT_EQ(call(R"({"queries":["q"]})"), internal::capText(20));
  EXPECT_EQ(&tool_.searchTool(), &tool_.searchTool());
}

TEST_F(WebToolTest, TheSchemaMergesBothToolsAndFollowsTheSources) {
  host_->Academic = false;
  host_->Macro = false;
  auto plain = tool_.Signature();
  EXPECT_EQ(plain.Name, "web");
  EXPECT_EQ(plain.Parameters.Properties->Keys(), (std::vector<std::string>{"action", "queries", "open", "brief", "type", "time"}));
  EXPECT_EQ(*plain.Parameters.Required, std::vector<std::string>{"action"});
  std::string open;
  ASSERT_FALSE(plain.Parameters.Properties->Get("open").first.AppendJSON(open));
  EXPECT_EQ(open, R"({"type":"array","description":)" + base::json::Quote(prompt::WebOpenArgDesc()) +
                      R"(,"items":{"type":"object","properties":{"ref_id":{"type":"string","description":"要打开的 URL"}},)"
                      R"("required":["ref_id"]}})");

  host_->Academic = true;
  auto academic = tool_.Signature();
  EXPECT_EQ(academic.Parameters.Properties->Get("type").first.Enum.size(), 10u);
  EXPECT_TRUE(academic.Parameters.Properties->Contains("academic_args"));
  host_->Macro = true;
  auto both = tool_.Signature();
  EXPECT_EQ(both.Parameters.Properties->Get("type").first.Enum.back(), "macro");
  EXPECT_EQ(both.Description, prompt::WebToolDescWithCapabilities(true, true, true));
}

}  // namespace
}  // namespace adk::extagent::toolpack::search
