#include "adk/quillo-harness/agents/quilloperch/utils/dates.h"

#include <gtest/gtest.h>

#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace adk::quillo_harness::agents::quilloperch::utils {
namespace {

// sundayNight is 2026-03-01 (a Sunday) 23:30 UTC: Monday morning in China.
base::Time sundayNight() { return base::Time{} + std::chrono::seconds(1772407800); }

TEST(DatesTest, ChinaIsAheadOfUTC) {
  base::FakeClock clock(sundayNight());
  EXPECT_EQ(NowDateStr(clock), "2026年03月02日 星期一");
  EXPECT_EQ(NowDateISO(clock), "2026-03-02");
  EXPECT_EQ(DayInChina(sundayNight()), "2026年03月02日");
  EXPECT_EQ(NowDateISO(clock).size(), 10u);
  clock.Set(base::Time{} + std::chrono::seconds(-86400 * 365));  // 1969: still ten characters
  EXPECT_EQ(NowDateISO(clock), "1969-01-01");
}

TEST(DatesTest, TheZoneFileGivesEveryPeriod) {
  auto zone = internal::LoadZone(ChinaTimeZone);
  ASSERT_OK(zone);
  EXPECT_EQ(zone->OffsetAt(1772407800), 8 * 3600);
  EXPECT_EQ(zone->OffsetAt(583761600), 9 * 3600) << "daylight saving in the summer of 1988";
  EXPECT_EQ(zone->OffsetAt(4102444800), 8 * 3600) << "after the last transition";

  EXPECT_EQ(internal::LoadZone("../../etc/passwd").error().Text(), R"(time: invalid location name "../../etc/passwd")");
  EXPECT_EQ(internal::LoadZone("Mars/Olympus").error().Text(), "unknown time zone Mars/Olympus");
  EXPECT_EQ(internal::ParseZone("X", "TZif2 but cut short").error().Text(), "unknown time zone X");
}

TEST(DatesTest, WithoutTheZoneDatabaseTheTwoFallBackDifferently) {
  const base::Result<internal::Zone> missing = std::unexpected(base::New("unknown time zone Asia/Shanghai"));
  std::string str;
  std::string log = testsupport::CaptureLog([&] { str = internal::dateStr(sundayNight(), missing); });
  EXPECT_EQ(str, "2026年03月01日 星期日") << "UTC";
  EXPECT_EQ(internal::dayStr(sundayNight(), missing), "2026年03月01日") << "UTC, like the day with its weekday";
  EXPECT_NE(log.find("加载中国时区失败unknown time zone Asia/Shanghai"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("level":"info")"), std::string::npos) << log;

  std::string iso;
  log = testsupport::CaptureLog([&] { iso = internal::dateISO(sundayNight(), missing); });
  EXPECT_EQ(iso, "2026-03-02") << "eight hours east";
  EXPECT_EQ(log, "");
}

}  // namespace
}  // namespace adk::quillo_harness::agents::quilloperch::utils
