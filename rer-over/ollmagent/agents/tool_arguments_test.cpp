#include "rer-over/ollmagent/agents/tool_arguments.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace rer_over::ollmagent::agents {
namespace {

// What a model sends is handed on to tools, hosts and connectors as it is written back: key order,
// nesting, numbers and text must survive the round trip.
TEST(ToolArguments, WrittenBackInTheCallsOrderWithThePeersEscaping) {
  auto args = ToolArguments::Decode(
      R"({"zeta":"é中😀 <a&b> \u2028 \"q\" \\ \n","alpha":{"y":[1,2.50,-0.0,1e21,1e-7,true,null],"x":{}},)"
      R"("dup":1,"mid":[],"dup":"last","small":-9007199254740992,"s":"\ud800"})");
  ASSERT_OK(args);
  EXPECT_EQ(args->Keys(), (std::vector<std::string>{"zeta", "alpha", "dup", "mid", "small", "s"}));
  auto text = args->MarshalJSON();
  ASSERT_OK(text);
  EXPECT_EQ(*text,
            R"({"zeta":"é中😀 \u003ca\u0026b\u003e \u2028 \"q\" \\ \n","alpha":{"y":[1,2.5,-0,1e+21,1e-7,true,null],"x":{}},)"
            R"("dup":"last","mid":[],"small":-9007199254740992,"s":"�"})");
  EXPECT_EQ(args->JSON("alpha"), R"({"y":[1,2.5,-0,1e+21,1e-7,true,null],"x":{}})");
  EXPECT_EQ(args->JSON("absent"), std::nullopt);
}

TEST(ToolArguments, TypedReadsTakeOnlyTheirKind) {
  auto args = ToolArguments::Decode(
      R"({"s":"x","i":3,"whole":3.0,"exp":1e3,"frac":3.5,"huge":1e300,"neg":-7,"b":false,"n":null,"o":{"i":1}})");
  ASSERT_OK(args);
  const struct {
    std::string key;
    std::optional<int64_t> i;
    std::optional<std::string> s;
    std::optional<bool> b;
  } cases[] = {
      {"s", std::nullopt, "x", std::nullopt},
      {"i", 3, std::nullopt, std::nullopt},
      {"whole", 3, std::nullopt, std::nullopt},
      {"exp", 1000, std::nullopt, std::nullopt},
      {"frac", std::nullopt, std::nullopt, std::nullopt},
      {"huge", std::nullopt, std::nullopt, std::nullopt},
      {"neg", -7, std::nullopt, std::nullopt},
      {"b", std::nullopt, std::nullopt, false},
      {"n", std::nullopt, std::nullopt, std::nullopt},
      {"o", std::nullopt, std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(args->Int(c.key), c.i) << c.key;
    EXPECT_EQ(args->String(c.key), c.s) << c.key;
    EXPECT_EQ(args->Bool(c.key), c.b) << c.key;
    EXPECT_EQ(args->Has(c.key), c.key != "absent") << c.key;
  }
}

// Integers beyond 2^53 keep every digit: read as doubles they would be handed on rounded.
TEST(ToolArguments, LargeIntegersKeepTheirDigits) {
  auto args = ToolArguments::Decode(R"({"id":9007199254740993,"u":12345678901234567890,"m":-9223372036854775808})");
  ASSERT_OK(args);
  EXPECT_EQ(args->MarshalJSON().value_or(""), R"({"id":9007199254740993,"u":12345678901234567890,"m":-9223372036854775808})");
  EXPECT_EQ(args->Int("id"), 9007199254740993);
  EXPECT_EQ(args->Int("m"), INT64_MIN);
  EXPECT_EQ(args->Int("u"), std::nullopt);
}

TEST(ToolArguments, OnlyAnObjectDecodes) {
  const struct {
    std::string text;
    std::string err;
  } cases[] = {
      {"[1]", "decode value: want an object, got an array"},
      {"\"s\"", "decode value: want an object, got a string"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
  };
  for (const auto& c : cases) {
    auto args = ToolArguments::Decode(c.text);
    ASSERT_FALSE(args) << c.text;
    EXPECT_EQ(args.error().Text(), c.err) << c.text;
  }
  auto empty = ToolArguments::Decode("");
  ASSERT_OK(empty);
  EXPECT_EQ(empty->MarshalJSON().value_or(""), "{}");
  auto null = ToolArguments::Decode("null");
  ASSERT_OK(null);
  EXPECT_EQ(null->MarshalJSON().value_or(""), "{}");
}

}  // namespace
}  // namespace rer_over::ollmagent::agents
