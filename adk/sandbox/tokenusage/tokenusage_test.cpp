#include "adk/sandbox/tokenusage/tokenusage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "testsupport/ok.h"

namespace adk::sandbox::tokenusage {
namespace {

TEST(UsageEventTest, WritesKeysInOrderWithOmittedZeros) {
  UsageEvent bare;
  bare.RequestKind = "compact";
  bare.Status = "failed";
  UsageEvent full;
  full.RequestKind = "chat";
  full.Status = "completed";
  full.Usage = {100, 20, 120};
  full.UsageAvailable = true;
  full.Context = {120, 1000, 360, 100.0 / 3, false, "below_threshold"};
  struct Case {
    UsageEvent event;
    std::string want;
  };
  const std::vector<Case> cases = {
      {bare,
       R"({"request_kind":"compact","status":"failed","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0},)"
       R"("usage_available":false,"context":{"tokens":0,"usage_percent":0,"can_compact":false}})"},
      {full,
       R"({"request_kind":"chat","status":"completed","usage":{"input_tokens":100,"output_tokens":20,)"
       R"("total_tokens":120},"usage_available":true,"context":{"tokens":120,"limit":1000,"compaction_limit":360,)"
       R"("usage_percent":33.333333333333336,"can_compact":false,"unavailable_reason":"below_threshold"}})"},
  };
  for (const auto& c : cases) {
    auto got = c.event.MarshalJSON();
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(UsageEventTest, NonFinitePercentCannotBeWritten) {
  UsageEvent e;
  e.Context.UsagePercent = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(e.MarshalJSON().error().Text(), "json: unsupported value: NaN");
  e.Context.UsagePercent = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(e.MarshalJSON().error().Text(), "json: unsupported value: -Inf");
}

TEST(ManualCompactionTest, AllowedFromFortyPercentRoundedUp) {
  const struct {
    int64_t tokens, limit;
    bool want;
  } cases[] = {
      {60000, 150000, true}, {59999, 150000, false}, {2, 5, true},   {1, 5, false},  {145, 361, true},
      {144, 361, false},     {144, 360, true},       {0, 1, false},  {1, 1, true},   {50, 0, false},
      {50, -3, false},       {std::numeric_limits<int64_t>::max() / 10 * 4 + 4, std::numeric_limits<int64_t>::max(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(ManualCompactionAllowed(c.tokens, c.limit), c.want) << c.tokens << "/" << c.limit;
}

TEST(NormalizeContextTest, WorksFlagPercentAndReasonOutAgain) {
  struct Case {
    ContextSnapshot in;
    bool can;
    double percent;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{.Tokens = 50, .UsagePercent = 12, .CanCompact = true}, false, 0, "unsupported"},
      {{.Tokens = 50, .CompactionLimit = -3, .UnavailableReason = "custom"}, false, 0, "custom"},
      {{.Tokens = 399, .CompactionLimit = 1000, .UnavailableReason = "custom"}, false, 39.9, "below_threshold"},
      {{.Tokens = 400, .CompactionLimit = 1000, .UnavailableReason = "below_threshold"}, true, 40, ""},
      {{.Tokens = 1500, .CompactionLimit = 1000}, true, 150, ""},
  };
  for (const auto& c : cases) {
    const ContextSnapshot got = NormalizeContext({.Tokens = c.in.Tokens,
                                                  .Limit = 7,
                                                  .CompactionLimit = c.in.CompactionLimit,
                                                  .UsagePercent = c.in.UsagePercent,
                                                  .CanCompact = c.in.CanCompact,
                                                  .UnavailableReason = c.in.UnavailableReason});
    SCOPED_TRACE(std::to_string(c.in.Tokens) + "/" + std::to_string(c.in.CompactionLimit));
    EXPECT_EQ(got.CanCompact, c.can);
    EXPECT_DOUBLE_EQ(got.UsagePercent, c.percent);
    EXPECT_EQ(got.UnavailableReason, c.reason);
    EXPECT_EQ(got.Tokens, c.in.Tokens);
    EXPECT_EQ(got.Limit, 7);
  }
}

TEST(FinalizeTest, ChatTakesTheProviderTotalAsItsContext) {
  const FinalizeInput in{.ProviderUsage = Usage{.PromptTokens = 100, .CompletionTokens = 20},
                         .Context = {.Tokens = 5, .Limit = 1000, .CompactionLimit = 300}};
  auto chat = Finalize("chat", in);
  ASSERT_OK(chat);
  EXPECT_EQ(chat->RequestKind, "chat");
  EXPECT_EQ(chat->Status, "completed");
  EXPECT_EQ(chat->Usage, (UsageSummary{100, 20, 120}));
  EXPECT_TRUE(chat->UsageAvailable);
  EXPECT_EQ(chat->Context.Tokens, 120);
  EXPECT_TRUE(chat->Context.CanCompact);
  EXPECT_DOUBLE_EQ(chat->Context.UsagePercent, 40);
  EXPECT_EQ(chat->Context.Limit, 1000);

  auto compact = Finalize("compact", in);
  ASSERT_OK(compact);
  EXPECT_EQ(compact->Context.Tokens, 5) << "a compaction keeps the caller's count";
  EXPECT_EQ(compact->Usage.TotalTokens, 120);
  EXPECT_EQ(compact->Context.UnavailableReason, "below_threshold");

  // A provider total is kept as reported.
  auto reported = Finalize("chat", {.ProviderUsage = Usage{10, 2, 50}});
  ASSERT_OK(reported);
  EXPECT_EQ(reported->Usage.TotalTokens, 50);
  EXPECT_EQ(reported->Context.Tokens, 50);
}

TEST(FinalizeTest, WithoutProviderUsageOrWithAnUnknownKind) {
  auto none = Finalize("chat", {.Status = "failed", .Context = {.Tokens = 9}});
  ASSERT_OK(none);
  EXPECT_FALSE(none->UsageAvailable);
  EXPECT_EQ(none->Usage, UsageSummary{});
  EXPECT_EQ(none->Status, "failed");
  EXPECT_EQ(none->Context.Tokens, 9);
  EXPECT_EQ(none->Context.UnavailableReason, "unsupported");
  for (const char* kind : {"", "Chat", "summary"}) {
    auto bad = Finalize(kind, {});
    ASSERT_FALSE(bad) << kind;
    EXPECT_EQ(bad.error().Text(), "unsupported request_kind");
  }
}

TEST(DecodeContextTest, OnlyANonNegativeTokenCountMakesASnapshot) {
  auto zero = DecodeContext(R"({"context":{"tokens":0}})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Tokens, 0);
  EXPECT_EQ(zero->UnavailableReason, "unsupported");

  // What was stored is worked out again from tokens and compaction limit.
  auto stored = DecodeContext(
      R"({"request_kind":"chat","context":{"tokens":400,"limit":2000,"compaction_limit":1000,)"
      R"("usage_percent":3,"can_compact":false,"unavailable_reason":"below_threshold","extra":[1]}})");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, (ContextSnapshot{400, 2000, 1000, 40, true, ""}));

  for (const char* record : {
           R"({"context":{"tokens":-1}})",
           R"({"context":{"limit":5}})",
           R"({"context":{"tokens":null}})",
           R"({"usage":{}})",
           R"({"context":null})",
           R"({"context":[1]})",
           R"([{"context":{"tokens":3}}])",
           R"({"context":{"tokens":3.5}})",
           R"({"context":{"tokens":3,"limit":"9"}})",
           R"({"context":{"tokens":3})",
           "",
       }) {
    EXPECT_FALSE(DecodeContext(record)) << record;
  }
}

TEST(CompactionLimitTest, ThreeStepsByTheWindow) {
  const struct {
    int64_t window, want;
  } cases[] = {
      {0, 150000},      {-1, 150000},     {64000, 150000},  {128000, 150000}, {262144, 150000},
      {300000, 150000}, {349999, 150000}, {350000, 250000}, {499999, 250000}, {500000, 350000},
      {2000000, 350000},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactionLimit(c.window), c.want) << c.window;
}

}  // namespace
}  // namespace adk::sandbox::tokenusage
