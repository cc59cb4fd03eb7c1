#include "quillo/internal/diagnosticlog/diagnosticlog.h"

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace quillo::internal::diagnosticlog {

namespace rules = rer_over::pkg::diagnosticlog;

namespace {

// namedQuery replaces every query value by its key's name, so a log shows which parameters a URL
// had without their values. Empty keys read "query".
std::string namedQuery(std::string_view rawQuery) {
  if (rawQuery.empty()) return "query";
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t amp = rawQuery.find('&', start);
    const std::string_view part =
        rawQuery.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    if (key.empty()) key = "query";
    out.append(key);
    if (eq != std::string_view::npos) out.append("=").append(key);
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    start = amp + 1;
  }
  return out;
}

std::string malformedURL(std::string_view text) {
  std::string s = rules::RedactSecrets(text);
  s = rules::RedactURLUserInfo(s);
  s = rules::ReplaceURLQueries(s, namedQuery);
  s = rules::ReplaceURLFragments(s, "#section");
  return rules::truncate(s, rules::MaxTextBytes);
}

}  // namespace

std::string SafeError(const base::Error& err) { return rules::SafeError(err); }

std::string SafeText(std::string_view text) { return rules::SafeText(text); }

std::string ErrorKind(const base::Error& err) { return rules::ErrorKind(err); }

std::string SafeValue(std::string_view text) { return rules::SafeValue(text); }

const std::vector<std::string>& ErrorKinds() {
  static const std::vector<std::string> kinds = {"none",       "canceled",  "timeout", "io",
                                                 "permission", "not_found", "network", "internal"};
  return kinds;
}

std::string SafeURL(std::string_view raw) {
  auto parsed = base::ParseURL(base::TrimSpace(raw));
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) return malformedURL(raw);
  return rules::truncate(
      base::RedactURL(std::move(*parsed), {.UserInfo = true, .Query = namedQuery, .Fragment = "#section"}),
      rules::MaxTextBytes);
}

std::string SafeRequestID(std::string_view raw) {
  if (raw.empty()) return "";
  try {
    auto value = base::json::FirstValue(raw);
    if (!value || value->empty()) return "invalid";
    const std::string_view v = *value;
    switch (v.front()) {
      case 'n':
        return "null";
      case '"': {
        auto s = base::json::Unquote(v);
        if (!s) return "invalid";
        return rules::truncate(*s, rules::MaxValueBytes);
      }
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        // The number exactly as written: 1.50 stays 1.50.
        return rules::truncate(v, rules::MaxValueBytes);
      default:
        return "invalid";
    }
  } catch (...) {
    return "invalid";
  }
}

std::vector<std::pair<std::string, std::string>> ContextFields(const base::Context& ctx) {
  std::vector<std::pair<std::string, std::string>> fields;
  const auto md = adk::sandbox::runmeta::FromContext(ctx);
  if (!md) return fields;
  const std::pair<const char*, const std::string*> ids[] = {
      {"session_id", &md->SessionID},
      {"run_id", &md->RunID},
      {"upstream_request_id", &md->RequestID},
  };
  for (const auto& [key, value] : ids) {
    if (!value->empty()) fields.emplace_back(key, rules::SafeValue(*value));
  }
  return fields;
}

}  // namespace quillo::internal::diagnosticlog
