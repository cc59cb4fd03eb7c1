#include "quillo/memory/ids.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace quillo::memory {

namespace {

std::string_view withoutLeadingZeros(std::string_view s) {
  const size_t at = s.find_first_not_of('0');
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

}  // namespace

int compareDecimalIDs(std::string_view a, std::string_view b) {
  a = withoutLeadingZeros(a);
  b = withoutLeadingZeros(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string incrementDecimal(std::string_view x) {
  std::string digits(withoutLeadingZeros(base::TrimSpace(x)));
  if (digits.empty()) return "1";
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] < '9') {
      ++digits[i];
      return digits;
    }
    digits[i] = '0';
  }
  return "1" + digits;
}

bool isNewerWatermark(std::string_view a, std::string_view b) {
  if (a.empty() || a == b) return false;
  return b.empty() || compareDecimalIDs(a, b) > 0;
}

base::Error validateRolloutID(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 200;
  for (char c : id) {
    if (!ok) break;
    ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  if (ok) return {};
  return base::Errorf("invalid rollout session ID %q", id);
}

}  // namespace quillo::memory
