#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/search/datasource/datasource_testing.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/extagent/toolpack/search/search_testing.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::search {
namespace {

using stest::Args;
using stest::Hit;
using stest::TextOf;

std::string point(const std::string& country, const std::string& date, std::string_view value = "1.5") {
  return R"({"indicator":"NY.GDP","indicator_name":"GDP","country":")" + country + R"(","country_id":")" + country +
         R"(","date":")" + date + R"(","value":)" + std::string(value) + R"(,"unit":""})";
}

TEST(MacroValueTest, NumbersAndNumbersWrittenAsText) {
  struct Case {
    const char* json;
    double want;
  };
  const Case cases[] = {{"1.25", 1.25}, {"7", 7}, {R"("12.5")", 12.5}, {R"(" 3 ")", 3},
                        {R"("n/a")", 0},  {"null", 0}, {"true", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(internal::macroValue(base::json::Parse(c.json).value()), c.want);
  }
}

class MacroSearchTest : public ::testing::Test {
 protected:
  MacroSearchTest() {
    tool_.CtxMgr = host_;
  }
  std::string call(std::string_view args) { return TextOf(tool_.Call(ch_, Args(args))); }
  std::shared_ptr<stest::SearcherHost> host_ = std::make_shared<stest::SearcherHost>();
  SearchTool tool_;
  extagent::testing::EventChannel ch_;
};

TEST_F(MacroSearchTest, ThreePointsOfTwoHundredReachTheTableAndTheModel) {
  std::vector<std::string> many;
  for (int i = 0; i < 200; ++i) many.push_back(point("C" + std::to_string(i), "2020"));
  host_->Answers["q"] = {.Source = "world_bank", .Items = many};
  const std::string text = call(R"({"type":"macro","queries":["q"]})");
  EXPECT_EQ(text, R"({"data":[)"
                  R"({"Country":"C0","CountryID":"C0","Indicator":"NY.GDP","IndicatorName":"GDP","Date":"2020","Value":1.5,"Unit":"","URL":"https://data.worldbank.org/indicator/NY.GDP"},)"
                  R"({"Country":"C1","CountryID":"C1","Indicator":"NY.GDP","IndicatorName":"GDP","Date":"2020","Value":1.5,"Unit":"","URL":"https://data.worldbank.org/indicator/NY.GDP"},)"
                  R"({"Country":"C2","CountryID":"C2","Indicator":"NY.GDP","IndicatorName":"GDP","Date":"2020","Value":1.5,"Unit":"","URL":"https://data.worldbank.org/indicator/NY.GDP"}],)"
                  R"("message":"found 3 data points from world_bank for query \"q\"","success":true})");
  const auto ev = stest::Lines(ch_);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1], R"(end c_macro_search id-1 {"results":[{"query":"q","source":"world_bank","fields":[)"
                   R"({"key":"country","name":"国家"},{"key":"indicator_name","name":"指标"},{"key":"date","name":"年份"},)"
                   R"({"key":"value","name":"数值"},{"key":"unit","name":"单位"}],"rows":[)"
                   R"({"country":"C0","date":"2020","indicator_name":"GDP","unit":"","value":1.5},)"
                   R"({"country":"C1","date":"2020","indicator_name":"GDP","unit":"","value":1.5},)"
                   R"({"country":"C2","date":"2020","indicator_name":"GDP","unit":"","value":1.5}]}]})");
}

TEST_F(MacroSearchTest, PointsSeenInAnEarlierQueryAreLeftOutAndValuesAsTextAreRead) {
  host_->Answers["a"] = {.Source = "world_bank", .Items = {point("CN", "2020", R"("12.5")")}};
  host_->Answers["b"] = {.Source = "world_bank", .Items = {point("CN", "2020")}};
  host_->Answers["c"] = {.Source = "world_bank", .Items = {R"({"value":3})", point("US", "2019", R"("n/a")")}};
  const auto lines = base::Split(call(R"({"type":"macro","queries":["a","b","c"]})"), "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("Value":12.5)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("Country":"US")"), std::string::npos) << "the row without an indicator is dropped";
  EXPECT_NE(lines[1].find(R"("Value":0,)"), std::string::npos) << lines[1];
  const auto end = stest::Lines(ch_)[1];
  EXPECT_EQ(end.find(R"("query":"b")"), std::string::npos) << end;
}

