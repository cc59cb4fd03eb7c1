#include "quillo/business/tob/client.h"

#include <arpa/inet.h>

#include <chrono>
#include <optional>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/business/tob/oplog.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/internal/outbound/outbound.h"

namespace quillo::business::tob {

namespace {

constexpr std::string_view kPictureExtractPrefix = "/api/parley/v1/internal/picture/extract?";
constexpr std::string_view kImageGenerationPath = "/zezadizo/v1/user/images/generations";

struct parleyEnvelope {
  std::optional<int64_t> Code;
  std::string Data;
  static constexpr std::string_view kRecordName = "envelope";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("code", s.Code);
    v("data", s.Data, base::record::Raw);
  }
};

struct searchItem {
  std::string Title, URL, Date, Content, SiteName, LogoURL;
  static constexpr std::string_view kRecordName = "searchItem";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("title", s.Title);
    v("url", s.URL);
    v("date", s.Date);
    v("content", s.Content);
    v("site_name", s.SiteName);
    v("logo_url", s.LogoURL);
  }
};

struct searchPayload {
  std::vector<searchItem> References;
  static constexpr std::string_view kRecordName = "searchPayload";
  static constexpr std::string_view kRecordPackage = "parley";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("references", s.References);
  }
};

// hasSessionCookie: the request carries a velo_sid cookie with a value.
bool hasSessionCookie(const http::Request& req) {
  for (const auto& header : req.Headers.Values("Cookie")) {
    for (const auto& part : base::Split(header, ";")) {
      auto kv = base::TrimSpace(part);
      if (kv.starts_with("velo_sid=") && kv.size() > std::string_view("velo_sid=").size()) return true;
    }
  }
  return false;
}

bool isLoopbackLiteral(std::string host) {
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// noRedirects hands a redirect back as the final answer: without its Location the client does
// not follow it.
class noRedirects final : public http::Transport {
 public:
  explicit noRedirects(http::TransportPtr base) : base_(std::move(base)) {}
  base::Result<http::Response> RoundTrip(http::Request& req) override {
    auto resp = base_->RoundTrip(req);
    if (resp && resp->StatusCode >= 300 && resp->StatusCode < 400) resp->Headers.Del("Location");
    return resp;
  }

 private:
  http::TransportPtr base_;
};

}  // namespace

base::Result<std::string> readLimited(base::Reader& r, size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() <= limit) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    auto n = r.Read(std::span<char>(buf, want));
    if (!n) {
      if (base::Is(n.error(), base::ErrEOF)) break;
      return std::unexpected(n.error());
    }
    out.append(buf, *n);
  }
  if (out.size() > limit) return std::unexpected(base::New("parley response exceeds size limit"));
  return out;
}

base::Result<std::string> decodeEnvelopeData(base::Reader& r) {
  auto body = readLimited(r, MaxEnvelopeBytes);
  if (!body) return std::unexpected(body.error());
  auto env = base::record::Decode<parleyEnvelope>(*body);
  if (!env || !env->Code) return std::unexpected(base::New("invalid Parley response envelope"));
  if (*env->Code != 0) return std::unexpected(base::Errorf("parley business error %d", *env->Code));
  if (env->Data.empty()) return std::unexpected(base::New("missing Parley response data"));
  return env->Data;
}

http::HTTPClientPtr parleyHTTPClient() {
  static const http::HTTPClientPtr shared = internal::cloudhttp::NewClient(
      "parley", std::chrono::seconds(600),
      {[](http::TransportPtr base) -> http::TransportPtr { return std::make_shared<noRedirects>(std::move(base)); }});
  return shared;
}

http::HTTPClientPtr storageHTTPClient() {
  return std::make_shared<http::HTTPClient>(std::make_shared<noRedirects>(internal::cloudhttp::BaseTransport()),
                                            std::chrono::seconds(60), nullptr);
}

client::client(std::string origin, std::string sessionID, CredentialFunc credential, http::HTTPClientPtr httpClient)
    : origin_(origin.empty() ? std::string(DefaultParleyOrigin) : std::move(origin)),
      sessionID_(std::move(sessionID)),
      credential_(std::move(credential)),
      http_(std::move(httpClient)),
      storage_(storageHTTPClient()) {}

