#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// TZ zones are written as POSIX rules so the tests do not depend on installed zone files.
constexpr const char* kShanghai = "CST-8";
constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
constexpr const char* kKolkata = "IST-5:30";
constexpr const char* kLondon = "GMT0BST,M3.5.0/1,M10.5.0";

class TimeTest : public ::testing::Test {
 protected:
  // SetTZ switches the local zone; the zone the test found comes back at its end.
  void SetTZ(const char* tz) {
    tz_.reset();
    tz_.emplace(tz);
  }
  // At builds a UTC instant.
  static Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo), std::chrono::day(d)};
    return Time(std::chrono::duration_cast<Time::duration>(std::chrono::sys_days(ymd).time_since_epoch() +
                                                           hours(h) + minutes(mi) + seconds(s) +
                                                           nanoseconds(ns)));
  }

 private:
  std::optional<testsupport::ScopedTimeZone> tz_;
};

TEST_F(TimeTest, FormatRFC3339InLocalZone) {
  struct Case {
    const char* tz;
    Time t;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"UTC0", At(2024, 3, 5, 7, 8, 9), "2024-03-05T07:08:09Z"},
      {kShanghai, At(2024, 12, 31, 16, 30, 0), "2025-01-01T00:30:00+08:00"},
      {kNewYork, At(2024, 1, 15, 12, 0, 0), "2024-01-15T07:00:00-05:00"},
      {kNewYork, At(2024, 7, 15, 12, 0, 0), "2024-07-15T08:00:00-04:00"},
      {kKolkata, At(2024, 7, 15, 12, 0, 0), "2024-07-15T17:30:00+05:30"},
      // A zone that is not UTC but has offset zero still writes Z.
      {kLondon, At(2024, 1, 15, 12, 0, 0), "2024-01-15T12:00:00Z"},
      {kLondon, At(2024, 7, 15, 12, 0, 0), "2024-07-15T13:00:00+01:00"},
      {"UTC0", At(1969, 12, 31, 23, 59, 58, 500'000'000), "1969-12-31T23:59:58Z"},
  };
  for (const auto& c : cases) {
    SetTZ(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.tz;
  }
}

TEST_F(TimeTest, NanoFormTrimsTrailingZeros) {
  SetTZ(kShanghai);
  const Time base = At(2024, 5, 6, 1, 2, 3);
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "2024-05-06T09:02:03+08:00"},
      {123456789, "2024-05-06T09:02:03.123456789+08:00"},
      {120000000, "2024-05-06T09:02:03.12+08:00"},
      {1000, "2024-05-06T09:02:03.000001+08:00"},
      {1, "2024-05-06T09:02:03.000000001+08:00"},
  };
  for (const auto& [ns, want] : cases) EXPECT_EQ(FormatRFC3339(base + nanoseconds(ns), true), want) << ns;
  EXPECT_EQ(FormatRFC3339(base + nanoseconds(123456789)), "2024-05-06T09:02:03+08:00");
  EXPECT_EQ(FormatRFC3339UTC(base + nanoseconds(120000000), true), "2024-05-06T01:02:03.12Z") << "UTC whatever the zone";

  SetTZ("UTC0");
  // Before the epoch the fraction counts forward from the earlier second.
  EXPECT_EQ(FormatRFC3339(At(1969, 12, 31, 23, 59, 58, 500'000'000), true), "1969-12-31T23:59:58.5Z");
}

TEST_F(TimeTest, FormatDateAndSecondsOfDayAreLocal) {
  const Time t = At(2024, 1, 1, 16, 30, 15);
  SetTZ(kShanghai);
  EXPECT_EQ(FormatDate(t), "2024-01-02");
  EXPECT_EQ(LocalSecondsOfDay(t), 30 * 60 + 15);
  SetTZ(kNewYork);
  EXPECT_EQ(FormatDate(t), "2024-01-01");
  EXPECT_EQ(LocalSecondsOfDay(t), 11 * 3600 + 30 * 60 + 15);
}

TEST_F(TimeTest, ParseRFC3339ReadsBothForms) {
  const std::vector<std::pair<std::string, Time>> cases = {
      {"2024-03-05T07:08:09Z", At(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T15:08:09+08:00", At(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T01:38:09-05:30", At(2024, 3, 5, 7, 8, 9)},
      {"2024-03-05T07:08:09.5Z", At(2024, 3, 5, 7, 8, 9, 500'000'000)},
      {"2024-03-05T07:08:09.123456789Z", At(2024, 3, 5, 7, 8, 9, 123456789)},
      {"2024-03-05T07:08:09.1234567891234Z", At(2024, 3, 5, 7, 8, 9, 123456789)},
      {"2024-03-05T07:08:09,25Z", At(2024, 3, 5, 7, 8, 9, 250'000'000)},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0)},
      {"1969-12-31T23:59:59.75Z", At(1969, 12, 31, 23, 59, 59, 750'000'000)},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_OK(t) << in;
    EXPECT_EQ(*t, want) << in;
  }
  SetTZ(kKolkata);
  const Time t = At(2024, 7, 15, 12, 0, 0, 42);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(t, true)).value(), t);
}

TEST_F(TimeTest, ParseRFC3339ErrorTexts) {
  const std::string layout = R"("2006-01-02T15:04:05Z07:00")";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", R"(parsing time "abc" as )" + layout + R"(: cannot parse "abc" as "2006")"},
      {"", R"(parsing time "" as )" + layout + R"(: cannot parse "" as "2006")"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z" as )" + layout + R"(: cannot parse " 00:00:00Z" as "T")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z" as )" + layout + R"(: cannot parse "1-01T00:00:00Z" as "01")"},
      {"2024-01-01T00:00:00",
       R"(parsing time "2024-01-01T00:00:00" as )" + layout + R"(: cannot parse "" as "Z07:00")"},
      {"2024-01-01T00:00:00+0800",
       R"(parsing time "2024-01-01T00:00:00+0800" as )" + layout + R"(: cannot parse "+0800" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00Zjunk", R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00+25:00",
       R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00\xc3\xa9", R"(parsing time "2024-01-01T00:00:00\xc3\xa9" as )" + layout +
                                          R"(: cannot parse "\xc3\xa9" as "Z07:00")"},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_FALSE(t.has_value()) << in;
    EXPECT_EQ(t.error().Text(), want) << in;
  }
}

TEST(FormatDuration, WritesTheLargestUnits) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(100), "100ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(1), "1s"},
      {minutes(2), "2m0s"},
      {minutes(2) + milliseconds(1), "2m0.001s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(2) + seconds(3) + milliseconds(4), "1h2m3.004s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(1), "-1ns"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(ParseDuration, ReadsDurationTexts) {
  struct Case {
    const char* in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"5s", 5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"300ms", 300'000'000},
      {"1h30m", 5'400'000'000'000},
      {"1.5s", 1'500'000'000},
      {".5s", 500'000'000},
      {"2us", 2000},
      {"2\u00b5s", 2000},
      {"7ns", 7},
      {"9223372036854775807ns", 9223372036854775807},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, Duration(c.want)) << c.in;
  }
}

TEST(ParseDuration, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "time: invalid duration \"\""},
      {"5", "time: missing unit in duration \"5\""},
      {"5d", "time: unknown unit \"d\" in duration \"5d\""},
      {".s", "time: invalid duration \".s\""},
      {"s", "time: invalid duration \"s\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
