#include "velocli/suitejson/suitejson.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace velocli::suitejson {
namespace {

TEST(SuiteJSONInt32, TakesOnlyWholeNumbersWithinThirtyTwoBits) {
  struct intCase {
    std::string raw;
    std::optional<int32_t> want;
  };
  const intCase cases[] = {
      {"0", 0},
      {"-100", -100},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"-0", 0},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"1.5", {}},
      {"1.0", {}},
      {"1e2", {}},
      {"null", {}},
      {"\"5\"", {}},
      {"true", {}},
      {"[1]", {}},
  };
  for (const auto& c : cases) {
    auto got = Int32(c.raw, "response.error.error_code");
    if (c.want) {
      ASSERT_OK(got) << c.raw;
      EXPECT_EQ(*got, *c.want) << c.raw;
    } else {
      ASSERT_FALSE(got) << c.raw;
      EXPECT_TRUE(
          got.error().Text().starts_with("decode response.error.error_code: want a 32-bit integer, got "))
          << got.error().Text();
    }
  }
}

TEST(SuiteJSONOptString, NullIsNoneAndOtherKindsAreRefused) {
  auto none = OptString("null", "f");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
  auto text = OptString(R"("a\nb\u00e9")", "f");
  ASSERT_OK(text);
  EXPECT_EQ(**text, "a\nb\xc3\xa9");
  auto empty = OptString(R"("")", "f");
  ASSERT_OK(empty);
  EXPECT_EQ(**empty, "");
  for (const char* raw : {"5", "{}", "[]", "true"}) {
    auto got = OptString(raw, "response.log.message");
    ASSERT_FALSE(got) << raw;
    EXPECT_EQ(got.error().Text(), std::string("decode response.log.message: want a string, got ") + raw);
  }
}

TEST(SuiteJSONOptBool, ReadsTrueFalseAndNull) {
  EXPECT_EQ(OptBool("true", "f").value(), std::optional<bool>(true));
  EXPECT_EQ(OptBool("false", "f").value(), std::optional<bool>(false));
  EXPECT_EQ(OptBool("null", "f").value(), std::optional<bool>());
  EXPECT_FALSE(OptBool("1", "f"));
  EXPECT_FALSE(OptBool("\"true\"", "f"));
}

}  // namespace
}  // namespace velocli::suitejson
