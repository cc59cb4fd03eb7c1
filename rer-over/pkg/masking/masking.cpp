#include "rer-over/pkg/masking/masking.h"

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::pkg::masking {

std::string Mask(std::string_view s) {
  const size_t n = s.size();
  if (n == 0) return "";
  if (n == 1) return "*";
  if (n <= 4) return std::string(s.substr(0, 1)) + std::string(n - 1, '*');
  if (n <= 9) return std::string(s.substr(0, 4)) + std::string(n - 4, '*');
  return std::string(s.substr(0, 4)) + std::string(n - 8, '*') + std::string(s.substr(n - 4));
}

std::string MaskHost(std::string_view url) {
  auto u = base::ParseURL(url);
  if (!u) return std::string(url);
  u->host = "****";
  return u->String();
}

bool IsSensitiveKey(std::string_view key) {
  const std::string k = base::ToLower(base::TrimSpace(key));
  if (k == "authorization" || k == "proxy-authorization" || k == "error_detail") return true;
  for (std::string_view part : {"cookie", "token", "secret", "password", "credential", "api-key", "api_key", "apikey"}) {
    if (k.find(part) != std::string::npos) return true;
  }
  return false;
}

Limits LimitsFor(std::string_view value) {
  Limits l;
  if (auto v = base::ParseInt(base::TrimSpace(value)); v && *v > 0) l.request = static_cast<size_t>(*v);
  l.response = std::max<size_t>(l.request / 4, 1024);
  return l;
}

const Limits& ProcessLimits() {
  static const Limits l = [] {
    const char* v = std::getenv("MAX_REQUEST_BODY_SIZE");
    return LimitsFor(v ? v : "");
  }();
  return l;
}

base::Result<Query> ParseQuery(std::string_view raw) {
  Query q;
  base::Error first;
  for (const auto& part : base::Split(raw, "&")) {
    if (part.empty()) continue;
    if (part.find(';') != std::string::npos) {
      if (!first) first = base::New("invalid semicolon separator in query");
      continue;
    }
    const auto eq = part.find('=');
    auto k = base::QueryUnescape(std::string_view(part).substr(0, eq));
    auto v = base::QueryUnescape(eq == std::string::npos ? std::string_view() : std::string_view(part).substr(eq + 1));
    if (!k || !v) {
      if (!first) first = !k ? k.error() : v.error();
      continue;
    }
    q[*k].push_back(*v);
  }
  if (first) return std::unexpected(first);
  return q;
}

std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [k, vs] : q) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += base::QueryEscape(k) + "=" + base::QueryEscape(v);
    }
  }
  return out;
}

void RedactQuery(Query& q) {
  for (auto& [k, vs] : q) {
    if (IsSensitiveKey(k)) vs = {std::string(Redacted)};
  }
}

std::optional<std::string> SafeQuery(std::string_view raw) {
  auto q = ParseQuery(raw);
  if (!q) return std::nullopt;
  RedactQuery(*q);
  return EncodeQuery(*q);
}

std::string SafeRequestURI(const base::URL& url) {
  std::string path = url.EscapedPath();
  if (path.empty()) path = "/";
  if (url.raw_query.empty()) return url.force_query ? path + "?" : path;
  auto q = SafeQuery(url.raw_query);
  if (!q) return path;
  return path + "?" + *q;
}

namespace {

void redactJSON(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto& [k, member] : v.items()) {
      if (IsSensitiveKey(k)) {
        member = std::string(Redacted);
      } else {
        redactJSON(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) redactJSON(e);
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    // Decoded numbers are double-precision values, written as such.
    v = v.get<double>();
  }
}

}  // namespace