client newClient(std::string origin, std::string sessionID, CredentialFunc credential) {
  return client(std::move(origin), std::move(sessionID), std::move(credential), parleyHTTPClient());
}

base::Result<http::Response> client::request(const base::Context& parent, std::string_view path,
                                             std::string_view contentType, std::string body) const {
  auto ctx = adk::sandbox::runmeta::NewRequestID(parent);
  if (!ctx) return std::unexpected(ctx.error());
  const size_t bodyBytes = body.size();
  auto req = http::NewRequest(*ctx, "POST", origin_ + std::string(path), std::move(body));
  if (!req || req->URL.host.empty()) return std::unexpected(base::New("invalid Parley request"));
  if (credential_)
    if (auto cred = credential_()) cred->AttachToRequest(*req);
  if (!hasSessionCookie(*req)) return std::unexpected(base::New("parley tools require a logged-in VELO user"));
  internal::outbound::ApplyHeaders(*ctx, req->Headers);
  req->Headers.Set("Content-Type", std::string(contentType));
  req->Headers.Set("X-Session-Id", sessionID_);
  req->Headers.Set("Accept", path.starts_with(kPictureExtractPrefix) ? "text/event-stream, application/json"
                                                                      : "application/json");
  if (path == kImageGenerationPath) req->Headers.Set("X-App-Id", "parley");
  const std::string urlPath = req->URL.path;
  auto end = beginOperation(*ctx, "parley.request",
                            {"method", "POST", "host", req->URL.host, "path", urlPath, "request_bytes",
                             static_cast<int64_t>(bodyBytes)});
  auto resp = http_->Do(std::move(*req));
  if (!resp) {
    end(resp.error(), {});
    if (auto err = ctx->Err()) return std::unexpected(err);
    return std::unexpected(base::Errorf("parley %s: request failed", urlPath));
  }
  if (resp->StatusCode >= 200 && resp->StatusCode < 300) {
    end({}, {"http_status", resp->StatusCode});
    return resp;
  }
  resp->Body.reset();
  auto err = base::Errorf("parley %s: HTTP %d", urlPath, resp->StatusCode);
  end(err, {"http_status", resp->StatusCode});
  return std::unexpected(err);
}

base::Result<std::string> client::post(const base::Context& ctx, std::string_view path, std::string requestJSON) const {
  auto resp = request(ctx, path, "application/json", std::move(requestJSON));
  if (!resp) return std::unexpected(resp.error());
  auto data = decodeEnvelopeData(*resp->Body);
  resp->Body.reset();
  return data;
}

base::Result<std::vector<Reference>> client::search(const base::Context& ctx, const std::string& query) const {
  auto data = post(ctx, WebSearchPath, base::Sprintf(R"({"max_results":3,"query":%s})", base::json::Quote(query)));
  if (!data) return std::unexpected(data.error());
  std::vector<Reference> out;
  if (base::TrimSpace(*data) == "null") return out;
  auto payload = base::record::Decode<searchPayload>(*data);
  if (!payload) return std::unexpected(payload.error());
  for (const auto& item : payload->References) {
    if (item.URL.empty()) continue;
    out.push_back({.Title = item.Title,
                   .Url = item.URL,
                   .TimeDesc = item.Date,
                   .Summary = item.Content,
                   .Favicon = item.LogoURL,
                   .ReferenceType = "search",
                   .SiteName = item.SiteName});
  }
  return out;
}

bool client::validAssetURL(std::string_view raw) const {
  auto u = base::ParseURL(raw);
  if (!u || u->host.empty() || u->user || !u->fragment.empty() || !u->raw_fragment.empty()) return false;
  if (raw.find('#') != std::string_view::npos) return false;
  if (u->scheme == "https") return true;
  if (u->scheme != "http") return false;
  auto o = base::ParseURL(origin_);
  return o && isLoopbackLiteral(u->Hostname()) && isLoopbackLiteral(o->Hostname());
}

}  // namespace quillo::business::tob
