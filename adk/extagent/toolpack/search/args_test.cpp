#include <gtest/gtest.h>

#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/extagent/toolpack/search/search_testing.h"
#include "base/json_record.h"

namespace adk::extagent::toolpack::search {
namespace {

// repaired is the call's arguments after repair, written as JSON, or the text the model gets.
std::string repaired(std::string_view json) {
  auto got = internal::parseSearchArguments(stest::Args(json));
  if (!got.Args) return "refused: " + got.Problem;
  return base::record::Marshal(*got.Args).value();
}

TEST(SearchArgumentsTest, QueriesAreTrimmedKeptToThreeAndASingleTextIsAList) {
  struct Case {
    const char* name;
    std::string_view args;
    std::string want;
  };
  const std::string noQueries = "refused: " + prompt::SearchNoQueriesResp();
  const Case cases[] = {
      {"blanks dropped, first three kept", R"({"queries":["a"," ","b ","c","d"]})",
       R"({"brief":"","queries":["a","b","c"]})"},
      {"one text", R"({"queries":" x ","brief":"b"})", R"({"brief":"b","queries":["x"]})"},
      {"a blank text", R"({"queries":"  "})", noQueries},
      {"none", R"({"brief":"b"})", noQueries},
      {"unknown keys are ignored", R"({"queries":["q"],"action":"search","open":[1]})",
       R"({"brief":"","queries":["q"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repaired(c.args), c.want);
  }
}

TEST(SearchArgumentsTest, TheOptionalObjectsAreRepairedOrDropped) {
  struct Case {
    const char* name;
    std::string_view args;
    std::string want;
  };
  const Case cases[] = {
      {"a JSON text with a number as text", R"({"queries":["q"],"academic_args":"{\"max_results\":\"5\"}"})",
       R"({"brief":"","queries":["q"],"academic_args":{"max_results":5}})"},
      {"a one-element list with a decimal year", R"({"queries":["q"],"academic_args":[{"year_start":2019.7}]})",
       R"({"brief":"","queries":["q"],"academic_args":{"year_start":2019}})"},
      {"a number that cannot be one drops both objects",
       R"({"queries":["q"],"academic_args":{"max_results":true},"macro_args":{"country":"CN"}})",
       R"({"brief":"","queries":["q"]})"},
      {"text numbers: decimal, blank, garbage",
       R"({"queries":["q"],"academic_args":{"year_start":" 2019.9 ","year_end":"","max_results":"many"}})",
       R"({"brief":"","queries":["q"],"academic_args":{"year_start":2019}})"},
      {"sort order is case-sensitive; negatives become 0",
       R"({"queries":["q"],"academic_args":{"sort_by":"Date","year_end":-5,"max_results":3}})",
       R"({"brief":"","queries":["q"],"academic_args":{"max_results":3}})"},
      {"macro fields trimmed, language checked",
       R"({"queries":["q"],"macro_args":{"country":" CN ","indicator":" NY.GDP ","language":"ZH"}})",
       R"({"brief":"","queries":["q"],"macro_args":{"country":"CN","indicator":"NY.GDP"}})"},
      {"other shapes are dropped", R"({"queries":["q"],"academic_args":[{},{}],"macro_args":7})",
       R"({"brief":"","queries":["q"]})"},
      {"a text that is no object", R"({"queries":["q"],"academic_args":"[1]","macro_args":"null"})",
       R"({"brief":"","queries":["q"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repaired(c.args), c.want);
  }
}

TEST(SearchArgumentsTest, ArgumentsThatDoNotDecodeAreRefusedWithTheFirstError) {
  const std::string got = repaired(R"({"queries":["q"],"academic_args":{"max_results":true},"type":5})");
  EXPECT_TRUE(got.starts_with("refused: " + prompt::SearchParseArgsFailedResp("").substr(0, 10))) << got;
  EXPECT_NE(got.find("max_results"), std::string::npos) << "the first decoding's error: " << got;
  const std::string list = repaired(R"({"queries":[1]})");
  EXPECT_TRUE(list.starts_with("refused: ")) << list;
}

}  // namespace
}  // namespace adk::extagent::toolpack::search
