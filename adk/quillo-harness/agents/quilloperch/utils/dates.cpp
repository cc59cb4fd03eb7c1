#include "adk/quillo-harness/agents/quilloperch/utils/dates.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/fmt.h"
#include "base/fs.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::utils {

namespace internal {

namespace {

// reader walks a zone file; every read past its end fails the parse.
struct reader {
  std::string_view data;
  bool ok = true;
  uint64_t be(size_t n) {
    if (!ok || data.size() < n) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
    data.remove_prefix(n);
    return v;
  }
  void skip(uint64_t n) {
    if (!ok || data.size() < n) {
      ok = false;
      return;
    }
    data.remove_prefix(n);
  }
};

struct header {
  char version = 0;
  uint64_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

bool readHeader(reader& r, header& h) {
  if (r.data.size() < 44 || !r.data.starts_with("TZif")) return false;
  h.version = r.data[4];
  r.skip(20);
  h.isut = r.be(4);
  h.isstd = r.be(4);
  h.leap = r.be(4);
  h.time = r.be(4);
  h.type = r.be(4);
  h.chars = r.be(4);
  return r.ok && h.type > 0;
}

// fixedFooter reads a POSIX rule without daylight saving ("CST-8", "<+08>-8"): the offset east of
// UTC. A rule with daylight saving is not read: the last period of the file then stands.
std::optional<int32_t> fixedFooter(std::string_view rule) {
  size_t i = 0;
  if (i < rule.size() && rule[i] == '<') {
    const size_t close = rule.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
  } else {
    while (i < rule.size() && ((rule[i] >= 'A' && rule[i] <= 'Z') || (rule[i] >= 'a' && rule[i] <= 'z'))) ++i;
    if (i < 3) return std::nullopt;
  }
  int sign = 1;
  if (i < rule.size() && (rule[i] == '+' || rule[i] == '-')) sign = rule[i++] == '-' ? -1 : 1;
  int32_t parts[3] = {0, 0, 0};
  int part = 0;
  bool digits = false;
  for (; i < rule.size(); ++i) {
    const char c = rule[i];
    if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + (c - '0');
      digits = true;
    } else if (c == ':' && part < 2) {
      ++part;
    } else {
      return std::nullopt;  // daylight saving follows
    }
  }
  if (!digits) return std::nullopt;
  // POSIX offsets are west of UTC.
  return -sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
}

}  // namespace

int32_t Zone::OffsetAt(int64_t unix) const {
  if (Transitions.empty() || unix < Transitions.front()) return Transitions.empty() && After ? *After : Before;
  if (After && unix >= Transitions.back()) return *After;
  const auto it = std::upper_bound(Transitions.begin(), Transitions.end(), unix);
  return Offsets[static_cast<size_t>(it - Transitions.begin()) - 1];
}

base::Result<Zone> ParseZone(std::string_view name, std::string_view data) {
  auto invalid = [&] { return std::unexpected(base::New(base::Sprintf("unknown time zone %s", name))); };
  reader r{data};
  header h;
  if (!readHeader(r, h)) return invalid();
  size_t timeSize = 4;
  if (h.version >= '2') {
    // The second block holds 64-bit times and the footer; the first is skipped.
    r.skip(h.time * 5 + h.type * 6 + h.chars + h.leap * 8 + h.isstd + h.isut);
    if (!readHeader(r, h)) return invalid();
    timeSize = 8;
  }
  Zone z{.Name = std::string(name)};
  std::vector<int64_t> times(h.time);
  for (auto& t : times) t = static_cast<int64_t>(r.be(timeSize) << (64 - 8 * timeSize)) >> (64 - 8 * timeSize);
  std::vector<uint8_t> index(h.time);
  for (auto& i : index) i = static_cast<uint8_t>(r.be(1));
  std::vector<int32_t> offsets(h.type);
  std::vector<bool> dst(h.type);
  for (uint64_t i = 0; i < h.type; ++i) {
    offsets[i] = static_cast<int32_t>(r.be(4));
    dst[i] = r.be(1) != 0;
    r.skip(1);
  }
  r.skip(h.chars + h.leap * (timeSize + 4) + h.isstd + h.isut);
  if (!r.ok) return invalid();
  for (size_t i = 0; i < times.size(); ++i) {
    if (index[i] >= offsets.size()) return invalid();
    z.Transitions.push_back(times[i]);
    z.Offsets.push_back(offsets[index[i]]);
  }
  z.Before = offsets[0];
  if (timeSize == 8 && r.data.size() >= 2 && r.data[0] == '\n') {
    const size_t end = r.data.find('\n', 1);
    if (end != std::string_view::npos) z.After = fixedFooter(r.data.substr(1, end - 1));
  }
  return z;
}

base::Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.find("..") != std::string_view::npos)
    return std::unexpected(base::New(base::Sprintf("time: invalid location name %q", name)));
  std::vector<std::string> dirs;
  if (const char* env = std::getenv("ZONEINFO"); env && *env) dirs.emplace_back(env);
  dirs.emplace_back("/usr/share/zoneinfo");
  for (const auto& dir : dirs) {
    auto data = base::fs::ReadFile(dir + "/" + std::string(name));
    if (data) return ParseZone(name, *data);
  }
  return std::unexpected(base::New(base::Sprintf("unknown time zone %s", name)));
}

namespace {

struct civil {
  int64_t year;
  int month, day, weekday;  // weekday: 0 Sunday
};

civil civilAt(base::Time now, int32_t offset) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + offset;
  const int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  const std::chrono::weekday wd{std::chrono::sys_days{std::chrono::days{days}}};
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(wd.c_encoding())};
}

int64_t unixOf(base::Time now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

namespace {

// civilInZone is the day in the zone, or in UTC with an informational line when there is none.
civil civilInZone(base::Time now, const base::Result<Zone>& zone) {
  int32_t offset = 0;
  if (zone) {
    offset = zone->OffsetAt(unixOf(now));
  } else {
    rer_over::pkg::logs::Info("加载中国时区失败", zone.error().Text());
  }
  return civilAt(now, offset);
}

}  // namespace

std::string dateStr(base::Time now, const base::Result<Zone>& zone) {
  static constexpr std::string_view weekdays[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
  const civil c = civilInZone(now, zone);
  return base::Sprintf("%04d年%02d月%02d日 %s", c.year, c.month, c.day, weekdays[c.weekday]);
}

std::string dayStr(base::Time now, const base::Result<Zone>& zone) {
  const civil c = civilInZone(now, zone);
  return base::Sprintf("%04d年%02d月%02d日", c.year, c.month, c.day);
}

std::string dateISO(base::Time now, const base::Result<Zone>& zone) {
  const int32_t offset = zone ? zone->OffsetAt(unixOf(now)) : 8 * 3600;  // "CST", eight hours east
  const civil c = civilAt(now, offset);
  return base::Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
}

}  // namespace internal

namespace {

const base::Result<internal::Zone>& chinaZone() {
  static const base::Result<internal::Zone> zone = internal::LoadZone(ChinaTimeZone);
  return zone;
}

}  // namespace

std::string NowDateStr(const base::Clock& clock) { return internal::dateStr(clock.Now(), chinaZone()); }
std::string NowDateISO(const base::Clock& clock) { return internal::dateISO(clock.Now(), chinaZone()); }
std::string DayInChina(base::Time t) { return internal::dayStr(t, chinaZone()); }

}  // namespace adk::quillo_harness::agents::quilloperch::utils
