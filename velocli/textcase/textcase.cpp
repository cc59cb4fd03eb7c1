#include "velocli/textcase/textcase.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace velocli::textcase {

std::string lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace velocli::textcase
