#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/search/datasource/datasource_testing.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/extagent/toolpack/search/search_testing.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::search {
namespace {

using stest::Args;
using stest::Hit;
using stest::TextOf;

std::string paper(const std::string& title, const std::string& url, std::string_view year = "2021") {
  return R"({"title":")" + title + R"(","url":")" + url + R"(","authors":["Ann",3],"year":)" + std::string(year) +
         R"(,"abstract":"abs"})";
}

TEST(AcademicHelpersTest, DateFiltersYearsAndScripts) {
  EXPECT_EQ(internal::buildArxivDateFilter(2020, 0), "submittedDate:[20200101 TO 99991231]");
  EXPECT_EQ(internal::buildArxivDateFilter(0, 2019), "submittedDate:[00000101 TO 20191231]");
  EXPECT_EQ(internal::buildArxivDateFilter(2018, 2019), "submittedDate:[20180101 TO 20191231]");
  EXPECT_EQ(internal::buildArxivDateFilter(0, 0), "");

  EXPECT_EQ(internal::extractYear("2021年3月"), 2021);
  EXPECT_EQ(internal::extractYear("1999-12-31"), 1999);
  EXPECT_EQ(internal::extractYear("2300"), std::nullopt);
  EXPECT_EQ(internal::extractYear("vol 12, 2100"), 2100);
  EXPECT_EQ(internal::extractYear("abc"), std::nullopt);

  EXPECT_TRUE(internal::containsHan("深度学习"));
  EXPECT_FALSE(internal::containsHan("deep learning"));
  EXPECT_TRUE(internal::containsLatin("深度 learning"));
  EXPECT_FALSE(internal::containsLatin("深度学习 2024"));
}

TEST(AcademicHelpersTest, RowsBecomePapers) {
  const auto papers = internal::papersToAcademicPapers(
      "arxiv", {paper("T", "u", "2020.9"), R"({"url":"no title"})", R"({"title":"No URL","year":"2020","abstract":")" +
                                                                        std::string(1001, 'a') + R"("})"});
  ASSERT_EQ(papers.size(), 2u);
  EXPECT_EQ(papers[0].Authors, (std::vector<std::string>{"Ann"})) << "only the texts of a mixed list";
  EXPECT_EQ(papers[0].Year, 2020);
  EXPECT_EQ(papers[1].URL, "https://arxiv.org") << "a paper without a link gets the source's home page";
  EXPECT_EQ(papers[1].Year, std::nullopt) << "a year given as text is unknown";
  EXPECT_EQ(papers[1].Abstract, std::string(1000, 'a') + "...");
}

class AcademicSearchTest : public ::testing::Test {
 protected:
  AcademicSearchTest() {
    tool_.CtxMgr = host_;
    tool_.WebSearchMaxCount = 20;
  }
  std::string call(std::string_view args) { return TextOf(tool_.Call(ch_, Args(args))); }
  std::shared_ptr<stest::SearcherHost> host_ = std::make_shared<stest::SearcherHost>();
  SearchTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(AcademicSearchTest, PapersShownOnceAndThreeAQuery) {
  host_->Answers["q1"] = {.Source = "metaso",
                          .Items = {paper("P1", "a"), paper("P2", "b"), paper("P3", "c"), paper("P4", "d"),
                                    paper("P5", "e")}};
  host_->Answers["q2"] = {.Source = "arxiv", .Items = {paper("P4 again", "d"), paper("P6", "f")}};
  host_->Answers["q3"] = {.Source = "arxiv", .Items = {paper("P1 again", "a")}};
  const std::string text =
      call(R"({"brief":"b","type":"academic","queries":["q1","q2","q3"],"academic_args":{"max_results":"5"}})");
  const auto lines = base::Split(text, "\n");
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_EQ(lines[0],
            R"({"data":[{"authors":["Ann"],"summary":"abs","title":"P1","url":"a","year":2021},)"
            R"({"authors":["Ann"],"summary":"abs","title":"P2","url":"b","year":2021},)"
            R"({"authors":["Ann"],"summary":"abs","title":"P3","url":"c","year":2021}],)"
            R"("message":"found 3 papers from metaso for query \"q1\"","success":true})");
  EXPECT_NE(lines[1].find(R"("title":"P6")"), std::string::npos);
  EXPECT_EQ(lines[1].find("P4 again"), std::string::npos) << "d was hidden by q1 although not shown";
  ASSERT_EQ(host_->AskedFor().size(), 3u);
  EXPECT_EQ(host_->AskedFor()[0].Academic->MaxResults, 5);

  const auto ev = stest::Lines(ch_);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], R"(start c_academic_search id-1  {"brief":"b","queries":["q1","q2","q3"]})");
  EXPECT_TRUE(ev[1].starts_with(R"(end c_academic_search id-1 {"results":[{"query":"q1","source":"metaso","hits":[)"
                                R"({"title":"P1","authors":["Ann"],"year":2021,"abstract":"abs","url":"a"},)"))
      << ev[1];
  EXPECT_NE(ev[1].find(R"({"query":"q2","source":"arxiv","hits":[{"title":"P6")"), std::string::npos) << ev[1];
  EXPECT_EQ(ev[1].find(R"("query":"q3")"), std::string::npos) << "q3 kept nothing";
}

