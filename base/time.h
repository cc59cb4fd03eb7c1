// Time formatting with Go's layouts, in the process's local time zone.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace base {

// FormatRFC3339 writes 2006-01-02T15:04:05-07:00 (Z for UTC); with nano, up to nine fraction
// digits without trailing zeros (no fraction when zero).
std::string FormatRFC3339(Time t, bool nano = false);
// FormatDate writes 2006-01-02 in local time.
std::string FormatDate(Time t);
// ParseRFC3339 reads both forms.
Result<Time> ParseRFC3339(std::string_view s);
// LocalSecondsOfDay is the local time of day in whole seconds.
int64_t LocalSecondsOfDay(Time t);
// FormatDuration writes Go's Duration.String form ("1.5s", "2m0s", "300ms").
std::string FormatDuration(Duration d);

}  // namespace base
