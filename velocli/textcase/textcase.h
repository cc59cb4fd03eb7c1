// Full Unicode lower-casing (ICU's root locale: "İ" becomes "i̇", "ẞ" "ß"), as velocli compares the
// words of commands and answers without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace velocli::textcase {

std::string lower(std::string_view s);

}  // namespace velocli::textcase
