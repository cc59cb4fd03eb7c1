#include "quillo/core/serverapi/serverapi.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/outbound/outbound.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::serverapi {

namespace backendapi = ::quillo::internal::backendapi;

const base::Error ErrRequestFailed = base::New("server API request failed");
const base::Error ErrInvalidResponse = base::New("invalid server API response");
// The same value as the backend packages' sentinel (a reference: no copy taken before it is made).
const base::Error& ErrResponseTooLarge = backendapi::ErrResponseTooLarge;
const base::Error ErrInvalidServerAPIPath = base::New("invalid server API path");
const base::Error ErrRecommendationLimits = base::New("recommendation request exceeds limits");

namespace {

// parseQuery reads a query (a part that does not unescape is skipped).
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view raw) {
  std::map<std::string, std::vector<std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto k = base::QueryUnescape(part.substr(0, eq));
    auto v = base::QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) continue;
    out[*k].push_back(*v);
  }
  return out;
}

bool isDeadline(const base::Error& err) {
  if (!err) return false;
  if (base::Is(err, base::DeadlineExceeded)) return true;
  const auto* ne = base::As<base::NetError>(err);
  return ne && ne->Timeout();
}

}  // namespace

base::Error internal::requestFailure(base::Error cause) {
  return base::Error(std::make_shared<causeError>(ErrRequestFailed, std::move(cause)));
}
base::Error internal::invalidResponse(base::Error cause) {
  return base::Error(std::make_shared<causeError>(ErrInvalidResponse, std::move(cause)));
}

base::Result<std::shared_ptr<Client>> New(std::string_view baseURL, httpclient::HTTPClientPtr httpClient,
                                          CredentialProvider credentialProvider,
                                          const base::Context& lifetime) {
  std::string_view text = base::TrimSpace(baseURL);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto u = base::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty())
    return std::unexpected(base::New("invalid server API base URL"));
  std::shared_ptr<Client> c(new Client(lifetime));
  c->baseURL_ = *u;
  c->httpClient_ = httpClient ? std::move(httpClient) : httpclient::NewClient();
  c->credentialProvider_ = std::move(credentialProvider);
  return c;
}

void Client::SetXCCRegion(std::string_view region) { xCCRegion_ = std::string(base::TrimSpace(region)); }

void Client::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  telemetry_ = std::move(recorder);
}

base::Result<httpclient::Request> Client::buildRequest(const base::Context& ctx, std::string_view method,
                                                       std::string_view path, std::optional<std::string> body,
                                                       std::optional<std::string_view> signBytes,
                                                       std::string_view contentEncoding) {
  auto ref = base::ParseURL(path);
  if (!ref || !ref->scheme.empty()) return std::unexpected(ErrInvalidServerAPIPath);
  base::URL u = baseURL_;
  std::string basePath = u.path;
  while (!basePath.empty() && basePath.back() == '/') basePath.pop_back();
  u.path = basePath + ref->path;
  u.raw_path.clear();  // written out in the standard escaped form
  u.raw_query = ref->raw_query;
  u.force_query = false;
  setRegionQuery(u);
  bool hasBody = body.has_value();
  auto req = httpclient::NewRequest(ctx, method, u.String(), body.value_or(std::string()));
  if (!req) return std::unexpected(base::Errorf("create server API request: %w", req.error()));
  if (hasBody) req->Headers.Set("Content-Type", "application/json");
  if (!contentEncoding.empty()) req->Headers.Set("Content-Encoding", std::string(contentEncoding));
  req->Headers.Set("X-Client-Type", "quillo_perch");
  quillo::internal::outbound::ApplyHeaders(ctx, req->Headers);
  applyCredential(*req);
  if (auto err = quillo::internal::outbound::Sign(*req, signBytes)) return std::unexpected(err);
  return req;
}

void Client::setRegionQuery(base::URL& u) const {
  if (xCCRegion_.empty()) return;
  auto q = parseQuery(u.raw_query);
  q["x_cc_region"] = {xCCRegion_};
  u.raw_query = rer_over::pkg::masking::EncodeQuery(q);
}

