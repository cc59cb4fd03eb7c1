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

TEST(ContextSnapshotTest, CompactionIsOfferedFromFortyPercentRoundedUp) {
  struct Case {
    int64_t tokens, compactionLimit;
    bool can;
    std::string reason;
  };
  // 40 % of 361 is 144.4: 145 tokens are needed.
  const std::vector<Case> cases = {
      {144, 361, false, "below_threshold"}, {145, 361, true, ""}, {144, 360, true, ""},
      {0, 1, false, "below_threshold"},     {50, 0, false, "unsupported"}, {50, -3, false, "unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.tokens) + "/" + std::to_string(c.compactionLimit));
    const ContextSnapshot s = NewContextSnapshot(c.tokens, 1000, c.compactionLimit);
    EXPECT_EQ(s.CanCompact, c.can);
    EXPECT_EQ(s.UnavailableReason, c.reason);
    EXPECT_EQ(s.Limit, 1000);
    const double want = c.compactionLimit > 0 ? 100.0 * double(c.tokens) / double(c.compactionLimit) : 0;
    EXPECT_DOUBLE_EQ(s.UsagePercent, want);
  }
}

}  // namespace
}  // namespace adk::sandbox::tokenusage
