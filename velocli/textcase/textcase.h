// Full Unicode lower-casing (ICU's root locale: "İ" becomes "i̇", "ẞ" "ß"), as velocli compares the
// words of commands and answers without regard to letter case; and the comparison that folds ASCII
// letters alone, for names the suite and the system compare that way.
#pragma once

#include <string>
#include <string_view>

namespace velocli::textcase {

std::string lower(std::string_view s);

// equal_fold_ascii compares with the letter case of ASCII letters alone ignored: "VELO" matches
// "velo", "İ" matches only itself.
bool equal_fold_ascii(std::string_view a, std::string_view b);

}  // namespace velocli::textcase
