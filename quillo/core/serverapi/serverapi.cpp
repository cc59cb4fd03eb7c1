#include "quillo/core/serverapi/serverapi.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::serverapi {

using json = nlohmann::json;
namespace backendapi = ::quillo::internal::backendapi;

const base::Error ErrRequestFailed = base::New("server API request failed");
const base::Error ErrInvalidResponse = base::New("invalid server API response");
// The same value as the backend packages' sentinel (a reference: no copy taken before it is made).
const base::Error& ErrResponseTooLarge = backendapi::ErrResponseTooLarge;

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

// decodeV3 unwraps a status-200 body into the envelope's data.
base::Result<json> decodeV3(std::string_view body) {
  auto data = internal::decodeV3Data(body);
  if (!data) return std::unexpected(data.error());
  auto doc = base::json::Parse(*data);
  if (!doc) return std::unexpected(ErrInvalidResponse);
  return std::move(*doc);
}

template <class T>
bool field(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

}  // namespace

base::Error internal::requestFailure(base::Error cause) {
  return base::Error(std::make_shared<causeError>(ErrRequestFailed, std::move(cause)));
}
base::Error internal::invalidResponse(base::Error cause) {
  return base::Error(std::make_shared<causeError>(ErrInvalidResponse, std::move(cause)));
}

base::Result<std::shared_ptr<Client>> New(std::string_view baseURL, httpclient::HTTPClientPtr httpClient,
                                          CredentialProvider credentialProvider) {
  std::string_view text = base::TrimSpace(baseURL);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto u = base::ParseURL(text);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty())
    return std::unexpected(base::New("invalid server API base URL"));
  std::shared_ptr<Client> c(new Client());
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
                                                       std::string_view path,
                                                       std::optional<std::string> body) {
  auto ref = base::ParseURL(path);
  if (!ref || !ref->scheme.empty()) return std::unexpected(base::New("invalid server API path"));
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
  req->Headers.Set("X-Client-Type", "quillo_perch");
  applyCredential(*req);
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
    auto req = buildRequest(ctx, method, path, std::move(body));
    if (!req) return std::unexpected(req.error());
    return doRequestWithStatus(ctx, std::move(*req), limit, &status);
  }();
  recordRequestMetrics(method, route, status,
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                       out ? base::Error() : out.error());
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

base::Error decodeV3Error(std::string_view body, int status) {
  if (auto err = backendapi::EmptyResponseError(status, body)) return err;
  auto env = base::json::Parse(body).value_or(json());
  if (!env.is_object()) return ErrInvalidResponse;
  int64_t code = 0;
  std::string result, msg, hint, detail;
  if (!field(env, "v7code", code) || !field(env, "result", result) || !field(env, "msg", msg) ||
      !field(env, "hint", hint))
    return ErrInvalidResponse;
  if (auto it = env.find("detail"); it != env.end() && !it->is_null()) detail = base::json::Marshal(*it);
  auto e = backendapi::NewError(status, code, result, msg, hint, detail);
  if (!e) return ErrInvalidResponse;
  return *e;
}

base::Result<std::string_view> internal::decodeV3Data(std::string_view body) {
  auto members = base::json::Members(body);
  if (!members) return std::unexpected(ErrInvalidResponse);
  // A later duplicate key wins, as in a decoded document.
  std::optional<std::string_view> code, result, data;
  for (const auto& m : *members) {
    if (m.key == "v7code") {
      code = m.value;
    } else if (m.key == "result") {
      result = m.value;
    } else if (m.key == "data") {
      data = m.value;
    }
  }
  const bool ok = code && base::ParseInt(*code, 64).value_or(1) == 0 && result && result->starts_with('"') &&
                  base::json::Unquote(*result).value_or("") == "ok";
  if (!ok) return std::unexpected(decodeV3Error(body, 200));
  if (!data || *data == "null") return std::unexpected(ErrInvalidResponse);
  return *data;
}

base::Result<IMCompactPolicy> Client::GetIMCompactPolicy(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/immemory/compact/policy";
  auto body = requestWithLimit(ctx, "GET", path, path, std::nullopt, StandardResponseLimit);
  if (!body) return std::unexpected(body.error());
  auto data = decodeV3(*body);
  if (!data) return std::unexpected(data.error());
  if (!data->is_object()) return std::unexpected(ErrInvalidResponse);
  IMCompactPolicy p;
  if (!field(*data, "threshold", p.Threshold) || !field(*data, "model_name", p.ModelName))
    return std::unexpected(ErrInvalidResponse);
  return p;
}

