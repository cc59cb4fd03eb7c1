#include "quillo/core/agent/context_manager.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "adk/sandbox/manager/manager.h"
#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/url.h"
#include "quillo/core/auth/auth_manager.h"
#include "quillo/core/sandbox/lifecycle.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "quillo/internal/cloudhttp/cloudhttp.h"
#include "quillo/internal/entry_point/entry_point.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/internal/outbound/outbound.h"
#include "rer-over/pkg/logs/logs.h"
#include "rer-over/pkg/masking/masking.h"

namespace quillo::core::agent {

namespace backendapi = ::quillo::internal::backendapi;
namespace httpclient = ::rer_over::pkg::httpclient;

const base::Error ErrInvalidRuntimeAPIResponse = base::New("invalid runtime API response");
const base::Error ErrRuntimeAPIRequestFailed = base::New("runtime API request failed");
const base::Error ErrProjectInsightStoreUnavailable = base::New("project insight store unavailable");
const base::Error ErrRuntimeAPIBaseURLNotConfigured = base::New("runtime API base URL is not configured");

namespace {

constexpr int64_t runtimeAPIResponseLimit = 67108864;  // 64 MiB
constexpr std::string_view defaultClientType = "quillo_perch";
constexpr std::string_view runtimeAPIService = "runtime_api";

// The runtime API's envelopes. A member of another kind makes the answer invalid; data and detail
// hold any JSON and are passed on re-encoded.
struct runtimeOKEnvelope {
  int64_t Code = 0;
  std::string Result;
  nlohmann::json Data;
  static constexpr std::string_view kRecordName = "runtimeOKEnvelope";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("v7code", s.Code);
    v("result", s.Result);
    v("data", s.Data);
  }
};
struct runtimeErrorEnvelope {
  int64_t Code = 0;
  std::string Result, Msg, Hint;
  nlohmann::json Detail;
  static constexpr std::string_view kRecordName = "runtimeErrorEnvelope";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("v7code", s.Code);
    v("result", s.Result);
    v("msg", s.Msg);
    v("hint", s.Hint);
    v("detail", s.Detail);
  }
};

// envelopeError is the error of an error envelope (a JSON object), or ErrInvalidRuntimeAPIResponse
// when the envelope is not a valid one.
base::Error envelopeError(std::string_view body, int status) {
  auto env = base::record::Decode<runtimeErrorEnvelope>(body);
  if (!env) return ErrInvalidRuntimeAPIResponse;
  const std::string detail = env->Detail.is_null() ? std::string() : base::json::Marshal(env->Detail);
  auto e = backendapi::NewError(status, env->Code, env->Result, env->Msg, env->Hint, detail);
  if (!e) return ErrInvalidRuntimeAPIResponse;
  return *e;
}

// readBody reads an answer's body, at most 64 MiB, and closes it.
base::Result<std::string> readRuntimeAPIResponse(httpclient::Response* resp) {
  if (!resp) return std::unexpected(ErrInvalidRuntimeAPIResponse);
  if (!resp->Body) {
    if (resp->StatusCode >= 300 && resp->StatusCode <= 599)
      return std::unexpected(backendapi::NewHTTPStatusError(resp->StatusCode));
    return std::unexpected(ErrInvalidRuntimeAPIResponse);
  }
  auto body = backendapi::ReadLimitedResponseBody(*resp->Body, runtimeAPIResponseLimit);
  (void)resp->Body->Close();  // read to the end or given up: nothing more is wanted of it
  resp->Body.reset();
  if (!body) {
    // The very sentinel, so that one identity test covers the backend clients and this one.
    if (base::Is(body.error(), backendapi::ErrResponseTooLarge))
      return std::unexpected(backendapi::ErrResponseTooLarge);
    // An error answer with an empty body (the cloud client's mapping joins the status with its code
    // word): answered as the status alone, as before.
    if (const auto* st = base::As<backendapi::HTTPStatusError>(body.error()))
      return std::unexpected(backendapi::NewHTTPStatusError(st->HTTPStatus()));
    return std::unexpected(ErrInvalidRuntimeAPIResponse);
  }
  return body;
}

