// Schedule texts: one-off date-times and six-field cron expressions.
#include <algorithm>
#include <limits>
#include <set>

#include "adk/extagent/toolpack/timer/timer.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::extagent::toolpack::timer {

namespace {

// scanner reads a date-time text left to right.
struct scanner {
  std::string_view s;
  size_t i = 0;
  // digits reads between min and max decimal digits (as many as there are, up to max).
  std::optional<int> digits(size_t min, size_t max) {
    size_t n = 0;
    int v = 0;
    while (n < max && i + n < s.size() && s[i + n] >= '0' && s[i + n] <= '9') {
      v = v * 10 + (s[i + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    i += n;
    return v;
  }
  bool literal(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// onceTime reads "Y/M/D h:mm[:ss]" or "Y-M-D h:mm[:ss]" (both separators the same, a four-digit
// year, one or two digits for month, day and hour, two for minute and second) as a wall time of
// the fixed +08:00 zone. The two-digit layouts accept a subset of these, so they need no trial.
std::optional<std::string> onceTime(std::string_view text) {
  scanner sc{text};
  auto year = sc.digits(4, 4);
  if (!year || sc.i >= text.size()) return std::nullopt;
  const char sep = text[sc.i];
  if (sep != '/' && sep != '-') return std::nullopt;
  ++sc.i;
  auto month = sc.digits(1, 2);
  if (!month || !sc.literal(sep)) return std::nullopt;
  auto day = sc.digits(1, 2);
  if (!day || !sc.literal(' ')) return std::nullopt;
  auto hour = sc.digits(1, 2);
  if (!hour || !sc.literal(':')) return std::nullopt;
  auto minute = sc.digits(2, 2);
  if (!minute) return std::nullopt;
  int second = 0;
  if (sc.literal(':')) {
    auto s = sc.digits(2, 2);
    if (!s) return std::nullopt;
    second = *s;
  }
  if (sc.i != text.size()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysIn(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d+08:00", int64_t(*year), int64_t(*month), int64_t(*day),
                       int64_t(*hour), int64_t(*minute), int64_t(second));
}

// decimal is a decimal integer with an optional sign.
std::optional<int64_t> decimal(std::string_view s) {
  auto n = base::ParseInt(s, 64);
  if (!n) return std::nullopt;
  return *n;
}

// weekday is one day 0..6 of a day list.
std::optional<int64_t> weekday(std::string_view s) {
  auto n = decimal(base::TrimSpace(s));
  if (!n || *n < 0 || *n > 6) return std::nullopt;
  return *n;
}

Schedule cronKind(std::string_view text) { return {.Type = "cron", .Time = std::string(text)}; }

}  // namespace

std::string FormatOnceTimeToISO(std::string_view text) {
  if (auto iso = onceTime(text)) return *iso;
  return std::string(text);
}

Schedule ParseCronToSchedule(std::string_view text) {
  const std::vector<std::string> f = base::Fields(text);
  if (f.size() != 6) return cronKind(text);
  const std::string &second = f[0], &minute = f[1], &hour = f[2], &dom = f[3], &month = f[4], &dow = f[5];
  if (second == "0" && minute == "0" && hour.starts_with("*/") && dom == "*" && month == "*" && dow == "*") {
    // An interval so large that its seconds overflow is no interval.
    if (auto n = decimal(std::string_view(hour).substr(2));
        n && *n > 0 && *n <= std::numeric_limits<int64_t>::max() / 3600) {
      return {.Type = "every", .Time = *n * 3600};
    }
  }
  if (second != "0") return cronKind(text);
  auto m = decimal(minute);
  auto h = decimal(hour);
  if (!m || !h || *m < 0 || *m > 59 || *h < 0 || *h > 23) return cronKind(text);
  if (dom != "*" || month != "*") return cronKind(text);
  const std::string at = base::Sprintf("%02d:%02d", *h, *m);
  if (dow == "*") return {.Type = "daily", .Time = at};
  if (auto days = internal::parseDayOfWeekField(dow))
    return {.Type = "weekly", .Time = at, .DaysOfWeek = *days};
  return cronKind(text);
}

namespace internal {

bool isSubHourInterval(std::string_view text) {
  const std::vector<std::string> f = base::Fields(text);
  if (f.size() != 6) return false;
  const std::string& second = f[0];
  return second.starts_with("*/") || second.find(',') != std::string::npos ||
         second.find('-') != std::string::npos || f[1].starts_with("*/");
}

std::optional<std::vector<int64_t>> parseDayOfWeekField(std::string_view field) {
  std::set<int64_t> days;
  auto add = [&](int64_t d) { days.insert(d == 0 ? 7 : d); };
  for (const std::string& raw : base::Split(field, ",")) {
    const std::string_view item = base::TrimSpace(raw);
    if (item.empty()) continue;
    if (item.find('-') != std::string_view::npos) {
      const std::vector<std::string> ends = base::Split(item, "-");
      if (ends.size() != 2) return std::nullopt;
      auto first = weekday(ends[0]);
      auto last = weekday(ends[1]);
      if (!first || !last || *first > *last) return std::nullopt;
      for (int64_t d = *first; d <= *last; ++d) add(d);
      continue;
    }
    auto d = weekday(item);
    if (!d) return std::nullopt;
    add(*d);
  }
  if (days.empty()) return std::nullopt;
  return std::vector<int64_t>(days.begin(), days.end());
}

std::pair<common::TimerTaskData, std::string> parseSchedule(std::string_view schedule, std::string_view title,
                                                            std::string_view prompt) {
  common::TimerTaskData rec{.Name = std::string(title), .Prompt = std::string(prompt)};
  if (std::string iso = FormatOnceTimeToISO(schedule); iso != schedule) {
    rec.ScheduleType = "once";
    rec.Time = base::json::Quote(iso);
    return {std::move(rec), ""};
  }
  if (base::Fields(schedule).size() != 6) return {{}, std::string(ScheduleFormatError)};
  if (isSubHourInterval(schedule)) return {{}, std::string(ScheduleSubHourError)};
  Schedule s = ParseCronToSchedule(schedule);
  rec.ScheduleType = s.Type;
  if (const auto* text = std::get_if<std::string>(&s.Time)) {
    rec.Time = base::json::Quote(*text);
  } else {
    rec.Time = std::to_string(std::get<int64_t>(s.Time));
  }
  rec.DaysOfWeek.assign(s.DaysOfWeek.begin(), s.DaysOfWeek.end());
  return {std::move(rec), ""};
}

}  // namespace internal

}  // namespace adk::extagent::toolpack::timer
