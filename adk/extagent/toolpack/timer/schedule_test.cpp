#include <gtest/gtest.h>

#include "adk/extagent/toolpack/timer/timer.h"
#include "base/json_record.h"

namespace adk::extagent::toolpack::timer {
namespace {

// scheduleFields is what a schedule gives the task record, as the client receives it (name and
// prompt left out), or the refusal.
std::string scheduleFields(std::string_view schedule) {
  auto [task, refusal] = internal::parseSchedule(schedule, "", "");
  if (!refusal.empty()) return refusal;
  std::string out = R"({"schedule_type":")" + task.ScheduleType + R"(","time":)" + task.Time;
  if (!task.DaysOfWeek.empty()) out += R"(,"days_of_week":)" + base::record::Marshal(task.DaysOfWeek).value();
  return out + "}";
}

TEST(TimerScheduleTest, ScheduleTextsGiveTheirKindTimeAndDays) {
  struct tc {
    std::string schedule, want;
  };
  const std::string format(ScheduleFormatError), subHour(ScheduleSubHourError);
  const std::vector<tc> cases = {
      // one-off date-times, read in the +08:00 zone
      {"2026/3/31 18:26:03", R"({"schedule_type":"once","time":"2026-03-31T18:26:03+08:00"})"},
      {"2026-03-31 18:26", R"({"schedule_type":"once","time":"2026-03-31T18:26:00+08:00"})"},
      {"2026/3/31 8:05", R"({"schedule_type":"once","time":"2026-03-31T08:05:00+08:00"})"},
      {"2024/2/29 23:59:59", R"({"schedule_type":"once","time":"2024-02-29T23:59:59+08:00"})"},
      {"2026-02-30 8:05", format},  // no such day
      {"2025/2/29 8:05", format},   // not a leap year
      {"2026-03-31T18:26", format},
      {"2026/03-31 18:26", format},  // mixed separators
      {"2026/3/31", format},
      {"2026/3/31 24:00", format},
      {"2026/3/31 18:6", format},  // one-digit minute
      // times of day
      {"0 0 9 * * *", R"({"schedule_type":"daily","time":"09:00"})"},
      {"0 30 14 * * *", R"({"schedule_type":"daily","time":"14:30"})"},
      {"0 0 9 * * 1-5", R"({"schedule_type":"weekly","time":"09:00","days_of_week":[1,2,3,4,5]})"},
      {"0 0 14 * * 1,3,5", R"({"schedule_type":"weekly","time":"14:00","days_of_week":[1,3,5]})"},
      {"0 0 9 * * 0", R"({"schedule_type":"weekly","time":"09:00","days_of_week":[7]})"},
      {"0 0 9 * * 0-2", R"({"schedule_type":"weekly","time":"09:00","days_of_week":[1,2,7]})"},
      {"0 0 9 * * 1-3,2", R"({"schedule_type":"weekly","time":"09:00","days_of_week":[1,2,3]})"},
      {"0 0 9 * * 1,,3", R"({"schedule_type":"weekly","time":"09:00","days_of_week":[1,3]})"},
      {"0\t0  9 *   * *", R"({"schedule_type":"daily","time":"09:00"})"},
      // intervals: an integer number of seconds
      {"0 0 */2 * * *", R"({"schedule_type":"every","time":7200})"},
      {"0 0 */0 * * *", R"({"schedule_type":"cron","time":"0 0 */0 * * *"})"},
      {"0 0 */ * * *", R"({"schedule_type":"cron","time":"0 0 */ * * *"})"},
      {"0 0 */99999999999999999 * * *", R"({"schedule_type":"cron","time":"0 0 */99999999999999999 * * *"})"},
      // everything else is passed on as written, spacing kept
      {"0 30 */2 * * *", R"({"schedule_type":"cron","time":"0 30 */2 * * *"})"},
      {"0 0 9 * * 5-1", R"({"schedule_type":"cron","time":"0 0 9 * * 5-1"})"},
      {"0 0 9 * * MON", R"({"schedule_type":"cron","time":"0 0 9 * * MON"})"},
      {"0 0 9 * * 7", R"({"schedule_type":"cron","time":"0 0 9 * * 7"})"},
      {"0 0 9 * * 1-2-3", R"({"schedule_type":"cron","time":"0 0 9 * * 1-2-3"})"},
      {"0 0 9 1 * *", R"({"schedule_type":"cron","time":"0 0 9 1 * *"})"},
      {"0 0 24 * * *", R"({"schedule_type":"cron","time":"0 0 24 * * *"})"},
      {"0 60 9 * * *", R"({"schedule_type":"cron","time":"0 60 9 * * *"})"},
      {"0 * * * * *", R"({"schedule_type":"cron","time":"0 * * * * *"})"},
      {"0 0,30 9 * * *", R"({"schedule_type":"cron","time":"0 0,30 9 * * *"})"},
      {"0  0 9 1 * *", R"({"schedule_type":"cron","time":"0  0 9 1 * *"})"},
      // more often than hourly
      {"*/30 * * * * *", subHour},
      {"0,30 * * * * *", subHour},
      {"0-30 * * * * *", subHour},
      {"0 */30 * * * *", subHour},
      // neither
      {"0 0 9 * *", format},
      {"0 0 9 * * * 2026", format},
      {"", format},
  };
  for (const auto& c : cases) EXPECT_EQ(scheduleFields(c.schedule), c.want) << c.schedule;
}

TEST(TimerScheduleTest, ARefusalLeavesTheRecordEmptyAndSuccessKeepsNameAndPrompt) {
  auto [refused, why] = internal::parseSchedule("*/5 * * * * *", "t", "p");
  EXPECT_EQ(why, ScheduleSubHourError);
  EXPECT_EQ(refused, common::TimerTaskData{});
  auto [task, none] = internal::parseSchedule("2026/3/31 18:26", "t", "p");
  EXPECT_EQ(none, "");
  EXPECT_EQ(
      base::record::Marshal(task).value(),
      R"({"name":"t","schedule_type":"once","time":"2026-03-31T18:26:00+08:00","days_of_week":null,"prompt":"p"})");
}

TEST(TimerScheduleTest, TheExportedReadersTakeAnyText) {
  EXPECT_EQ(FormatOnceTimeToISO("tomorrow"), "tomorrow");
  EXPECT_EQ(FormatOnceTimeToISO(" 2026/3/31 18:26"), " 2026/3/31 18:26");
  EXPECT_EQ(ParseCronToSchedule("0 0 9 * *"), (Schedule{.Type = "cron", .Time = std::string("0 0 9 * *")}));
  EXPECT_FALSE(internal::isSubHourInterval("*/5 * * * *"));
  EXPECT_EQ(internal::parseDayOfWeekField(" , "), std::nullopt);
}

}  // namespace
}  // namespace adk::extagent::toolpack::timer