void Client::applyCredential(httpclient::Request& req) const {
  if (!credentialProvider_) return;
  auto cred = credentialProvider_();
  if (!cred) return;
  cred->AttachToRequest(req);
  for (const auto& [k, v] : cred->GetXHeaders()) req.Headers.map()[k] = {v};
  auto q = parseQuery(req.URL.raw_query);
  for (const auto& [k, v] : cred->GetQueryParams()) q[k] = {v};
  req.URL.raw_query = rer_over::pkg::masking::EncodeQuery(q);
}

base::Result<std::string> Client::doRequestWithStatus(const base::Context& ctx, httpclient::Request req,
                                                      int64_t limit, int* status) {
  *status = 0;
  auto resp = httpClient_->Do(std::move(req));
  if (!resp) {
    if (auto err = ctx.Err()) return std::unexpected(err);
    return std::unexpected(internal::requestFailure(resp.error()));
  }
  *status = resp->StatusCode;
  return internal::readAnswer(*resp, limit);
}

base::Result<std::string> internal::readAnswer(httpclient::Response& resp, int64_t limit) {
  if (!resp.Body) {
    if (resp.StatusCode >= 300 && resp.StatusCode <= 599)
      return std::unexpected(backendapi::NewHTTPStatusError(resp.StatusCode));
    return std::unexpected(ErrInvalidResponse);
  }
  auto body = backendapi::ReadLimitedResponseBody(*resp.Body, limit);
  (void)resp.Body->Close();  // read to the end or given up: nothing more is wanted of it
  if (!body) {
    if (base::Is(body.error(), ErrResponseTooLarge)) return std::unexpected(body.error());
    return std::unexpected(internal::invalidResponse(body.error()));
  }
  if (resp.StatusCode == 200) return body;
  return std::unexpected(decodeV3Error(*body, resp.StatusCode));
}

base::Result<std::string> Client::requestWithLimit(const base::Context& ctx, std::string_view method,
                                                   std::string_view path, std::string_view route,
                                                   std::optional<std::string> body, int64_t limit) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  base::Result<std::string> out = [&]() -> base::Result<std::string> {
    auto reqCtx = quillo::internal::outbound::EnsureRequestID(ctx);
    if (!reqCtx) return std::unexpected(reqCtx.error());
    // The same bytes are sent and signed; a copy, as the request takes its own.
    std::optional<std::string_view> signBytes;
    if (body) signBytes = *body;
    auto req = buildRequest(*reqCtx, method, path, body, signBytes, "");
    if (!req) return std::unexpected(req.error());
    return doRequestWithStatus(*reqCtx, std::move(*req), limit, &status);
  }();
  recordRequestMetrics(method, route, status,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                       out ? base::Error() : out.error());
  return out;
}

namespace {

// gzipBytes compresses data into one gzip stream at the default level.
base::Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(base::New("gzip: init failed"));
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(base::Errorf("gzip: deflate failed (%d)", rc));
  out.resize(n);
  return out;
}

// The process keeps one dump file open, switched when the variable names another path.
struct dumpState {
  std::mutex mu;
  std::string path;
  int fd = -1;
};
dumpState& dumpFile() {
  static dumpState s;
  return s;
}

void dumpGzipUpload(std::string_view method, std::string_view path, std::chrono::steady_clock::time_point start,
                    const base::Error& err, std::string_view requestJSON, std::string_view response) {
  const char* target = std::getenv("QUILLO_SERVERAPI_DUMP_FILE");
  if (!target || !*target) return;
  auto& d = dumpFile();
  std::lock_guard g(d.mu);
  if (d.fd < 0 || d.path != target) {
    if (d.fd >= 0) ::close(d.fd);
    d.fd = -1;
    d.path.clear();
    // Requests carry the user's data: the dump is the user's alone.
    int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    d.fd = fd;
    d.path = target;
  }
  std::string block = base::Sprintf("=== %s %s %s %s (%s)\n", base::FormatRFC3339(std::chrono::system_clock::now(), true), method,
                                    path, "gzip",
                                    base::FormatDuration(std::chrono::steady_clock::now() - start));
  block += base::Sprintf("request:  %s\n", requestJSON);
  if (err) {
    block += base::Sprintf("error:    %v\n", err);
  } else {
    block += base::Sprintf("response: %s\n", response);
  }
  block += "\n";
  (void)!::write(d.fd, block.data(), block.size());  // a dump is best effort: the upload stands
}

}  // namespace

