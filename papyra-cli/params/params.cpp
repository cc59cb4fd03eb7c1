#include "papyra-cli/params/params.h"

#include <re2/re2.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <map>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"

namespace papyra_cli::params {
namespace {

bool valid(std::string_view s) { return !base::json::Valid(s); }

bool isSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// looksNumeric: an optional sign and at least one more character, all digits but at most one ".".
bool looksNumeric(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty()) return false;
  int dots = 0;
  for (char c : v) {
    if (c == '.') {
      if (++dots > 1) return false;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// typedValue is the JSON text of one key=value value.
std::string typedValue(const std::string& v) {
  if (v == "true" || v == "false" || v == "null") return v;
  if (looksNumeric(v)) {
    if (auto i = base::ParseInt(v)) return std::to_string(*i);
    if (v.find('.') != std::string::npos) {
      if (auto d = base::ParseFloat(v)) {
        std::string out;
        base::json::AppendFloat(out, *d);
        return out;
      }
    }
    return base::json::Quote(v);
  }
  const bool bracketed =
      v.size() >= 2 && ((v.front() == '[' && v.back() == ']') || (v.front() == '{' && v.back() == '}'));
  if (bracketed) {
    // Numbers inside keep the digits they were written with.
    if (auto norm = base::json::Normalize(v)) return std::move(*norm);
  }
  return base::json::Quote(v);
}

// repairBareValue appends the bare value that starts at start and returns where it ended.
size_t repairBareValue(std::string& out, std::string_view s, size_t start) {
  size_t end = s.find_first_of(",]}", start);
  if (end == std::string_view::npos) end = s.size();
  const std::string_view value = base::TrimSpace(s.substr(start, end - start));
  if (value == "true" || value == "false" || value == "null" || IsStrictJSONNumber(value)) {
    out.append(value);
  } else {
    // As it stands, quotes and backslashes too: a value that holds a quote spoils the object.
    out.push_back('"');
    out.append(value);
    out.push_back('"');
  }
  return end;
}

const re2::RE2& bareKey() {
  static const re2::RE2 re(R"(([{,])\s*([a-zA-Z_]\w*)\s*:)");
  return re;
}

}  // namespace

bool IsStrictJSONNumber(std::string_view text) {
  if (text.empty()) return false;
  if (base::ParseInt(text)) return true;
  const std::string t(text);
  if (isSpaceByte(static_cast<unsigned char>(t[0]))) return false;
  static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  errno = 0;
  char* end = nullptr;
  (void)strtod_l(t.c_str(), &end, c);
  return end == t.c_str() + t.size() && errno != ERANGE;
}

std::optional<std::string> RepairJSON(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (!trimmed.starts_with('{') || !trimmed.ends_with('}')) return std::nullopt;
  std::string keyed(trimmed);
  re2::RE2::GlobalReplace(&keyed, bareKey(), R"(\1"\2":)");
  const std::string_view s = keyed;
  std::string out;
  out.reserve(s.size() + 16);
  int depth = 0;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, s.size());
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '[') {
      out.push_back(c);
      ++depth;
      ++i;
      continue;
    }
    if (c == ']') {
      out.push_back(c);
      if (depth > 0) --depth;
      ++i;
      continue;
    }
    if (c == ':') {
      out.push_back(c);
      ++i;
      while (i < s.size() && s[i] == ' ') ++i;
      if (i < s.size() && s[i] != '"' && s[i] != '[' && s[i] != '{') i = repairBareValue(out, s, i);
      continue;
    }
    if (depth == 0 || c == ' ' || c == ',' || c == '{' || c == '}') {
      out.push_back(c);
      ++i;
      continue;
    }
    i = repairBareValue(out, s, i);
  }
  if (!valid(out)) return std::nullopt;
  return out;
}

bool IsKVArgs(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  for (const auto& a : args) {
    if (a.find('=') == std::string::npos || a.starts_with('{')) return false;
  }
  return true;
}

base::Result<std::string> KVArgsToJSON(const std::vector<std::string>& args) {
  std::map<std::string, std::string> members;
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    if (eq == 0) return std::unexpected(base::Errorf("invalid key=value pair: %s", a));
    members[a.substr(0, eq)] = typedValue(a.substr(eq + 1));
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : members) {
    if (!first) out.push_back(',');
    first = false;
    base::json::AppendString(out, k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}

base::Result<std::string> ReadStdin(sys::System& sys) {
  auto text = sys.In->ReadAll();
  if (!text) return std::unexpected(base::Errorf("failed to read stdin: %w", text.error()));
  std::string_view t = base::TrimSpace(*text);
  if (t.empty()) return std::string("{}");
  if (!valid(t)) return std::unexpected(base::New("stdin is not valid JSON"));
  return std::string(t);
}

base::Result<std::string> ReadFile(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return std::unexpected(base::Errorf("failed to read file %s: %w", path, text.error()));
  std::string_view t = base::TrimSpace(*text);
  if (t.empty() || !valid(t)) return std::unexpected(base::Errorf("file %s is not valid JSON", path));
  return std::string(t);
}

base::Result<std::string> ResolveJSONInput(sys::System& sys, const std::vector<std::string>& positional) {
  std::vector<std::string> rest;
  for (const auto& a : positional) {
    if (a != "--help" && a != "-h") rest.push_back(a);
  }
  if (rest.empty()) {
    if (!sys.In->IsCharDevice()) return ReadStdin(sys);
    return std::string("{}");
  }
  const std::string& first = rest[0];
  if (first == "-") return ReadStdin(sys);
  if (first.starts_with('@')) return ReadFile(first.substr(1));
  if (valid(first)) return first;
  if (IsKVArgs(rest)) return KVArgsToJSON(rest);
  if (rest.size() > 1) {
    const std::string joined = base::Join(rest, " ");
    if (valid(joined)) return joined;
    if (auto fixed = RepairJSON(joined)) return std::move(*fixed);
  }
  if (auto fixed = RepairJSON(first)) return std::move(*fixed);
  return std::unexpected(
      base::Errorf("invalid JSON input: %s\nTip: on PowerShell, use key=value syntax instead:\n  %s "
                   "<service> <action> key1=value1 key2=value2",
                   first, sys.S->CLIName));
}

base::Result<std::string> ResolveParams(sys::System& sys, std::string_view args, std::string_view file,
                                        const std::vector<std::string>& positional) {
  if (!args.empty()) {
    if (!file.empty()) return std::unexpected(base::New("--args and --file are mutually exclusive"));
    if (valid(args)) return std::string(args);
    if (auto fixed = RepairJSON(args)) return std::move(*fixed);
    return std::unexpected(base::Errorf("--args value is not valid JSON: %s", args));
  }
  if (!file.empty()) return ReadFile(std::string(file));
  return ResolveJSONInput(sys, positional);
}

}  // namespace papyra_cli::params
