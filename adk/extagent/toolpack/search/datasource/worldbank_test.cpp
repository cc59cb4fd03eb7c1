#include <gtest/gtest.h>

#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "adk/extagent/toolpack/search/datasource/datasource_testing.h"
#include "base/fmt.h"
#include "testsupport/ok.h"

namespace adk::extagent::toolpack::search::datasource {
namespace {

using dstest::Reply;
using dstest::ScriptedService;

std::string wbPage(int page, int pages, std::string_view entries) {
  return base::Sprintf(R"([{"page":%d,"pages":%d,"per_page":200,"total":9},%s])", page, pages, entries);
}

constexpr std::string_view kTwoPoints =
    R"json([{"indicator":{"id":"NY.GDP.MKTP.CD","value":"GDP (current US$)"},"country":{"id":"CN","value":"China"},"countryiso3code":"CHN","date":"2020","value":1.4687744162801e+13,"unit":"","obs_status":"","decimal":0},
        {"indicator":{"id":"NY.GDP.MKTP.CD","value":"GDP (current US$)"},"country":{"id":"CN","value":"China"},"date":"2019","value":null},
        {"indicator":{"value":"GDP"},"country":"odd","date":2018,"value":"12.5","unit":"USD"}])json";

TEST(WorldBankTest, OpenDataReadsPagesIntoRows) {
  ScriptedService svc({{200, wbPage(1, 1, kTwoPoints)}});
  const Endpoints addr = svc.Addresses();
  QueryDataSourceTool client{.Addresses = &addr};
  auto got = client.QueryWorldBank(base::Context::Background(), "open_data",
                                   {{"indicator", std::string("NY.GDP.MKTP.CD")},
                                    {"country", std::string("CHN;usa")},
                                    {"date_range", std::string("2015:2020")},
                                    {"language", std::string("en")}});
  ASSERT_OK(got);
  ASSERT_EQ(svc.Count(), 1u) << "one page";
  EXPECT_EQ(svc.Seen()[0].Target,
            "/v2/en/country/CHN;usa/indicator/NY.GDP.MKTP.CD?date=2015%3A2020&format=json&lang=en&page=1&per_page=200");
  ASSERT_EQ(got->Rows.size(), 2u) << "the null value is left out";
  EXPECT_EQ(got->Rows[0],
            R"json({"country":"China","country_id":"CN","date":"2020","indicator":"NY.GDP.MKTP.CD","indicator_name":"GDP (current US$)","value":1.4687744162801e+13})json");
  EXPECT_EQ(got->Rows[1],
            R"({"country":"","country_id":"","date":"2018","indicator":"NY.GDP.MKTP.CD","indicator_name":"GDP","unit":"USD","value":"12.5"})");
  EXPECT_TRUE(got->Text.ends_with(R"(],"message":"found 2 data points for NY.GDP.MKTP.CD","success":true})"))
      << got->Text;
}

TEST(WorldBankTest, PagingFollowsTheMetadataUpToFivePages) {
  struct Case {
    const char* name;
    int pages;
    size_t requests;
  };
  const Case cases[] = {{"twelve pages", 12, 5}, {"one page", 1, 1}, {"three pages", 3, 3}};
  const std::string entry = R"([{"country":{"id":"CN","value":"China"},"date":"2020","value":1}])";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc({{200, wbPage(1, c.pages, entry)}});
    const Endpoints addr = svc.Addresses();
    QueryDataSourceTool client{.Addresses = &addr};
    auto got = client.QueryWorldBank(base::Context::Background(), "open_data", {{"indicator", std::string("X.Y")}});
    ASSERT_OK(got);
    ASSERT_EQ(svc.Count(), c.requests);
    EXPECT_EQ(got->Rows.size(), c.requests);
    EXPECT_EQ(svc.Seen().back().Target,
              "/v2/zh/country/all/indicator/X.Y?format=json&page=" + std::to_string(c.requests) + "&per_page=200");
  }
}

TEST(WorldBankTest, LaterPagesThatFailKeepWhatWasRead) {
  const std::string entry = R"([{"date":"2020","value":1}])";
  for (const Reply& second : {Reply{404, "gone"}, Reply{200, "[]"}, Reply{200, "{}"}}) {
    SCOPED_TRACE(second.Body);
    ScriptedService svc({{200, wbPage(1, 3, entry)}, second});
    const Endpoints addr = svc.Addresses();
    QueryDataSourceTool client{.Addresses = &addr, .Limits = &dstest::NoWaits()};
    auto got = client.QueryWorldBank(base::Context::Background(), "open_data", {{"indicator", std::string("X")}});
    ASSERT_OK(got);
    EXPECT_EQ(got->Rows.size(), 1u);
    EXPECT_EQ(svc.Count(), 2u);
  }
}

