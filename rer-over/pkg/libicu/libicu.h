// ICU's common library opened on first use. The functions of it that this program calls are defined
// here, under the names ICU's headers give them (with the version suffix), and forward to the
// library, which is opened (base::SharedLibrary) on the first call: callers use the ICU headers as
// usual, but no program links ICU, so that a start that looks at no character property, converts no
// charset and lowers no path never maps it (with it, a start relocated and kept half a megabyte
// more). A function of ICU not defined here fails to link: add it to libicu.cpp.
//
//   std::string lower = rer_over::pkg::libicu::ToLower("ÄÖÜ");   // "äöü"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::libicu {

// Open opens the library once per process; later calls return the first outcome. Without it every
// forwarded function answers as ICU does on a failure (an error code set, no converter, a code point
// left as it is, no property); a caller that must say why calls Open.
base::Error Open();

// ToLower is the full Unicode lower-case mapping of UTF-8 text (the root locale's: "İ" becomes
// "i̇"); a byte sequence that is not UTF-8 reads as U+FFFD. Without the library only ASCII letters are
// lowered.
std::string ToLower(std::string_view utf8);

}  // namespace rer_over::pkg::libicu
