#include "quillo/core/store/store.h"

#include <gtest/gtest.h>

#include <limits>

#include "testsupport/ok.h"

namespace quillo::core::store {
namespace {

TEST(DecimalIDTest, CompareOrdersNumericallyWhateverTheLength) {
  struct tc {
    const char *a, *b;
    int want;
  };
  const tc cases[] = {
      {"9", "10", -1},
      {"10", "9", 1},
      {"007", "7", 0},
      {"123456789012345678901234567890", "99", 1},
      {"12a", "1", -1},  // not a decimal id: counts as empty
      {"", "0", -1},
      {"x", "y", 0},
      {"000", "0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(compareDecimalIDs(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(DecimalIDTest, NormalizeAndParseExplainWhatIsWrong) {
  EXPECT_EQ(normalizeDecimalID("000").value_or("?"), "0");
  EXPECT_EQ(normalizeDecimalID("0042").value_or("?"), "42");
  EXPECT_EQ(normalizeDecimalID("").error().Text(), "decimal ID is empty");
  EXPECT_EQ(normalizeDecimalID("12a").error().Text(), "decimal ID \"12a\" contains a non-digit");
  EXPECT_EQ(normalizeDecimalID("-1").error().Text(), "decimal ID \"-1\" contains a non-digit");

  EXPECT_EQ(parseDecimalID("42", "group_id").value_or(0), 42);
  EXPECT_EQ(parseDecimalID("0", "group_id").error().Text(), "rollout: group_id must be positive, got \"0\"");
  EXPECT_EQ(parseDecimalID("-3", "message_id").error().Text(), "rollout: message_id must be positive, got \"-3\"");
  EXPECT_EQ(parseDecimalID("x1", "group_id").error().Text(),
            "rollout: invalid group_id \"x1\": strconv.ParseInt: parsing \"x1\": invalid syntax");
  auto big = parseDecimalID("99999999999999999999", "group_id");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().Text().find("value out of range"), std::string::npos) << big.error().Text();
}

TEST(PagingTest, BoundsClampOffsetAndLimit) {
  using bounds = std::pair<int64_t, int64_t>;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(pageBounds(0, 0, 3), (bounds{0, 3}));
  EXPECT_EQ(pageBounds(-2, 2, 3), (bounds{0, 2}));
  EXPECT_EQ(pageBounds(5, 2, 3), (bounds{3, 3}));
  EXPECT_EQ(pageBounds(1, -1, 3), (bounds{1, 3}));
  EXPECT_EQ(pageBounds(2, kMax, 3), (bounds{2, 3}));
  EXPECT_EQ(pageBounds(kMax, kMax, 3), (bounds{3, 3}));
}

TEST(HistoryFilterTest, HiddenInjectedRecordsAreLeftOutInOrder) {
  std::vector<EventRecord> recs = {
      {.EventType = "user.input", .Data = R"({"text":"a"})"},
      {.EventType = "component.end", .Data = R"({"type":"c_custom"})"},
      {.EventType = "user.input", .Data = R"({"_host_environment_context":"<environment_context></environment_context>"})"},
      {.EventType = "component.end", .Data = R"({"type":"c_expert_info"})"},
      {.EventType = "run.end", .Data = "{}"},
  };
  auto kept = withoutHiddenSystemInjectRecords(recs);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], recs[0]);
  EXPECT_EQ(kept[1], recs[3]);
  EXPECT_EQ(kept[2], recs[4]);
}

TEST(TransientEventTest, OnlyErrorsWarningsAndContentDeltasAreTransient) {
  for (const char* t : {"error", "warning", "component.content"}) EXPECT_TRUE(isTransientEventType(t)) << t;
  for (const char* t : {"Error", "component.end", "user.input", ""}) EXPECT_FALSE(isTransientEventType(t)) << t;
}

}  // namespace
}  // namespace quillo::core::store
