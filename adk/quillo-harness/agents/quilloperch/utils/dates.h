// The dates the main agent's system prompts show the model, always in China Standard Time: the day
// with its weekday ("2026年03月02日 星期一") and the ISO day ("2026-03-02"). The zone comes from the
// system's time-zone database; time from the caller's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace adk::quillo_harness::agents::quilloperch::utils {

inline constexpr std::string_view ChinaTimeZone = "Asia/Shanghai";

// NowDateStr is today in China with its weekday; without the zone database it is UTC's, with an
// informational log line ("加载中国时区失败" and the error).
std::string NowDateStr(const base::Clock& clock = base::RealClock());
// NowDateISO is today in China as YYYY-MM-DD; without the zone database a fixed zone eight hours
// east of UTC stands in, silently.
std::string NowDateISO(const base::Clock& clock = base::RealClock());
// DayInChina is the day of the given time in China, "2026年03月02日", as the environment block
// shows it; without the zone database it is UTC's, like NowDateStr.
std::string DayInChina(base::Time t);

namespace internal {

// Zone is a time zone read from the zone database: its offsets from UTC, by period.
struct Zone {
  std::string Name;
  std::vector<int64_t> Transitions;  // Unix seconds, ascending
  std::vector<int32_t> Offsets;      // the offset from each transition on
  int32_t Before = 0;                // the offset before the first transition
  std::optional<int32_t> After;      // the fixed offset after the last one, when the zone says so
  // OffsetAt is the zone's offset from UTC, in seconds, at the given Unix second.
  int32_t OffsetAt(int64_t unix) const;
};

// LoadZone reads a zone (a name such as "Asia/Shanghai") from the directory in ZONEINFO when it
// has it, else from /usr/share/zoneinfo. A name that would leave the database is refused.
base::Result<Zone> LoadZone(std::string_view name);
// ParseZone reads a zone file (TZif, versions 1 to 4).
base::Result<Zone> ParseZone(std::string_view name, std::string_view data);

// The helpers on a given time and zone (the zone's error chooses the fallback); dayStr is dateStr
// without the weekday.
std::string dateStr(base::Time now, const base::Result<Zone>& zone);
std::string dayStr(base::Time now, const base::Result<Zone>& zone);
std::string dateISO(base::Time now, const base::Result<Zone>& zone);

}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch::utils
