#include "adk/extagent/toolpack/plan/plan_path.h"

#include <unicode/uscript.h>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/utf8.h"

namespace adk::extagent::toolpack::plan {

namespace {

// isUnicodeSpace: the White_Space property.
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return (r >= 0x09 && r <= 0x0D) || (r >= 0x2000 && r <= 0x200A);
  }
}

bool isHan(char32_t r) {
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &err) == USCRIPT_HAN && U_SUCCESS(err);
}

}  // namespace

namespace internal {

std::string sanitizePlanFileStem(std::string_view name, const base::Clock& clock) {
  const std::string_view in = base::TrimSpace(name);
  std::string stem;
  bool lastDash = false;
  for (size_t i = 0; i < in.size();) {
    const auto d = base::utf8::DecodeRune(in.substr(i));
    i += d.size;
    const char32_t r = d.rune;
    if (isUnicodeSpace(r) || r == '-') {
      if (!stem.empty() && !lastDash) {
        stem += '-';
        lastDash = true;
      }
    } else if (r >= 'A' && r <= 'Z') {
      stem += static_cast<char>(r - 'A' + 'a');
      lastDash = false;
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || (r >= 0x80 && isHan(r))) {
      base::utf8::AppendRune(stem, r);
      lastDash = false;
    }
  }
  const std::string_view trimmed = base::Trim(stem, "-");
  if (!trimmed.empty()) return std::string(trimmed);
  const int64_t secs = base::LocalSecondsOfDay(clock.Now());
  return base::Sprintf("plan-%02d%02d", secs / 3600, (secs / 60) % 60);
}

}  // namespace internal

std::string PlanPathForName(std::string_view workDir, std::string_view name, const base::Clock& clock) {
  const std::string file = internal::sanitizePlanFileStem(name, clock) + ".md";
  return base::fs::Join({workDir, ".quillo", "plans", file});
}

}  // namespace adk::extagent::toolpack::plan