base::Result<std::string> Client::requestGzipJSON(const base::Context& ctx, std::string_view method,
                                                  std::string_view path, const std::string& body) {
  auto reqCtx = quillo::internal::outbound::EnsureRequestID(ctx);
  if (!reqCtx) return std::unexpected(reqCtx.error());
  auto compressed = gzipBytes(body);
  if (!compressed) return std::unexpected(base::Errorf("compress server API request: %w", compressed.error()));
  // The uncompressed JSON is what is signed; the compressed bytes are what is sent.
  auto req = buildRequest(*reqCtx, method, path, std::move(*compressed), std::string_view(body), "gzip");
  if (!req) return std::unexpected(req.error());
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  auto out = doRequestWithStatus(*reqCtx, std::move(*req), StandardResponseLimit, &status);
  dumpGzipUpload(method, path, start, out ? base::Error() : out.error(), body, out ? std::string_view(*out) : "");
  return out;
}

void Client::recordRequestMetrics(std::string_view method, std::string_view route, int status, double seconds,
                                  const base::Error& err) {
  if (!telemetry_) return;
  static constexpr std::string_view known[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
  std::string m = std::find(std::begin(known), std::end(known), method) != std::end(known)
                      ? std::string(method)
                      : "other";
  bool valid = status >= 100 && status <= 599;
  std::string httpStatus = valid ? std::to_string(status) : "0";
  std::string statusClass = valid ? std::to_string(status / 100) + "xx" : "0";
  std::string kind = !err ? "none" : isDeadline(err) ? "timeout" : status != 0 ? "http" : "network";
  std::string outcome = err ? "failure" : "success";
  telemetry_->AddCounter("app_server_server_api_requests_total", 1,
                         {std::string(route), m, outcome, httpStatus, statusClass, kind});
  telemetry_->ObserveHistogram("app_server_server_api_duration_seconds", seconds,
                               {std::string(route), m, outcome, statusClass});
}

namespace {

// v3Envelope is the common envelope of the backend's answers, but data (read where needed).
struct v3Envelope {
  int64_t V7Code = 0;
  std::string Result, Msg, Hint;
  std::string Detail;  // any JSON value as sent; empty for none or null
  static constexpr std::string_view kRecordName = "v3Envelope";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("v7code", s.V7Code);
    v("result", s.Result);
    v("msg", s.Msg);
    v("hint", s.Hint);
    v("detail", s.Detail, base::record::AnyValue);
  }
};

}  // namespace

base::Error decodeV3Error(std::string_view body, int status) {
  if (auto err = backendapi::EmptyResponseError(status, body)) return err;
  v3Envelope env;
  // Anything but an object (null included) leaves a zero envelope, which NewError refuses.
  if (base::record::Unmarshal(body, env)) return ErrInvalidResponse;
  auto e = backendapi::NewError(status, env.V7Code, env.Result, env.Msg, env.Hint, env.Detail);
  if (!e) return ErrInvalidResponse;
  return *e;
}

base::Result<std::string> internal::pathSegment(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos)
    return std::unexpected(ErrInvalidServerAPIPath);
  return base::PathEscape(id);
}

namespace {

// v3DataEnvelope is the envelope as a status-200 answer is checked: its members as sent.
struct v3DataEnvelope {
  std::string Code, Result, Data;
  static constexpr std::string_view kRecordName = "v3DataEnvelope";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using base::record::Raw;
    v("v7code", s.Code, Raw);
    v("result", s.Result, Raw);
    v("data", s.Data, Raw);
  }
};

}  // namespace

base::Result<std::string> internal::decodeV3Data(std::string_view body, bool nullData) {
  if (base::json::KindName(body) != "object") return std::unexpected(ErrInvalidResponse);
  v3DataEnvelope env;
  if (base::record::Unmarshal(body, env)) return std::unexpected(ErrInvalidResponse);
  const bool ok = !env.Code.empty() && base::ParseInt(env.Code, 64).value_or(1) == 0 && env.Result.starts_with('"') &&
                  base::json::Unquote(env.Result).value_or("") == "ok";
  if (!ok) return std::unexpected(decodeV3Error(body, 200));
  if (env.Data.empty()) return std::unexpected(ErrInvalidResponse);
  if (!nullData && base::record::IsNullText(env.Data)) return std::unexpected(ErrInvalidResponse);
  return std::move(env.Data);
}

}  // namespace quillo::core::serverapi