TEST(WorldBankTest, FirstPageAnswersThatFail) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;  // a prefix
  };
  const Case cases[] = {
      {"the service's error object", R"([{"message":[{"id":"120","value":"Invalid value"}]}])",
       "[6] invalid world_bank data response: no data"},
      {"no array", R"({"a":1})", "[6] unmarshal world_bank data response: "},
      {"no JSON", "<html>", "[6] unmarshal world_bank data response: "},
      {"bad metadata", R"(["x",[]])", "[6] unmarshal world_bank metadata: "},
      {"bad entries", R"([{"pages":1},{"a":1}])", "[6] unmarshal world_bank data entries: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService svc({{200, c.body}});
    const Endpoints addr = svc.Addresses();
    QueryDataSourceTool client{.Addresses = &addr};
    auto got = client.QueryWorldBank(base::Context::Background(), "open_data", {{"indicator", std::string("X")}});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
  }
  ScriptedService empty({{200, R"([{"page":0,"pages":0},null])"}});
  const Endpoints addr = empty.Addresses();
  QueryDataSourceTool client{.Addresses = &addr};
  auto none = client.QueryWorldBank(base::Context::Background(), "open_data", {{"indicator", std::string("X")}});
  ASSERT_OK(none);
  EXPECT_EQ(none->Text, R"({"data":null,"message":"found 0 data points for X","success":true})");
}

TEST(WorldBankTest, ParametersAreValidatedBeforeAnyRequest) {
  struct Case {
    const char* name;
    Params params;
    std::string text;
  };
  const std::string ind = "NY.GDP.MKTP.CD";
  const Case cases[] = {
      {"full country name", {{"indicator", ind}, {"country", std::string("China")}},
       "[3] invalid country \"China\": must be ISO3 codes separated by semicolons"},
      {"digit in a code", {{"indicator", ind}, {"country", std::string("CN1")}},
       "[3] invalid country \"CN1\": must be ISO3 codes separated by semicolons"},
      {"empty country", {{"indicator", ind}, {"country", std::string("")}},
       "[3] invalid country \"\": must be ISO3 codes separated by semicolons"},
      {"path in the country", {{"indicator", ind}, {"country", std::string("CN/../x")}},
       "[3] invalid country \"CN/../x\": must be ISO3 codes separated by semicolons"},
      {"dash in the indicator", {{"indicator", std::string("GDP-2020")}},
       "[3] invalid indicator \"GDP-2020\": must contain only alphanumeric, dot, underscore characters"},
      {"upper-case language", {{"indicator", ind}, {"language", std::string("EN")}},
       "[3] invalid language \"EN\": must be zh or en"},
      {"empty language", {{"indicator", ind}, {"language", std::string("")}},
       "[3] invalid language \"\": must be zh or en"},
      {"no indicator", {{"country", std::string("CN")}}, "[3] indicator is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryDataSourceTool client;  // nothing may be sent: there is no service
    auto got = client.QueryWorldBank(base::Context::Background(), "open_data", c.params);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.text);
  }
  QueryDataSourceTool client;
  auto unknown = client.QueryWorldBank(base::Context::Background(), "series", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "[5] unknown world_bank api: series");
}

TEST(WorldBankTest, IndicatorSearch) {
  const std::string note(250, 'n');
  ScriptedService svc({{200, R"([{"page":1,"pages":1},[{"id":"NY.GDP.MKTP.CD","name":"GDP","sourceNote":")" + note +
                                    R"(","sourceOrganization":"WB","unit":""},{"id":"","name":"skipped"},{"id":"SP.POP","name":"Population","unit":"people"}]])"}});
  const Endpoints addr = svc.Addresses();
  QueryDataSourceTool client{.Addresses = &addr};
  auto got =
      client.QueryWorldBank(base::Context::Background(), "search_indicators", {{"query", std::string("gdp growth")}});
  ASSERT_OK(got);
  EXPECT_EQ(svc.Seen()[0].Target, "/v2/indicator?q=gdp+growth&format=json&per_page=20");
  ASSERT_EQ(got->Rows.size(), 2u);
  EXPECT_EQ(got->Rows[0], R"({"indicator_id":"NY.GDP.MKTP.CD","name":"GDP","source_note":")" + std::string(200, 'n') +
                              R"(...","source_organization":"WB"})");
  EXPECT_EQ(got->Rows[1],
            R"({"indicator_id":"SP.POP","name":"Population","source_note":"","source_organization":"","unit":"people"})");
  EXPECT_TRUE(got->Text.ends_with(R"("message":"found 2 indicators","success":true})"));

  ScriptedService short_({{200, "[1]"}});
  const Endpoints addr2 = short_.Addresses();
  QueryDataSourceTool c2{.Addresses = &addr2};
  auto bad = c2.QueryWorldBank(base::Context::Background(), "search_indicators", {{"query", std::string("x")}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "[6] invalid world_bank indicator response");
}

}  // namespace
}  // namespace adk::extagent::toolpack::search::datasource
