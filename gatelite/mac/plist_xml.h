// Property lists of one dictionary of strings in their XML form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gatelite/mac/mac_platform.h"

namespace gatelite::mac {

// encodePlistXml writes the dictionary (keys in order) as an XML property list.
std::string encodePlistXml(const Dictionary& dictionary);
// decodePlistXml reads the top dictionary of an XML property list: every key with a <string>
// value (other values are passed over). None when the text holds no such dictionary.
std::optional<Dictionary> decodePlistXml(std::string_view xml);

}  // namespace gatelite::mac
