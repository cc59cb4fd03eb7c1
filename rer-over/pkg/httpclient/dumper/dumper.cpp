#include "rer-over/pkg/httpclient/dumper/dumper.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"

namespace rer_over::pkg::httpclient::dumper {

const std::vector<std::string>& DefaultContentTypes() {
  static const std::vector<std::string> v = {"application/json", "text/plain", "application/x-www-form-urlencoded"};
  return v;
}

const std::vector<std::string>& MaskedHeaders() {
  static const std::vector<std::string> v = {"host",          "cookie",          "x-qvo-token",        "x-user-token",
                                             "authorization", "x-webdesk-token", "x-qvo-refresh-token"};
  return v;
}

bool IsMaskedHeader(std::string_view name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  if (std::find(MaskedHeaders().begin(), MaskedHeaders().end(), n) != MaskedHeaders().end()) return true;
  // Keys, cookies (set-cookie too), proxy credentials and request signatures.
  if (masking::IsSensitiveKey(n)) return true;
  return n.find("signature") != std::string::npos || n.ends_with("-sign") || n == "sign" ||
         n.find("x-api-key") != std::string::npos;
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

std::string MustTruncateBytes(std::string text, size_t limit) {
  if (text.size() <= limit) return text;
  text.resize(limit);
  if (limit >= 3) text.replace(limit - 3, 3, "...");
  return text;
}

namespace {

core::Header maskedCopy(const core::Header& h) {
  core::Header out;
  for (const auto& [k, vs] : h) {
    if (vs.empty()) continue;
    out.Set(k, IsMaskedHeader(k) ? masking::Mask(vs.front()) : vs.front());
  }
  return out;
}

bool ctMatches(const std::string& ct, const std::vector<std::string>& types) {
  for (const auto& t : types) {
    if (ct.starts_with(t)) return true;
  }
  return false;
}

// bodyText reads a prefix of body for the dump and puts a replaying body back.
template <class Holder, class Rebuild>
std::string takePrefix(Holder& body, std::string_view content_type, size_t limit, Rebuild rebuild) {
  auto prefix = core::ReadPrefix(*body, limit);
  rebuild(prefix.read);
  return masking::SafeBodyText(content_type, prefix);
}

void logConfigOnce(const Limits& l) {
  static std::once_flag once;
  std::call_once(once, [&] {
    logs::WithFields({"max_request_body_size", static_cast<int64_t>(l.request), "max_response_body_size",
                      static_cast<int64_t>(l.response)})
        ->Info("dumper config");
  });
}

}  // namespace

std::string DumpRequestOut(core::Request& req, bool body, size_t body_limit) {
  core::Request view = req;
  view.Body = nullptr;
  // A query that does not parse goes whole.
  view.URL.raw_query = masking::SafeQuery(req.URL.raw_query).value_or("");
  core::Header masked = maskedCopy(req.Headers);
  if (!masked.Has("Host")) masked.Set("Host", masking::Mask(req.URL.host));
  std::string text;
  if (body && req.Body) {
    text = takePrefix(req.Body, req.Headers.Get("Content-Type"), body_limit, [&](const std::string& bytes) {
      req.Body = std::make_shared<core::ReplayBody>(bytes, req.Body);
    });
  } else if (req.Body) {
    text = std::string(masking::BodyOmitted);
  }
  view.Body = req.Body;
  return core::WireRequest(view, masked, text);
}

DumpRoundTripper::DumpRoundTripper(core::TransportPtr inner_, std::vector<std::string> content_types, bool dump_always,
                                   Limits limits_)
    : inner(std::move(inner_)), dumpAlways(dump_always), limits(limits_) {
  if (content_types.empty()) content_types = DefaultContentTypes();
  for (auto& t : content_types) contentTypes.push_back(base::ToLower(t));
}

bool DumpRoundTripper::isDumpBody(const core::Header& h) const {
  return ctMatches(base::ToLower(h.Get("Content-Type")), contentTypes);
}

bool DumpRoundTripper::skipped(const core::Request& req, const base::Result<core::Response>& resp) const {
  if (!resp) return false;
  for (const auto& r : skipRules) {
    if (!r.Method.empty() && !base::EqualFold(r.Method, req.Method)) continue;
    if (!r.Path.empty() && r.Path != req.URL.path) continue;
    if (!r.StatusCodes.empty() &&
        std::find(r.StatusCodes.begin(), r.StatusCodes.end(), resp->StatusCode) == r.StatusCodes.end()) {
      continue;
    }
    return true;
  }
  return false;
}

base::Result<core::Response> DumpRoundTripper::RoundTrip(core::Request& req) {
  const auto start = std::chrono::steady_clock::now();
  // Request bodies are dumped only when every exchange is: they are read ahead before sending.
  std::string reqText;
  if (dumpAlways) reqText = MustTruncateBytes(DumpRequestOut(req, isDumpBody(req.Headers), limits.request), limits.request);

  auto resp = inner->RoundTrip(req);
  const bool failed = resp && resp->StatusCode != 200;
  if (!(dumpAlways || failed) || skipped(req, resp)) return resp;
  if (!dumpAlways) reqText = MustTruncateBytes(DumpRequestOut(req, false, limits.request), limits.request);

  std::string respText;
  if (resp) {
    std::string body;
    if (isDumpBody(resp->Headers) && resp->Body) {
      body = takePrefix(resp->Body, resp->Headers.Get("Content-Type"), limits.response, [&](const std::string& bytes) {
        std::shared_ptr<base::Reader> rest(std::move(resp->Body));
        resp->Body = std::make_unique<core::ReplayBody>(bytes, rest);
      });
    }
    respText = MustTruncateBytes(core::WireResponse(*resp, body), limits.response);
  }

  const auto cost = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  logs::KVs kvs{"cost_ms",  static_cast<int64_t>(cost.count()),
                "dump_id",  masking::NewDumpID(),
                "kind",     "call",
                "upstream", resp ? resp->RemoteAddr : std::string(),
                "server_method", req.Method,
                "host",     req.URL.host,
                "server_url", req.URL.path};
  if (resp) {
    kvs.emplace_back("status_code");
    kvs.emplace_back(resp->StatusCode);
  }
  auto logger = logs::WithContext(req.Ctx)->WithFields(kvs);
  logger->WithFields({"dump_pair", "request"})->Info(reqText);
  logger->WithFields({"dump_pair", "response"})->Info(respText);
  return resp;
}

Option WithSkipRules(std::vector<SkipRule> rules) {
  return [rules = std::move(rules)](DumpRoundTripper& d) {
    d.skipRules.insert(d.skipRules.end(), rules.begin(), rules.end());
  };
}

core::TransportPtr NewDumpRoundTripper(core::TransportPtr inner, std::vector<std::string> content_types) {
  const Limits& l = ProcessLimits();
  logConfigOnce(l);
  bool always = logs::LevelRank(logs::GetLevel()) == logs::LevelRank(logs::DebugLevel);
  if (!always) {
    const char* v = std::getenv("DUMP_HTTP_REQUESTS");
    always = v && std::string_view(v) == "1";
  }
  return std::make_shared<DumpRoundTripper>(std::move(inner), std::move(content_types), always, l);
}

core::TransportPtr NewDumpRoundTripWithOptions(core::TransportPtr inner, const std::vector<Option>& opts) {
  auto t = NewDumpRoundTripper(std::move(inner), {});
  auto* d = static_cast<DumpRoundTripper*>(t.get());
  for (const auto& o : opts) {
    if (o) o(*d);
  }
  return t;
}

}  // namespace rer_over::pkg::httpclient::dumper
