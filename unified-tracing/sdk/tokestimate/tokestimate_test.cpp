#include "unified-tracing/sdk/tokestimate/tokestimate.h"

#include <gtest/gtest.h>

namespace unified_tracing::sdk::tokestimate {
namespace {

TEST(TokEstimateTest, DefaultCoefficients) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"hello world", 3},   // ten letters; the space between two letters is free
      {"a, b", 2},          // 0.6 + 1.0 + 0.7
      {"2024-01-02", 10},   // eight digits and two hyphens
      {"x = 1", 3},         // 0.3 + 1.4 + 0.6 + 1.0
      {"abcde", 2},         // 1.5 rounds away from zero
      {"你好世界", 2},      // 2.4
      {" a", 1},            // a leading space counts
      {"a ", 1},            // and a trailing one
      {"a\tb", 1},          // a tab is other: 0.3 + 0.6 + 0.3
      {"é", 1},             // a letter beyond ASCII is other: 0.6
      {"\xff", 1},          // an invalid byte is U+FFFD, other
      {"。，", 2},          // Unicode punctuation
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens("any-model", c.text), c.want) << c.text;
}

TEST(TokEstimateTest, RegistryResolvesTheFirstMatchingFragment) {
  Registry r;
  r.RegisterCoefficients("GPT", {.English = 1, .DigitalAndPunct = 1, .Others = 1, .Space = 1});
  r.RegisterCoefficients("gpt-4", {.English = 10});
  EXPECT_EQ(EstimateTokensWith(&r, "openai/Gpt-4o", "abc"), 3);  // the first rule, in any case
  EXPECT_EQ(EstimateTokensWith(&r, "claude", "abcdefghij"), 3);  // no rule: the defaults
  EXPECT_EQ(EstimateTokensWith(nullptr, "gpt", "abcdefghij"), 3);

  auto global = std::make_shared<Registry>();
  global->RegisterCoefficients("", {.English = 2});  // an empty fragment matches every model
  SetGlobalRegistry(global);
  EXPECT_EQ(EstimateTokens("m", "ab"), 4);
  SetGlobalRegistry(nullptr);
  EXPECT_EQ(EstimateTokens("m", "ab"), 1);
}

}  // namespace
}  // namespace unified_tracing::sdk::tokestimate