void closeRuntimeAPIResponse(httpclient::Response* resp) {
  if (resp && resp->Body) {
    (void)resp->Body->Close();  // the answer is not wanted
    resp->Body.reset();
  }
}

// runtimeAPIRefreshError is the error reported for a 401 answer whose refresh gave nothing newer.
base::Error runtimeAPIRefreshError(httpclient::Response* resp, base::Error err) {
  if (base::As<quillo::internal::errors::RPCErrorValue>(err)) {
    closeRuntimeAPIResponse(resp);
    return err;
  }
  auto body = readRuntimeAPIResponse(resp);
  if (body) {
    if (base::TrimSpace(*body).empty() && resp->StatusCode >= 300 && resp->StatusCode <= 599)
      return backendapi::NewHTTPStatusError(resp->StatusCode);
    return err;
  }
  if (base::As<backendapi::HTTPStatusError>(body.error())) return body.error();
  return err;
}

}  // namespace

std::string internal::runtimeAPIURI(std::string_view path) {
  path = path.substr(0, path.find('?'));
  constexpr std::string_view base = "/api/public/v1/agent-runtime";
  struct Exact {
    std::string_view path, label;
  };
  static constexpr Exact exact[] = {
      {"/search/web", "search_web"},         {"/search/academic", "search_academic"},
      {"/search/macro", "search_macro"},     {"/search/data-sources", "data_sources"},
      {"/search/image", "search_image"},     {"/vision/query", "vision_query"},
      {"/asr/transcribe", "asr_transcribe"}, {"/image/upload", "image_upload"},
      {"/image/generate", "image_generate"}, {"/fetch/urls", "fetch_urls"},
      {"/ppt/templates", "ppt_templates"},   {"/ppt/templates/recommended", "ppt_templates_recommended"},
  };
  if (!path.starts_with(base)) return "other";
  std::string_view rest = path.substr(base.size());
  for (const auto& e : exact)
    if (rest == e.path) return std::string(e.label);
  auto prefixed = [&](std::string_view prefix) {
    return rest.starts_with(prefix) && rest.size() > prefix.size();
  };
  if (prefixed("/image/edit/tasks/")) return "image_edit_task";
  if (prefixed("/ppt/templates/")) return "ppt_template";
  if (rest.starts_with("/ppt/pptx_templates/")) return "pptx_template_assets";
  return "other";
}

namespace {

// noopRecorder is the one recorder of no telemetry, which every session's client without a
// recorder shares: it holds nothing, and each kept session made one of its own.
const std::shared_ptr<telemetry::Recorder>& noopRecorder() {
  static const auto& noop =
      *new std::shared_ptr<telemetry::Recorder>(std::make_shared<telemetry::NoopRecorder>());
  return noop;
}

}  // namespace

rer_over::pkg::httpclient::HTTPClientPtr internal::SharedCloudClient(std::string_view exit,
                                                                     base::Duration timeout) {
  namespace cloudhttp = quillo::internal::cloudhttp;
  struct held {
    std::string exit;
    base::Duration timeout;
    rer_over::pkg::httpclient::TransportPtr base;  // what the client was made over
    rer_over::pkg::httpclient::HTTPClientPtr client;
  };
  static auto& mu = *new std::mutex;  // never destroyed: sessions may outlive them
  static auto& clients = *new std::vector<held>;
  rer_over::pkg::httpclient::TransportPtr base = cloudhttp::BaseTransport();
  std::lock_guard g(mu);
  for (auto& h : clients) {
    if (h.exit != exit || h.timeout != timeout) continue;
    if (h.base != base)
      h = {.exit = h.exit, .timeout = timeout, .base = base, .client = cloudhttp::NewClient(exit, timeout)};
    return h.client;
  }
  clients.push_back({.exit = std::string(exit),
                     .timeout = timeout,
                     .base = base,
                     .client = cloudhttp::NewClient(exit, timeout)});
  return clients.back().client;
}