base::Result<ParallelToolsPolicy> Client::GetParallelToolsPolicy(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/agent/parallel-tools/policy";
  auto body = requestWithLimit(ctx, "GET", path, path, std::nullopt, StandardResponseLimit);
  if (!body) return std::unexpected(body.error());
  auto data = decodeV3(*body);
  if (!data) return std::unexpected(data.error());
  if (!data->is_object()) return std::unexpected(ErrInvalidResponse);
  ParallelToolsPolicy p;
  if (!field(*data, "enabled", p.Enabled) || !field(*data, "version", p.Version) || !field(*data, "tools", p.Tools))
    return std::unexpected(ErrInvalidResponse);
  return p;
}

base::Result<CreateRunResponse> Client::CreateRun(const base::Context& ctx, const CreateRunRequest& req) {
  constexpr std::string_view path = "/api/public/v1/credits/runs";
  base::json::Writer w;
  w.BeginObject();
  w.Key("client_request_id").String(req.ClientRequestID);
  w.Key("session_id").String(req.SessionID);
  w.Key("model_provider").String(req.ModelProvider);
  w.Key("model_id").String(req.ModelID);
  if (!req.AgentInput.empty()) {
    if (auto err = base::json::Valid(req.AgentInput))
      return std::unexpected(base::Errorf("encode create run request: %w", err));
    w.Key("agent_input").RawValue(req.AgentInput);
  }
  if (!req.TaskName.empty()) w.Key("task_name").String(req.TaskName);
  w.Key("client_type").String(req.ClientType);
  w.EndObject();
  auto body = requestWithLimit(ctx, "POST", path, path, w.Take(), StandardResponseLimit);
  if (!body) return std::unexpected(body.error());
  auto data = decodeV3(*body);
  if (!data) return std::unexpected(data.error());
  if (!data->is_object()) return std::unexpected(ErrInvalidResponse);
  CreateRunResponse out;
  if (!field(*data, "run_id", out.RunID) || !field(*data, "status", out.Status) ||
      !field(*data, "balance", out.Balance) || !field(*data, "credit_enabled", out.CreditEnabled))
    return std::unexpected(ErrInvalidResponse);
  return out;
}

base::Result<TraceConfig> Client::GetTraceConfig(const base::Context& ctx) {
  constexpr std::string_view path = "/api/smartdesk/v1/trace/config";
  auto body = requestWithLimit(ctx, "GET", path, path, std::nullopt, StandardResponseLimit);
  if (!body) return std::unexpected(body.error());
  auto data = decodeV3(*body);
  if (!data) return std::unexpected(data.error());
  if (!data->is_object()) return std::unexpected(ErrInvalidResponse);
  TraceConfig c;
  int64_t maxRetries = 0;
  const bool hasMaxRetries = data->contains("max_retries") && !(*data)["max_retries"].is_null();
  if (!field(*data, "version", c.Version) || !field(*data, "service_name", c.ServiceName) ||
      !field(*data, "envelope_public_key_pem", c.EnvelopePublicKeyPEM) || !field(*data, "envelope_iv", c.EnvelopeIV) ||
      !field(*data, "flush_interval", c.FlushInterval) || !field(*data, "flush_jitter", c.FlushJitter) ||
      !field(*data, "http_timeout", c.HTTPTimeout) || !field(*data, "clock_sync_interval", c.ClockSyncInterval) ||
      !field(*data, "max_retries", maxRetries) || !field(*data, "size_trigger_bytes", c.SizeTriggerBytes) ||
      !field(*data, "spill_max_bytes", c.SpillMaxBytes))
    return std::unexpected(ErrInvalidResponse);
  if (hasMaxRetries) c.MaxRetries = maxRetries;
  return c;
}

base::Result<ConnectorSkillManifest> Client::GetConnectorSkillManifest(const base::Context& ctx,
                                                                       std::string_view connectorID) {
  std::string path = "/api/public/v1/connector-skills/" + base::PathEscape(connectorID) + "/manifest";
  auto body = requestWithLimit(ctx, "GET", path, "/api/public/v1/connector-skills/{name}/manifest",
                               std::nullopt, StandardResponseLimit);
  if (!body) return std::unexpected(body.error());
  auto data = decodeV3(*body);
  if (!data) return std::unexpected(data.error());
  if (!data->is_object()) return std::unexpected(ErrInvalidResponse);
  ConnectorSkillManifest m;
  json download = json::object();
  if (!field(*data, "name", m.Name) || !field(*data, "skill_directory", m.Directory) ||
      !field(*data, "download", download) || !download.is_object() ||
      !field(download, "download_url", m.DownloadURL) || !field(download, "sha256", m.SHA256) ||
      !field(download, "size_bytes", m.SizeBytes))
    return std::unexpected(ErrInvalidResponse);
  return m;
}

}  // namespace quillo::core::serverapi
