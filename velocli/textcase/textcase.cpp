#include "velocli/textcase/textcase.h"

#include "rer-over/pkg/libicu/libicu.h"

namespace velocli::textcase {

std::string lower(std::string_view s) { return rer_over::pkg::libicu::ToLower(s); }

bool equal_fold_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velocli::textcase