std::string SafeBodyText(std::string_view content_type, const core::Prefix& prefix) {
  if (prefix.err) return std::string(BodyOmitted);
  const std::string ct = base::ToLower(content_type);
  const bool json = ct.starts_with("application/json") || base::TrimSpace(base::SplitN(ct, ";", 2)[0]).ends_with("+json");
  if (json) {
    if (prefix.cut) return std::string(JSONBodyOmitted);
    auto doc = base::json::Parse(prefix.bytes);
    if (!doc) return std::string(JSONBodyOmitted);
    redactJSON(*doc);
    return base::json::Marshal(*doc);
  }
  if (ct.starts_with("application/x-www-form-urlencoded")) {
    if (prefix.cut) return std::string(FormBodyOmitted);
    auto q = ParseQuery(prefix.bytes);
    if (!q) return std::string(FormBodyOmitted);
    RedactQuery(*q);
    return EncodeQuery(*q);
  }
  if (ct.starts_with("text/plain")) return prefix.cut ? prefix.bytes + "..." : prefix.bytes;
  return std::string(BodyOmitted);
}

std::string SafeHeaderLines(const core::Header& h) {
  std::string out;
  for (const auto& [k, vs] : h) {
    out += k;
    out += ": ";
    out += IsSensitiveKey(k) ? std::string(Redacted) : base::Join(vs, ", ");
    out += '\n';
  }
  return out;
}

std::string SafeTruncateDump(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  if (limit > 3) text.replace(limit - 3, 3, "...");
  return text;
}

// A version-4 UUID without its dashes: the system's random source, not a generator in the
// thread-local storage of every thread the process starts.
std::string NewDumpID() {
  std::string id = base::NewV4();
  std::erase(id, '-');
  return id;
}

namespace {

bool dumpingOn() {
  if (logs::LevelRank(logs::GetLevel()) <= logs::LevelRank(logs::DebugLevel)) return true;
  const char* v = std::getenv("DUMP_HTTP_REQUESTS");
  return v && std::string_view(v) == "1";
}

}  // namespace

base::Result<core::Response> SafeDumpRoundTrip::RoundTrip(core::Request& req) {
  if (!dumpingOn()) return RoundTripper->RoundTrip(req);
  const auto start = std::chrono::steady_clock::now();

  std::string reqDump = req.Method + " " + SafeRequestURI(req.URL) + "\n" + SafeHeaderLines(req.Headers);
  if (req.Body) {
    auto prefix = core::ReadPrefix(*req.Body, limits_.request);
    req.Body = std::make_shared<core::ReplayBody>(prefix.read, req.Body);
    reqDump += "\n" + SafeBodyText(req.Headers.Get("Content-Type"), prefix);
  }
  reqDump = SafeTruncateDump(std::move(reqDump), limits_.request);

  auto resp = RoundTripper->RoundTrip(req);

  std::string respDump;
  if (!resp) {
    respDump = std::string(NoResponse);
  } else {
    respDump = std::to_string(resp->StatusCode) + " " + std::string(core::StatusText(resp->StatusCode)) + "\n" +
               SafeHeaderLines(resp->Headers);
    if (resp->Body) {
      auto prefix = core::ReadPrefix(*resp->Body, limits_.response);
      std::shared_ptr<base::Reader> rest(std::move(resp->Body));
      resp->Body = std::make_unique<core::ReplayBody>(prefix.read, rest);
      respDump += "\n" + SafeBodyText(resp->Headers.Get("Content-Type"), prefix);
    }
    respDump = SafeTruncateDump(std::move(respDump), limits_.response);
  }

  const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logs::KVs kvs{"cost_ms", static_cast<int64_t>(cost.count()), "dump_id", NewDumpID(), "kind", "call", "upstream", "",
                "server_method", req.Method, "host", req.URL.host, "server_url", req.URL.path};
  if (resp) {
    kvs.emplace_back("status_code");
    kvs.emplace_back(resp->StatusCode);
  }
  auto logger = logs::WithContext(req.Ctx)->WithFields(kvs);
  logger->WithFields({"dump_pair", "request"})->Info(reqDump);
  logger->WithFields({"dump_pair", "response"})->Info(respDump);
  return resp;
}

core::TransportPtr NewSafeDumpRoundTrip(core::TransportPtr inner) {
  return std::make_shared<SafeDumpRoundTrip>(std::move(inner), ProcessLimits());
}
core::TransportPtr NewSafeDumpRoundTripWithLimits(core::TransportPtr inner, Limits limits) {
  return std::make_shared<SafeDumpRoundTrip>(std::move(inner), limits);
}

}  // namespace rer_over::pkg::masking
