// Strict readers of the JSON the office suite writes (bridge replies, authorization status): a
// member's raw value read as exactly the type it must hold, so that a wrongly typed or repeated
// field makes the whole answer unreadable instead of being guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velocli::suitejson {

// Int32 reads an integer literal within the signed 32-bit range (no fraction, no exponent, not
// null). what names the field in the error: "response.error.error_code".
base::Result<int32_t> Int32(std::string_view raw, std::string_view what);
// OptString reads a string, or null as none.
base::Result<std::optional<std::string>> OptString(std::string_view raw, std::string_view what);
// OptBool reads true or false, or null as none.
base::Result<std::optional<bool>> OptBool(std::string_view raw, std::string_view what);
// Repeated is the error of a field given twice.
base::Error Repeated(std::string_view what);

}  // namespace velocli::suitejson
