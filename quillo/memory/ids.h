// The small value routines of the memory database: decimal watermarks and the identifier check.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::memory {

// compareDecimalIDs compares two decimal digit texts by value: negative, zero or positive. Leading
// zeros do not count, so "", "0" and "000" are equal and below every positive value.
int compareDecimalIDs(std::string_view a, std::string_view b);

// incrementDecimal is the decimal text one larger than x (surrounding white space and leading
// zeros dropped); an empty or all-zero text gives "1".
std::string incrementDecimal(std::string_view x);

// isNewerWatermark says whether a is newer than b: a is not empty, differs from b as text, and b
// is empty or a is larger by value.
bool isNewerWatermark(std::string_view a, std::string_view b);

// validateRolloutID accepts 1 to 200 bytes of ASCII letters, digits, "_" and "-": session ids of
// the memory pipeline, and device ids (which callers limit further to 128 bytes).
base::Error validateRolloutID(std::string_view id);

}  // namespace quillo::memory
