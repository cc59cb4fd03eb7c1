#include "rer-over/qvoclients/publicapi/wire.h"

#include <limits>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace rer_over::qvoclients::publicapi::internal {

namespace {

std::string_view trimJSONSpace(std::string_view s) { return base::Trim(s, " \t\r\n"); }

base::Error kindError(std::string_view raw, std::string_view type) {
  return base::Errorf("json: cannot unmarshal %s into a value of type %s", base::json::KindName(raw), type);
}

}  // namespace

bool IsNull(std::string_view raw) { return trimJSONSpace(raw) == "null"; }

base::Error ReadObject(std::string_view raw, std::initializer_list<Field> fields) {
  if (IsNull(raw)) return {};
  if (base::json::KindName(raw) != "object") return kindError(raw, "object");
  auto members = base::json::Members(raw);
  if (!members) return members.error();
  for (const auto& m : *members) {
    for (const auto& f : fields) {
      if (!base::EqualFold(m.key, f.Key)) continue;
      if (auto err = f.Read(m.value)) return base::Errorf("json: field %q: %w", f.Key, err);
      break;
    }
  }
  return {};
}

FieldReader Text(std::string& out) {
  return [&out](std::string_view raw) -> base::Error {
    if (IsNull(raw)) return {};
    if (base::json::KindName(raw) != "string") return kindError(raw, "string");
    auto s = base::json::Unquote(trimJSONSpace(raw));
    if (!s) return s.error();
    out = std::move(*s);
    return {};
  };
}

FieldReader Int64(int64_t& out) {
  return [&out](std::string_view raw) -> base::Error {
    if (IsNull(raw)) return {};
    if (base::json::KindName(raw) != "number") return kindError(raw, "int64");
    auto v = base::ParseInt(trimJSONSpace(raw), 64);
    if (!v)
      return base::Errorf("json: cannot unmarshal number %s into a value of type int64", trimJSONSpace(raw));
    out = *v;
    return {};
  };
}

FieldReader Int8(int8_t& out) {
  return [&out](std::string_view raw) -> base::Error {
    if (IsNull(raw)) return {};
    if (base::json::KindName(raw) != "number") return kindError(raw, "int8");
    auto v = base::ParseInt(trimJSONSpace(raw), 8);
    if (!v)
      return base::Errorf("json: cannot unmarshal number %s into a value of type int8", trimJSONSpace(raw));
    out = static_cast<int8_t>(*v);
    return {};
  };
}

FieldReader Bool(bool& out) {
  return [&out](std::string_view raw) -> base::Error {
    if (IsNull(raw)) return {};
    std::string_view v = trimJSONSpace(raw);
    if (v != "true" && v != "false") return kindError(raw, "bool");
    out = v == "true";
    return {};
  };
}

FieldReader Raw(std::string& out) {
  return [&out](std::string_view raw) -> base::Error {
    out = std::string(trimJSONSpace(raw));
    return {};
  };
}

base::Result<std::vector<std::string_view>> Elements(std::string_view raw) {
  std::vector<std::string_view> out;
  std::string_view s = trimJSONSpace(raw);
  if (s == "null") return out;
  if (base::json::KindName(s) != "array") return std::unexpected(kindError(s, "array"));
  s.remove_prefix(1);  // '['
  s = trimJSONSpace(s);
  if (!s.empty() && s.front() == ']') return out;
  for (;;) {
    size_t end = 0;
    auto v = base::json::FirstValue(s, &end);
    if (!v) return std::unexpected(v.error());
    out.push_back(*v);
    s = trimJSONSpace(s.substr(end));
    if (s.empty()) return std::unexpected(base::New("unexpected end of JSON input"));
    const char c = s.front();
    s.remove_prefix(1);
    if (c == ']') return out;
    if (c != ',') return std::unexpected(base::New("invalid character after array element"));
  }
}

}  // namespace rer_over::qvoclients::publicapi::internal
