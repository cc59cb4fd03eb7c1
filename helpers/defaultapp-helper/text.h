// The Unicode rules of defaultapp-helper's texts: how a filename extension given on the command line
// is normalised, and how long error texts are cut by user-perceived characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace helpers::defaultapp_helper {

// normalizedExtension trims white space and line breaks, lower-cases, and trims full stops at both
// ends; it is none when nothing is left or any character is not a letter, mark or digit (of any
// script), so "a.b", "t x" and "..." name no extension.
std::optional<std::string> normalizedExtension(std::string_view text);

// CutGraphemes is the first `most` grapheme clusters of a UTF-8 text (all of it when it has no
// more); a cluster (a letter with its accents, a flag, an emoji sequence) is never split.
std::string CutGraphemes(std::string_view text, size_t most);

}  // namespace helpers::defaultapp_helper
