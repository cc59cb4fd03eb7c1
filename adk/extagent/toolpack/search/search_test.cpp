#include "adk/extagent/toolpack/search/search.h"

#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/search/search_testing.h"
#include "base/json_record.h"
#include "testsupport/log_capture.h"

namespace adk::extagent::toolpack::search {
namespace {

using stest::Args;
using stest::Hit;
using stest::TextOf;

std::vector<std::string> titles(const std::vector<desktop::Reference>& refs) {
  std::vector<std::string> out;
  for (const auto& r : refs) out.push_back(r.Title);
  return out;
}

TEST(SearchMergeTest, AtMostThreeHitsAQueryNoPageTwiceOneHitPerSourceType) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    std::vector<desktop::Reference> hits;
    V want;
  };
  const Case cases[] = {
      {"repeated pages and the cap of three",
       {Hit(0, "A", "u1"), Hit(0, "B", "u2"), Hit(0, "C", "u1"), Hit(0, "D", "u3"), Hit(0, "E", "u4"),
        Hit(1, "F", "u2"), Hit(1, "G", "u5")},
       {"A", "B", "D", "G"}},
      {"one source type over all queries", {Hit(0, "S1", "x1", "stock"), Hit(1, "S2", "x2", "stock"), Hit(1, "P", "p")},
       {"S1", "P"}},
      {"a special hit's page is not checked, but marks it",
       {Hit(0, "A", "u1"), Hit(0, "S", "u1", "weather"), Hit(1, "B", "u1")},
       {"A", "S"}},
      {"hits without a page are dropped", {Hit(0, "A", ""), Hit(0, "B", "u")}, {"B"}},
      {"groups in the order their first hit came", {Hit(2, "Q2", "a"), Hit(0, "Q0", "b"), Hit(2, "Q2b", "c")},
       {"Q2", "Q2b", "Q0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(titles(internal::capMergedWebSearchRefs(c.hits)), c.want);
  }
}

class SearchToolTest : public ::testing::Test {
 protected:
  SearchToolTest() {
    tool_.CtxMgr = host_;
    tool_.State = &state_;
    tool_.WebSearchMaxCount = 20;
    state_.CurrentParentID = "parent";
  }
  agents::ToolOutput call(std::string_view args) { return tool_.Call(ch_, Args(args)); }
  std::shared_ptr<stest::FakeHost> host_ = std::make_shared<stest::FakeHost>();
  common::SharedState state_;
  SearchTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(SearchToolTest, OneBatchedRequestMergedHitsOneComponentAndTheResultsText) {
  host_->Hits = {Hit(0, "A", "u1"), Hit(0, "B", "u2"), Hit(0, "C", "u1"), Hit(1, "G", "u5")};
  host_->Hits[0].SiteName = "Site";
  const std::string text = TextOf(call(R"({"brief":"b","queries":["a"," ","b","c","d"],"time":"past_week"})"));

  ASSERT_EQ(host_->Searches().size(), 1u);
  const auto req = host_->Searches()[0];
  EXPECT_EQ(req.Queries, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(req.TimeRange, "one_week");
  EXPECT_EQ(req.Strategy, "fanout");
  EXPECT_EQ(req.SearchType, "");

  EXPECT_EQ(stest::Lines(ch_),
            (std::vector<std::string>{
                R"(start c_websearch id-1 parent {"brief":"b","queries":["a","b","c"],"time":"past_week"})",
                R"(end c_websearch id-1 {"hits":[{"title":"A","url":"u1","time_desc":"2024-05-01","favicon":"","site_name":"Site"},)"
                R"({"title":"B","url":"u2","time_desc":"2024-05-01","favicon":""},)"
                R"({"title":"G","url":"u5","time_desc":"2024-05-01","favicon":""}]})"}));
  EXPECT_EQ(text,
            "<search_results>\n"
            "标题：A\n来源：Site\nURL：u1\n日期：2024-05-01\n摘要：about A\n\n"
            "标题：B\nURL：u2\n日期：2024-05-01\n摘要：about B\n\n"
            "标题：G\nURL：u5\n日期：2024-05-01\n摘要：about G\n\n"
            "</search_results>\n"
            "<search_meta>这是本轮对话中的第 1 次搜索，本轮最多可搜索 20 次。</search_meta>");
}

TEST_F(SearchToolTest, ALongSummaryIsCutForTheModelAndTheDataTypeShown) {
  host_->Hits = {Hit(0, "A", "u1", "stock")};
  host_->Hits[0].Summary = std::string(999, 'x') + "文字";  // 1001 characters
  const std::string text = TextOf(call(R"({"queries":["q"]})"));
  EXPECT_NE(text.find("数据类型：stock\n"), std::string::npos) << text;
  EXPECT_NE(text.find("摘要：" + std::string(999, 'x') + "文...\n"), std::string::npos) << text;
}

TEST_F(SearchToolTest, TheRunsCapRefusesWithoutAComponent) {
  host_->Hits = {Hit(0, "A", "u1")};
  EXPECT_EQ(TextOf(call(R"({"queries":" "})")), prompt::SearchNoQueriesResp()) << "a refused call is not counted";
  for (int i = 1; i <= 20; ++i) {
    const std::string text = TextOf(call(R"({"queries":["q"]})"));
    ASSERT_NE(text.find("第 " + std::to_string(i) + " 次搜索"), std::string::npos) << text;
  }
  const size_t events = ch_.Events().size();
  EXPECT_EQ(TextOf(call(R"({"queries":["q"]})")),
            "搜索次数已达当前轮次上限（20 次），请基于已有搜索结果进行整理和回答，或使用浏览器技能获取更多详情");
  EXPECT_EQ(ch_.Events().size(), events);
  EXPECT_EQ(host_->Searches().size(), 20u);
  EXPECT_EQ(TextOf(call(R"({"queries":["q"],"type":"academic"})")).substr(0, 10),
            internal::capText(20).substr(0, 10))
      << "every type counts";
}

TEST_F(SearchToolTest, WithoutACapThereIsNoSearchMeta) {
  tool_.WebSearchMaxCount = 0;
  host_->Hits = {Hit(0, "A", "u1")};
  for (int i = 0; i < 25; ++i) {
    const std::string text = TextOf(call(R"({"queries":["q"]})"));
    ASSERT_EQ(text.find("<search_meta>"), std::string::npos) << text;
  }
}

TEST_F(SearchToolTest, TimeFiltersAndReminders) {
  host_->Hits = {Hit(0, "A", "u1")};
  struct Case {
    std::string_view args;
    std::string timeRange;
    std::string reminder;  // expected at the end, or "" for none
  };
  const Case cases[] = {
      {R"({"queries":["q"],"time":"past_day"})", "one_day", prompt::SearchSystemReminderResp(false, true)},
      {R"({"queries":["q"],"time":"past_month","type":"news_center"})", "one_month",
       prompt::SearchSystemReminderResp(true, false)},
      {R"({"queries":["q"],"time":"past_year","type":"finance"})", "one_year", prompt::SearchSystemReminderResp(true, false)},
      {R"({"queries":["q"],"time":"all","type":"law"})", "", ""},
      {R"({"queries":["q"],"time":"yesterday"})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string text = TextOf(call(c.args));
    EXPECT_EQ(host_->Searches().back().TimeRange, c.timeRange);
    if (c.reminder.empty()) {
      EXPECT_EQ(text.find("<system_reminder>"), std::string::npos) << text;
    } else {
      EXPECT_TRUE(text.ends_with("</search_meta>\n" + c.reminder)) << text;
    }
  }
}

TEST_F(SearchToolTest, NoHitsOrAFailedSearchAnswersNoResults) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail);
    extagent::testing::EventChannel ch;
    host_->SearchErr = fail ? base::New("backend down") : base::Error();
    std::string log;
    agents::ToolOutput out;
    log = testsupport::CaptureLog([&] { out = tool_.Call(ch, Args(R"({"queries":["q"]})")); });
    EXPECT_EQ(TextOf(out), prompt::SearchNoResultsResp());
    const auto lines = stest::Lines(ch);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(R"({"err":")" + prompt::SearchNoResultsResp() + R"(","hits":null})")) << lines[1];
    EXPECT_EQ(log.find("[search] batch search failed: backend down") != std::string::npos, fail) << log;
  }
}

TEST_F(SearchToolTest, TheSignatureOffersTheBranchesTheHostHas) {
  auto enumOf = [](const llm::Function& f) { return f.Parameters.Properties->Get("type").first.Enum; };
  const auto plain = tool_.Signature();
  EXPECT_EQ(plain.Name, "search");
  EXPECT_EQ(enumOf(plain).size(), 9u);
  EXPECT_FALSE(plain.Parameters.Properties->Contains("academic_args"));
  EXPECT_EQ(*plain.Parameters.Required, (std::vector<std::string>{"brief", "queries"}));

  auto searcher = std::make_shared<stest::SearcherHost>();
  searcher->Macro = false;
  tool_.CtxMgr = searcher;
  auto academic = tool_.Signature();
  EXPECT_EQ(enumOf(academic).back(), "academic");
  EXPECT_EQ(enumOf(academic).size(), 10u);
  EXPECT_TRUE(academic.Parameters.Properties->Contains("academic_args"));
  EXPECT_FALSE(academic.Parameters.Properties->Contains("macro_args"));
  searcher->Macro = true;
  auto both = tool_.Signature();
  EXPECT_EQ(enumOf(both), (std::vector<std::string>{"finance", "law", "medical", "internet", "tax", "news_province",
                                                    "news_center", "archive", "gov", "academic", "macro"}));
}

TEST(SearchSourcesTest, ConfiguredSourcesCountOnlyWhenEnabledForSomeone) {
  auto cfg = std::make_shared<configs::WebSearchConfig>();
  SearchTool t;
  t.CtxMgr = std::make_shared<stest::FakeHost>();
  t.WebSearchConfig = [cfg] { return cfg; };
  EXPECT_FALSE(t.hasAcademicSourceEnabled());
  cfg->DataSources = {{.Name = "arxiv", .Enabled = true, .Ratio = 0}, {.Name = "world_bank", .Enabled = false, .Ratio = 100}};
  EXPECT_FALSE(t.hasAcademicSourceEnabled()) << "enabled for nobody";
  EXPECT_FALSE(t.hasMacroSourceEnabled()) << "not enabled";
  cfg->DataSources[0].UserIDs = {"u9"};
  cfg->DataSources[1].Enabled = true;
  EXPECT_TRUE(t.hasAcademicSourceEnabled());
  EXPECT_TRUE(t.hasMacroSourceEnabled());
  t.CtxMgr = nullptr;
  EXPECT_FALSE(t.hasAcademicSourceEnabled()) << "without a host";
}

}  // namespace
}  // namespace adk::extagent::toolpack::search
