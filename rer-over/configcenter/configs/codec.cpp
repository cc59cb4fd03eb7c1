#include "rer-over/configcenter/configs/codec.h"

#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "base/json.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::configcenter::configs::codec {
namespace {

nlohmann::json toJSON(const toml::node& n) {
  if (auto t = n.as_table()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& [k, v] : *t) obj[std::string(k.str())] = toJSON(v);
    return obj;
  }
  if (auto a = n.as_array()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& v : *a) arr.push_back(toJSON(v));
    return arr;
  }
  if (auto s = n.as_string()) return s->get();
  if (auto i = n.as_integer()) return i->get();
  if (auto f = n.as_floating_point()) return f->get();
  if (auto b = n.as_boolean()) return b->get();
  std::ostringstream os;
  if (auto d = n.as_date())
    os << *d;
  else if (auto t = n.as_time())
    os << *t;
  else if (auto dt = n.as_date_time())
    os << *dt;
  return os.str();
}

}  // namespace

base::Result<nlohmann::json> ParseTOML(std::string_view document) {
  try {
    toml::table tbl = toml::parse(document);
    return toJSON(tbl);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    return std::unexpected(base::Errorf("toml: line %d column %d: %s", src.begin.line, src.begin.column,
                                        std::string(e.description())));
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("toml: %s", e.what()));
  }
}

base::Result<nlohmann::json> ParseJSON(std::string_view document) { return base::json::Parse(document); }

std::string GoTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int64";
    case nlohmann::json::value_t::number_float:
      return "float64";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::array: {
      bool tables = !v.empty();
      for (const auto& e : v) tables = tables && e.is_object();
      return tables ? "[]map[string]interface {}" : "[]interface {}";
    }
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      return "interface {}";
  }
}

const nlohmann::json* FindMember(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (base::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

base::Result<int64_t> ParseIntAuto(std::string_view text) {
  if (text.empty()) return int64_t{0};
  std::string s(text);
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  std::string digits = s.substr(i);
  if (digits.size() > 1 && digits[0] == '0') {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
    if (c == 'x')
      base = 16, digits = digits.substr(2);
    else if (c == 'b')
      base = 2, digits = digits.substr(2);
    else if (c == 'o')
      base = 8, digits = digits.substr(2);
    else
      base = 8, digits = digits.substr(1);
  }
  std::string clean;
  for (char c : digits) {
    if (c != '_' || base == 10) clean += c;
  }
  auto syntax = [&] {
    return std::unexpected(base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", std::string(text)));
  };
  if (clean.empty()) return syntax();
  for (char c : clean) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return syntax();
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long u = std::strtoull(clean.c_str(), &end, base);
  if (*end != '\0') return syntax();
  if (errno == ERANGE || u > (neg ? 9223372036854775808ULL : 9223372036854775807ULL)) {
    return std::unexpected(
        base::Errorf("strconv.ParseInt: parsing %q: value out of range", std::string(text)));
  }
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

base::Result<bool> ParseBoolWeak(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", std::string(text)));
}

base::Result<double> ParseFloatWeak(std::string_view text) {
  if (text.empty()) return 0.0;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str() || *end != '\0') {
    return std::unexpected(base::Errorf("strconv.ParseFloat: parsing %q: invalid syntax", s));
  }
  return v;
}

void LogError(const std::string& message) { pkg::logs::Error(message); }
void LogWarning(const std::string& message) { pkg::logs::Warn(message); }

}  // namespace rer_over::configcenter::configs::codec