RuntimeAPIClient::RuntimeAPIClient(const LocalSessionContext& session)
    : session_(session),
      httpClient_(internal::SharedCloudClient("runtime_api", std::chrono::seconds(120))),
      telemetry_(noopRecorder()) {}

void RuntimeAPIClient::SetRuntimeAPIBaseURL(std::string_view url) {
  url = base::TrimSpace(url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  runtimeAPIBaseURL_ = std::string(url);
}

void RuntimeAPIClient::SetRuntimeAPIXCCRegion(std::string_view region) {
  runtimeAPIXCCRegion_ = std::string(base::TrimSpace(region));
}

void RuntimeAPIClient::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> r) {
  telemetry_ = r ? std::move(r) : noopRecorder();
}

SessionServices::SessionServices(LocalSessionContext& session, base::Context lifetime)
    : session_(session),
      api_(session),
      sourcedSearch_(api_, session, std::move(lifetime)),
      imageGeneration_(api_, session),
      models_(session) {}

adk::runtime::desktop::HostCapabilities SessionServices::Capabilities() {
  return {.Web = &web_,
          .FetcherWithBrief = &pages_,
          .Wiki = &wiki_,
          .ProjectInsights = &insights_,
          .Sandbox = &sandbox_,
          .AcademicMacro = &sourcedSearch_,
          .PptxTemplateAssets = &templates_,
          .ImageEditTasks = &imageEdits_,
          .Vision = &vision_,
          .ImageKeys = &imageUploads_,
          .ImageLinks = &imageUploads_,
          .ShortLinkOrigins = &shortLinks_,
          .ImageGeneration = &imageGeneration_,
          .Templates = &templates_,
          .Storage = &storage_};
}

adk::extagent::common::ConfinedWrites SessionSandboxStatus::writes() const {
  return {
      .Roots = policy_ ? policy_->Writable() : std::vector<std::string>{}, .Since = since_, .Kept = kept_};
}

std::vector<adk::extagent::common::SeenFolder> SessionSandboxStatus::view() const {
  std::vector<adk::extagent::common::SeenFolder> out;
  if (!policy_) return out;
  std::vector<adk::sandbox::domain::Mount> mounts = policy_->Mounts();
  out.reserve(mounts.size());
  for (auto& m : mounts) out.push_back({.Path = std::move(m.Path), .Host = std::move(m.Source)});
  return out;
}

bool SessionSandboxStatus::SandboxStatus(const base::Context& ctx) {
  return SandboxStatusReport(ctx).State == adk::extagent::common::SandboxState::Confined;
}

adk::extagent::common::SandboxReport SessionSandboxStatus::SandboxStatusReport(const base::Context& ctx) {
  using adk::extagent::common::SandboxState;
  if (!lifecycle_ || !lifecycle_->SandboxEnabled()) return {.State = SandboxState::Disabled};
  if (profileUnavailable_) return {.State = SandboxState::Unavailable, .Reason = profileError_};
  auto [askCtx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(10));
  auto state = lifecycle_->SandboxAccountStatus(askCtx);
  cancel();
  // A sandbox that stopped working may have confined commands before: what they may have written
  // still counts.
  if (!state)
    return {.State = SandboxState::Unavailable,
            .Reason = "sandbox status: " + state.error().Text(),
            .Writes = writes(),
            .View = view()};
  if (*state == core::sandbox::SandboxStateReady) {
    namespace manager = adk::sandbox::manager;
    return {.State = SandboxState::Confined,
            .ProxiedNetwork = manager::HostPlatform() == manager::PlatformLinux &&
                              manager::SandboxManager{.NamespaceNetwork = namespaceNetwork_}.Isolation() ==
                                  manager::NetworkIsolation::Namespace,
            .About = about_,
            .Writes = writes(),
            .View = view()};
  }
  if (*state == core::sandbox::SandboxStateDisabled) return {.State = SandboxState::Disabled};
  return {.State = SandboxState::Unavailable,
          .Reason = lifecycle_->SandboxUnavailableReason(),
          .Writes = writes(),
          .View = view()};
}

