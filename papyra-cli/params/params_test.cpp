#include "papyra-cli/params/params.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "papyra-cli/sys/system_testing.h"
#include "testsupport/ok.h"

namespace papyra_cli::params {
namespace {

using testing::Fake;

TEST(KVArgsToJSON, TypesEachValueAndSortsTheKeys) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"keyword=test", "page_size=10", "with_total=true", "ids=[1,2]"},
       R"({"ids":[1,2],"keyword":"test","page_size":10,"with_total":true})"},
      {{"version=1.0.0", "ratio=1.50", "code=007", "note="},
       R"({"code":7,"note":"","ratio":1.5,"version":"1.0.0"})"},
      {{"a=+5", "b=1.", "c=.5", "d=-", "e=1e5", "f=null", "g=false"},
       R"({"a":5,"b":1,"c":0.5,"d":"-","e":"1e5","f":null,"g":false})"},
      {{"big=12345678901234567890", "arr=[12345678901234567890,1.50]", "obj={\"b\":1,\"a\":\"<x>\"}"},
       R"({"arr":[12345678901234567890,1.50],"big":"12345678901234567890","obj":{"a":"\u003cx\u003e","b":1}})"},
      {{"k=1", "k=2", "dotted.key=a=b", "bad=[1,"}, R"({"bad":"[1,","dotted.key":"a=b","k":2})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(IsKVArgs(c.args));
    auto got = KVArgsToJSON(c.args);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
  auto bad = KVArgsToJSON({"a=1", "=x"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid key=value pair: =x");
  EXPECT_FALSE(IsKVArgs({"a=1", "{b=2}"}));
  EXPECT_FALSE(IsKVArgs({"a=1", "b"}));
  EXPECT_FALSE(IsKVArgs({}));
}

TEST(RepairJSON, QuotesBareKeysAndValues) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"{keyword:test,type:all}", R"({"keyword":"test","type":"all"})"},
      {"{a: 1, b: x y}", R"({"a":1,"b":"x y"})"},
      {"{tags:[a, b]}", R"({"tags":["a", "b"]})"},
      {"{items:[{a:1},{a:2}]}", R"({"items":[{"a":1},{"a":2}]})"},
      {"{a:NaN}", std::nullopt},
      {"{tags:[\n\"a\"]}", std::nullopt},
      {"[a]", std::nullopt},
      {"{a:\"q\\\"x\"}", R"({"a":"q\"x"})"},
      {"{a:}", R"({"a":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepairJSON(c.in), c.want) << c.in;
  EXPECT_TRUE(IsStrictJSONNumber("0x1p-2"));
  EXPECT_TRUE(IsStrictJSONNumber("Infinity"));
  EXPECT_TRUE(IsStrictJSONNumber("+007"));
  EXPECT_FALSE(IsStrictJSONNumber("1e999"));
  EXPECT_FALSE(IsStrictJSONNumber("x1"));
  EXPECT_FALSE(IsStrictJSONNumber(""));
}

TEST(ResolveParams, TakesEachSourceInItsTurn) {
  Fake f;
  f.in.Terminal = true;
  const auto resolve = [&](std::string args, std::string file, std::vector<std::string> pos) {
    return ResolveParams(f.s, args, file, pos);
  };
  EXPECT_EQ(resolve("", "", {}).value_or("?"), "{}");
  EXPECT_EQ(resolve("", "", {"--help", "42"}).value_or("?"), "42");
  EXPECT_EQ(resolve("", "", {"\"s\"", "ignored"}).value_or("?"), "\"s\"");
  EXPECT_EQ(resolve("", "", {R"({"keyword":)", R"("x"})"}).value_or("?"), R"({"keyword": "x"})");
  EXPECT_EQ(resolve("", "", {"{keyword:test,type:all}"}).value_or("?"), R"({"keyword":"test","type":"all"})");
  EXPECT_EQ(resolve("{a:1}", "", {"ignored"}).value_or("?"), R"({"a":1})");
  EXPECT_EQ(resolve("", "", {"k=v"}).value_or("?"), R"({"k":"v"})");
  const std::string file = f.home.Join("p.json");
  ASSERT_OK(base::fs::WriteFile(file, "  {\"f\":1}\n"));
  EXPECT_EQ(resolve("", file, {"x"}).value_or("?"), R"({"f":1})");
  EXPECT_EQ(resolve("", "", {"@" + file}).value_or("?"), R"({"f":1})");
  struct Failure {
    std::string args, file;
    std::vector<std::string> pos;
    std::string want;
  } failures[] = {
      {"{}", "x.json", {}, "--args and --file are mutually exclusive"},
      {"{a:NaN}", "", {}, "--args value is not valid JSON: {a:NaN}"},
      {"",
       "",
       {"--timeout"},
       "invalid JSON input: --timeout\nTip: on PowerShell, use key=value syntax instead:\n"
       "  papyra-cli <service> <action> key1=value1 key2=value2"},
      {"",
       f.home.Join("missing.json"),
       {},
       "failed to read file " + f.home.Join("missing.json") + ": open " + f.home.Join("missing.json") +
           ": no such file or directory"},
      {"", "", {"@"}, "failed to read file : open : no such file or directory"},
  };
  for (const auto& c : failures) {
    auto got = resolve(c.args, c.file, c.pos);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  ASSERT_OK(base::fs::WriteFile(file, ""));
  EXPECT_EQ(resolve("", file, {}).error().Text(), "file " + file + " is not valid JSON");

  // Piped standard input: read to its end, trimmed; only white space is {}.
  f.in.Terminal = false;
  f.in.Text = "  \n";
  EXPECT_EQ(resolve("", "", {}).value_or("?"), "{}");
  f.in.Text = " [1] \n";
  EXPECT_EQ(resolve("", "", {"-"}).value_or("?"), "[1]");
  f.in.Text = "nope";
  EXPECT_EQ(resolve("", "", {}).error().Text(), "stdin is not valid JSON");
}

}  // namespace
}  // namespace papyra_cli::params
