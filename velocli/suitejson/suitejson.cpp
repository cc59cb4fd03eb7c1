#include "velocli/suitejson/suitejson.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace velocli::suitejson {

namespace {

// shown is the raw value as an error shows it: its kind for long values.
std::string shown(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.size() <= 40) return std::string(raw);
  return std::string(base::json::KindName(raw));
}

base::Error wrongType(std::string_view what, std::string_view want, std::string_view raw) {
  return base::Errorf("decode %s: want %s, got %s", what, want, shown(raw));
}

}  // namespace

base::Result<int32_t> Int32(std::string_view raw, std::string_view what) {
  const std::string_view v = base::TrimSpace(raw);
  const bool integral = !v.empty() && v.find_first_of(".eE") == std::string_view::npos &&
                        (v[0] == '-' || (v[0] >= '0' && v[0] <= '9'));
  if (!integral) return std::unexpected(wrongType(what, "a 32-bit integer", raw));
  auto n = base::ParseInt(v, 32);
  if (!n) return std::unexpected(wrongType(what, "a 32-bit integer", raw));
  return static_cast<int32_t>(*n);
}

base::Result<std::optional<std::string>> OptString(std::string_view raw, std::string_view what) {
  const std::string_view v = base::TrimSpace(raw);
  if (v == "null") return std::optional<std::string>();
  if (v.empty() || v[0] != '"') return std::unexpected(wrongType(what, "a string", raw));
  auto s = base::json::Unquote(v);
  if (!s) return std::unexpected(base::Errorf("decode %s: %w", what, s.error()));
  return std::optional<std::string>(std::move(*s));
}

base::Result<std::optional<bool>> OptBool(std::string_view raw, std::string_view what) {
  const std::string_view v = base::TrimSpace(raw);
  if (v == "null") return std::optional<bool>();
  if (v == "true") return std::optional<bool>(true);
  if (v == "false") return std::optional<bool>(false);
  return std::unexpected(wrongType(what, "a boolean", raw));
}

base::Error Repeated(std::string_view what) {
  return base::Errorf("decode %s: the field is given twice", what);
}

}  // namespace velocli::suitejson