base::Result<ModelConfigAnswer> SessionModels::GetModelConfig(const base::Context& ctx,
                                                              const std::string& agentName,
                                                              const std::string& sceneName) {
  if (configer_) return configer_->GetModelConfig(ctx, agentName, sceneName);
  return ModelConfigAnswer{.Thinking = "disabled"};
}

llm::GatewayParameters SessionModels::GetGatewayParams(const base::Context& ctx, const std::string& scene,
                                                       const std::string& text, const std::string& uiPosition) {
  auto user = session_.CurrentUser();
  if (configer_ && (session_.Mode() == "expert" || configer_->Mode() == "backend")) {
    auto p = configer_->GetGatewayParams(ctx, scene, text, uiPosition);
    p.Language = session_.Language();
    p.SessionID = session_.SessionID();
    if (user) {
      p.UserID = user->ID;
      p.CompanyID = user->CorpID();
    }
    return p;
  }
  llm::GatewayParameters p;
  p.ProductName = "quillo-local";
  p.From = "local";
  p.UserID = user ? user->ID : "";
  p.Language = session_.Language();
  p.SessionID = session_.SessionID();
  return p;
}

// ---- the agent-runtime API call

struct RuntimeAPIClient::sent {
  httpclient::Response resp;
};

base::Result<RuntimeAPIClient::sent> RuntimeAPIClient::send(
    const base::Context& ctx, std::string_view method, std::string_view path,
    const std::optional<std::string>& body) {
  auto reqCtx = quillo::internal::outbound::EnsureRequestID(ctx);
  if (!reqCtx) return std::unexpected(reqCtx.error());
  auto req =
      httpclient::NewRequest(*reqCtx, method, runtimeAPIBaseURL_ + std::string(path), body.value_or(""));
  if (!req) return std::unexpected(ErrRuntimeAPIRequestFailed);
  if (body) req->Headers.Set("Content-Type", "application/json");
  if (!runtimeAPIXCCRegion_.empty()) {
    auto q = rer_over::pkg::masking::ParseQuery(req->URL.raw_query).value_or(rer_over::pkg::masking::Query{});
    q["x_cc_region"] = {runtimeAPIXCCRegion_};
    req->URL.raw_query = rer_over::pkg::masking::EncodeQuery(q);
  }
  quillo::internal::outbound::ApplyHeaders(*reqCtx, req->Headers);
  const std::string clientType = session_.ClientType();
  std::string sendType = clientType;
  if (!quillo::internal::entry_point::IsValid(clientType)) {
    sendType = std::string(defaultClientType);
    rer_over::pkg::logs::WithContext(*reqCtx)->Infof(
        "runtime API request %s %s, client type=%q, language=%q; using default %q", std::string(method),
        std::string(path), clientType, session_.Language(), std::string(defaultClientType));
  }
  req->Headers.Set("X-Client-Type", sendType);
  if (auto lang = session_.Language(); !lang.empty()) req->Headers.Set("X-Client-Language", lang);
  if (auto cred = session_.GetCredential()) cred->AttachToRequest(*req);
  quillo::internal::outbound::Body signedBody;  // none for a body-less call: the URI is signed then
  if (body) signedBody = *body;
  if (auto err = quillo::internal::outbound::Sign(*req, signedBody)) {
    rer_over::pkg::logs::WithContext(*reqCtx)->WithError(err)->Warn("runtime API request not sent");
    return std::unexpected(ErrRuntimeAPIRequestFailed);
  }
  auto resp = httpClient_->Do(std::move(*req));
  if (!resp) return std::unexpected(ErrRuntimeAPIRequestFailed);
  return sent{std::move(*resp)};
}

