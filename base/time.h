// Time formatting with Go's layouts, in the process's local time zone.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// FormatRFC3339 writes 2006-01-02T15:04:05-07:00 (Z for UTC); with nano, up to nine fraction
// digits without trailing zeros (no fraction when zero).
std::string FormatRFC3339(Time t, bool nano = false);
// FormatRFC3339UTC writes the same form in UTC (ending in Z).
std::string FormatRFC3339UTC(Time t, bool nano = false);
// FormatDate writes 2006-01-02 in local time.
std::string FormatDate(Time t);
// ParseRFC3339 reads both forms.
Result<Time> ParseRFC3339(std::string_view s);
// LocalSecondsOfDay is the local time of day in whole seconds.
int64_t LocalSecondsOfDay(Time t);
// FormatDuration writes Go's Duration.String form ("1.5s", "2m0s", "300ms").
std::string FormatDuration(Duration d);
// ParseDuration reads Go's duration syntax: an optionally signed sequence of decimal numbers, each
// with a unit (ns, us, µs, ms, s, m, h), such as "300ms" or "-1.5h"; "0" alone needs no unit.
// Errors read as Go's: "time: invalid duration \"x\"", "time: missing unit in duration \"5\"", ...
Result<Duration> ParseDuration(std::string_view text);

}  // namespace base