TEST_F(AcademicSearchTest, WhenNoQueryKeepsAPaperTheWebAnswersAsPapers) {
  host_->Err = base::New("down");
  host_->Hits = {Hit(0, "W", "w1")};
  host_->Hits[0].TimeDesc = "2021年5月";
  const std::string text = call(R"({"type":"academic","queries":["x","y"]})");
  EXPECT_EQ(text.find("<search_results>"), 0u) << text;
  EXPECT_EQ(text.find("<system_reminder>"), std::string::npos);
  ASSERT_EQ(host_->Searches().size(), 1u);
  EXPECT_EQ(host_->Searches()[0].SearchType, "academic");
  const auto ev = stest::Lines(ch_);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], R"(end c_academic_search id-1 {"results":[{"query":"x y","source":"web","hits":[)"
                   R"({"title":"W","year":2021,"abstract":"about W","url":"w1"}]}]})");

  extagent::testing::EventChannel ch;
  host_->Hits.clear();
  EXPECT_EQ(TextOf(tool_.Call(ch, Args(R"({"type":"academic","queries":["x"]})"))), prompt::SearchNoResultsResp());
  EXPECT_TRUE(stest::Lines(ch).back().ends_with(" {}")) << stest::Lines(ch).back();
}

// Without a host searcher the configured sources are asked directly.
class AcademicSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_->DataSources = {{.Name = "arxiv", .Enabled = true, .Ratio = 100}, {.Name = "metaso", .Enabled = true, .Ratio = 100}};
    tool_.CtxMgr = host_;
    tool_.WebSearchConfig = [this] { return cfg_; };
    tool_.Addresses = &addr_;
    tool_.SourceLimits = &datasource::dstest::NoWaits();
    tool_.Metrics = &metrics_.Handles;
  }
  std::string call(std::string_view args) { return TextOf(tool_.Call(ch_, Args(args))); }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : svc_.Seen()) out.push_back(base::Split(r.Target, "?")[0]);
    return out;
  }
  datasource::dstest::ScriptedService svc_{{{200, "<feed></feed>"}}};
  const datasource::Endpoints addr_ = svc_.Addresses();
  std::shared_ptr<configs::WebSearchConfig> cfg_ = std::make_shared<configs::WebSearchConfig>();
  std::shared_ptr<stest::FakeHost> host_ = std::make_shared<stest::FakeHost>();
  stest::RecordedMetrics metrics_;
  SearchTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(AcademicSourcesTest, AChineseOnlyQueryNeverReachesArxiv) {
  (void)call(R"({"type":"academic","queries":["深度学习"]})");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/api/smartdesk/v1/web_search"}));
}

TEST_F(AcademicSourcesTest, ArxivGetsTheDateFilterSortAndACountOfAtMostTen) {
  (void)call(R"({"type":"academic","queries":["graphs 图"],"academic_args":{"year_start":2020,"max_results":50,"sort_by":"date"}})");
  ASSERT_GE(svc_.Count(), 1u);
  EXPECT_EQ(svc_.Seen()[0].Target,
            "/api/query?max_results=10&search_query=graphs+%E5%9B%BE+AND+submittedDate%3A%5B20200101+TO+99991231%5D"
            "&sortBy=submittedDate");
}

TEST_F(AcademicSourcesTest, ARetryableFailureTriesTheNextSourceAndAllFailingFallsBackToTheWeb) {
  // Both sources answer 503, which is retryable: arXiv through all its attempts, then Metaso once.
  datasource::dstest::ScriptedService failing({{503, "busy"}});
  const datasource::Endpoints addr = failing.Addresses();
  tool_.Addresses = &addr;
  host_->Hits = {Hit(0, "W", "w1")};
  const std::string text = call(R"({"type":"academic","queries":["graphs"]})");
  EXPECT_EQ(text.find("<search_results>"), 0u) << text;
  EXPECT_EQ(failing.Count(), 5u) << "four arXiv attempts, then Metaso once";
  EXPECT_EQ(metrics_.Take(), (std::vector<std::string>{"latency quillo_agents_cc_ds_latency_seconds {arxiv,http_5xx}",
                                                       "latency quillo_agents_cc_ds_latency_seconds {metaso,http_5xx}"}));
  EXPECT_TRUE(stest::Lines(ch_).back().find(R"("source":"web")") != std::string::npos);
}

TEST_F(AcademicSourcesTest, NoSourceForTheUserFallsBackToTheWeb) {
  cfg_->DataSources = {{.Name = "arxiv", .Enabled = false, .Ratio = 100}};
  host_->Hits = {Hit(0, "W", "w1")};
  EXPECT_EQ(call(R"({"type":"academic","queries":["graphs"]})").find("<search_results>"), 0u);
  EXPECT_EQ(svc_.Count(), 0u);
}

}  // namespace
}  // namespace adk::extagent::toolpack::search