base::Error RuntimeAPIClient::Call(const base::Context& ctx, std::string_view method,
                                   std::string_view path, const std::optional<std::string>& body,
                                   std::string* data, bool retryOnUnauthorized) {
  const auto start = std::chrono::steady_clock::now();
  int status = 0;
  base::Error err = callInner(ctx, method, path, body, data, retryOnUnauthorized, &status);
  telemetry::RecordOutbound(
      telemetry_.get(), runtimeAPIService, internal::runtimeAPIURI(path), method,
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - start), status, err);
  return err;
}

base::Error RuntimeAPIClient::callInner(const base::Context& ctx, std::string_view method,
                                                     std::string_view path,
                                                     const std::optional<std::string>& body,
                                                     std::string* data, bool retry, int* status) {
  if (runtimeAPIBaseURL_.empty()) return ErrRuntimeAPIBaseURLNotConfigured;
  auto mgr = session_.AuthManager();
  auth::EffectiveAuthSnapshot first;
  if (mgr) first = mgr->EffectiveSnapshot();
  auto s = send(ctx, method, path, body);
  if (!s) return s.error();
  httpclient::Response resp = std::move(s->resp);
  *status = resp.StatusCode;

  if (resp.StatusCode == 401 && retry && mgr) {
    auto newer = [&](const auth::EffectiveAuthSnapshot& snap) {
      return snap.Generation != first.Generation && snap.LoggedIn;
    };
    bool hasNewer = newer(mgr->EffectiveSnapshot());
    if (!hasNewer && first.Source == "runtime" && runtimeAuthRefresh_) {
      const std::string sessionID = session_.SessionID();
      auto refreshed = mgr->RefreshRuntime(ctx, first.Generation, [&](const base::Context& c) {
        return runtimeAuthRefresh_(c, sessionID, first.Generation);
      });
      hasNewer = newer(mgr->EffectiveSnapshot());
      if (!hasNewer) {
        if (!refreshed.Err) {
          return runtimeAPIRefreshError(
              &resp, base::New("runtime authentication refresh did not provide a newer credential"));
        }
        if (auto cerr = ctx.Err()) {
          closeRuntimeAPIResponse(&resp);
          return cerr;
        }
        return runtimeAPIRefreshError(&resp,
                                      base::Errorf("refresh runtime authentication: %w", refreshed.Err));
      }
    }
    if (hasNewer) {
      telemetry::RecordOutboundRetry(telemetry_.get(), runtimeAPIService, internal::runtimeAPIURI(path),
                                     method, base::Errorf("HTTP %d", resp.StatusCode));
      closeRuntimeAPIResponse(&resp);
      auto again = send(ctx, method, path, body);
      if (!again) return again.error();
      resp = std::move(again->resp);
      *status = resp.StatusCode;
    }
  }

  auto raw = readRuntimeAPIResponse(&resp);
  if (!raw) return raw.error();
  if (auto err = backendapi::EmptyResponseError(resp.StatusCode, *raw)) return err;
  if (base::json::Valid(*raw) || base::json::KindName(*raw) != "object") return ErrInvalidRuntimeAPIResponse;
  if (resp.StatusCode != 200) return envelopeError(*raw, resp.StatusCode);
  auto env = base::record::Decode<runtimeOKEnvelope>(*raw);
  if (!env) return ErrInvalidRuntimeAPIResponse;
  if (env->Code != 0 || env->Result != "ok") return envelopeError(*raw, 200);
  if (env->Data.is_null()) return ErrInvalidRuntimeAPIResponse;
  if (data) *data = base::json::Marshal(env->Data);
  return {};
}

}  // namespace quillo::core::agent