TEST_F(MacroSearchTest, TheHostSearcherIsUsedAloneWithTheArgumentsAndEmptyAnswersFallBack) {
  datasource::dstest::ScriptedService worldBank({{200, "[]"}});
  const datasource::Endpoints addr = worldBank.Addresses();
  auto cfg = std::make_shared<configs::WebSearchConfig>();
  cfg->DataSources = {{.Name = "world_bank", .Enabled = true, .Ratio = 100}};
  tool_.WebSearchConfig = [cfg] { return cfg; };
  tool_.Addresses = &addr;
  host_->Hits = {Hit(0, "W", "w1")};
  const std::string text = call(R"({"type":"macro","queries":["gdp"],"macro_args":{"indicator":"X","language":"en"}})");
  EXPECT_EQ(worldBank.Count(), 0u) << "the host answered, even with nothing";
  ASSERT_EQ(host_->AskedFor().size(), 1u);
  EXPECT_EQ(host_->AskedFor()[0].Macro->Indicator, "X");
  EXPECT_EQ(host_->AskedFor()[0].Macro->Language, "en");
  EXPECT_EQ(text.find("<search_results>"), 0u) << text;
  EXPECT_EQ(stest::Lines(ch_).back(),
            R"(end c_macro_search id-1 {"results":[{"query":"gdp","source":"web","fields":[)"
            R"({"key":"title","name":"标题"},{"key":"url","name":"链接"},{"key":"summary","name":"摘要"}],)"
            R"("rows":[{"summary":"about W","title":"W","url":"w1"}]}]})");
}

// Without a host searcher the World Bank is asked directly.
class MacroSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_->DataSources = {{.Name = "world_bank", .Enabled = true, .Ratio = 100}};
    tool_.CtxMgr = host_;
    tool_.WebSearchConfig = [this] { return cfg_; };
    tool_.SourceLimits = &datasource::dstest::NoWaits();
  }
  std::string call(std::string_view args) { return TextOf(tool_.Call(ch_, Args(args))); }
  std::shared_ptr<configs::WebSearchConfig> cfg_ = std::make_shared<configs::WebSearchConfig>();
  std::shared_ptr<stest::FakeHost> host_ = std::make_shared<stest::FakeHost>();
  SearchTool tool_;
  extagent::testing::EventChannel ch_;
};

constexpr std::string_view kIndicators =
    R"([{"page":1,"pages":1},[{"id":"A.1","name":"a"},{"id":"","name":"none"},{"id":"C.3","name":"c"},{"id":"D.4","name":"d"},{"id":"E.5","name":"e"}]])";

TEST_F(MacroSourcesTest, AnIndicatorIsFetchedDirectlyElseTheQueryIsSearchedFirst) {
  datasource::dstest::ScriptedService wb({{200, R"([{"pages":1},[{"country":{"id":"CN","value":"China"},"date":"2020","value":2}]])"}});
  const datasource::Endpoints addr = wb.Addresses();
  tool_.Addresses = &addr;
  (void)call(R"({"type":"macro","queries":["ignored"],"macro_args":{"indicator":"NY.GDP","country":"CN"}})");
  ASSERT_EQ(wb.Count(), 1u);
  EXPECT_EQ(wb.Seen()[0].Target, "/v2/zh/country/CN/indicator/NY.GDP?format=json&page=1&per_page=200");

  datasource::dstest::ScriptedService chain({{200, std::string(kIndicators)},
                                             {200, R"([{"pages":1},[{"date":"2020","value":1}]])"}});
  const datasource::Endpoints addr2 = chain.Addresses();
  tool_.Addresses = &addr2;
  const std::string text = call(R"({"type":"macro","queries":["gdp growth"]})");
  const auto seen = chain.Seen();
  ASSERT_EQ(seen.size(), 4u) << "one search, then the first three indicators (one without an id is no indicator)";
  EXPECT_EQ(seen[0].Target, "/v2/indicator?q=gdp+growth&format=json&per_page=20");
  std::vector<std::string> data = {seen[1].Target, seen[2].Target, seen[3].Target};
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data, (std::vector<std::string>{"/v2/zh/country/all/indicator/A.1?format=json&page=1&per_page=200",
                                            "/v2/zh/country/all/indicator/C.3?format=json&page=1&per_page=200",
                                            "/v2/zh/country/all/indicator/D.4?format=json&page=1&per_page=200"}));
  EXPECT_NE(text.find(R"("message":"found 3 data points from world_bank for query \"gdp growth\"")"), std::string::npos)
      << text;
}

TEST_F(MacroSourcesTest, AnInvalidCountryFailsTheQueryWithoutRetryAndTheWebAnswers) {
  datasource::dstest::ScriptedService wb({{200, "[]"}});
  const datasource::Endpoints addr = wb.Addresses();
  tool_.Addresses = &addr;
  host_->Hits = {Hit(0, "W", "w1")};
  const std::string text = call(R"({"type":"macro","queries":["q"],"macro_args":{"indicator":"X","country":"China"}})");
  EXPECT_EQ(wb.Count(), 0u);
  EXPECT_EQ(text.find("<search_results>"), 0u) << text;
  ASSERT_EQ(host_->Searches().size(), 1u);
  EXPECT_EQ(host_->Searches()[0].SearchType, "macro");
}

TEST_F(MacroSourcesTest, SourcesDisabledOrOutsideTheRatioAnswerFromTheWeb) {
  cfg_->DataSources = {{.Name = "world_bank", .Enabled = true, .Ratio = 0}};
  host_->User = desktop::HostUser{.ID = "u1"};
  EXPECT_EQ(call(R"({"type":"macro","queries":["q"]})"), prompt::SearchNoResultsResp());
  EXPECT_EQ(stest::Lines(ch_).back(), "end c_macro_search id-1 {}");
}

}  // namespace
}  // namespace adk::extagent::toolpack::search
