#include "rer-over/ollmagent/llm/aigateway/client.h"

#include "base/io.h"
#include "base/strings.h"
#include "rer-over/ollmagent/httpclient/httpclient.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/estimate.h"

namespace rer_over::ollmagent::llm::aigateway {

namespace {

std::mutex settingsMu;
GatewaySettings& settingsSlot() {
  static GatewaySettings s;
  return s;
}

constexpr std::string_view kServiceUid = "6960";

bool usesFixedEndpoint(const std::string& endpoint, const PostOptions& opts, const GatewaySettings& s) {
  return opts.HandleFixedEndpoint && !s.FixedEndpoint.empty() && !s.PublicHost.empty() &&
         endpoint == s.FixedEndpoint;
}

base::Error gatewayTransportError(const base::Error& cause) {
  llm::Error e;
  e.Code = "GatewayError";
  e.Message = cause.Text();
  e.InnerErr = cause;
  return llm::NewError(std::move(e));
}

// readErrorBody reads and closes an error answer's body; a read failure is the gateway error of
// that answer.
base::Result<std::string> readErrorBody(Response& resp) {
  if (!resp.Body) return std::string();
  auto body = base::ReadAll(*resp.Body);
  (void)resp.Body->Close();  // the body was read whole or failed; nothing is left to report
  if (!body) {
    llm::Error e;
    e.Code = "GatewayError";
    e.Message = body.error().Text();
    e.TaskID = resp.Headers.Get("Aigc-Gateway-Taskid");
    e.RequestID = resp.Headers.Get("X-Request-Id");
    e.HTTPCode = resp.StatusCode;
    e.InnerErr = body.error();
    return std::unexpected(llm::NewError(std::move(e)));
  }
  return std::move(*body);
}

}  // namespace

void SetGatewaySettings(GatewaySettings s) {
  std::lock_guard l(settingsMu);
  settingsSlot() = std::move(s);
}

GatewaySettings CurrentGatewaySettings() {
  std::lock_guard l(settingsMu);
  return settingsSlot();
}

Client::Client(ClientOptions opts)
    : endpoint_(std::move(opts.Endpoint)),
      token_(std::move(opts.Token)),
      tracer_(std::move(opts.Tracer)),
      clock_(opts.Clock ? opts.Clock : &base::RealClock()),
      asrReadTimeout_(opts.ASRReadTimeout) {}

TracerPtr Client::GetTracer() const {
  std::lock_guard l(mu_);
  if (tracer_) return tracer_;
  static const TracerPtr noop = std::make_shared<const llm::NoopTracer>();
  return noop;
}

void Client::SetTracer(TracerPtr tracer) {
  std::lock_guard l(mu_);
  tracer_ = std::move(tracer);
}

llm::ChatModelPtr Client::ChatModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindChat) return llm::NewInvalidChatModel(entry.Name());
  ModelConfig cfg{entry, endpoint_, token_};
  if (entry.APIVersion() == APIVersionChatV3)
    return internal::newChatCompletionV3(shared_from_this(), std::move(cfg), GetTracer());
  if (entry.APIVersion() == APIVersionResponse)
    return internal::newResponseCompletion(shared_from_this(), std::move(cfg), GetTracer());
  return internal::newChatCompletion(shared_from_this(), std::move(cfg), GetTracer());
}

std::shared_ptr<llm::ImageModel> Client::ImageModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindImage) return llm::NewInvalidImageModel(entry.Name());
  ImageModelConfig cfg{entry, endpoint_, token_};
  if (entry.APIVersion() == llm::APIVersionImageAPIV3)
    return internal::newImageGenerationV3(shared_from_this(), std::move(cfg), GetTracer());
  return internal::newImageGeneration(shared_from_this(), std::move(cfg), GetTracer());
}

std::shared_ptr<llm::ImageEditModel> Client::ImageEditModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindImage || !llm::SupportsImageEdit(entry.Name()))
    return llm::NewInvalidImageEditModel(entry.Name());
  ImageModelConfig cfg{entry.WithAPIVersion(std::string(llm::APIVersionImageAPIV3)), endpoint_, token_};
  return internal::newImageEditV3(shared_from_this(), std::move(cfg), GetTracer());
}

std::shared_ptr<llm::SearchModel> Client::SearchModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindSearch) return llm::NewInvalidSearchModel(entry.Name());
  return internal::newSearchModel(shared_from_this(), entry);
}

std::shared_ptr<llm::ImageSearchModel> Client::ImageSearchModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindImageSearch) return llm::NewInvalidImageSearchModel(entry.Name());
  return internal::newImageSearchModel(shared_from_this(), entry);
}

std::shared_ptr<llm::ASRModel> Client::ASRModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindASR || !entry.BuildASRParametersFunc() || !entry.ParseASRResultFunc())
    return llm::NewInvalidASRModel();
  std::string endpoint = endpoint_;
  if (endpoint.starts_with("https://")) {
    endpoint = "wss://" + endpoint.substr(8);
  } else if (endpoint.starts_with("http://")) {
    endpoint = "ws://" + endpoint.substr(7);
  }
  return internal::newASRModel(shared_from_this(), ModelConfig{entry, std::move(endpoint), token_});
}

std::shared_ptr<llm::ASRFileModel> Client::ASRFileModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindASRFile || !entry.BuildASRFileParametersFunc() ||
      !entry.ParseASRFileResultFunc() || entry.ASRFileSubmitPath().empty() ||
      entry.ASRFileResultPath().empty())
    return llm::NewInvalidASRFileModel(entry.Name());
  return internal::newASRFileModel(shared_from_this(), ModelConfig{entry, endpoint_, token_});
}

std::shared_ptr<llm::TTSModel> Client::TTSModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindTTS) return llm::NewInvalidTTSModel(entry.Name());
  return internal::newTTSModel(shared_from_this(), ModelConfig{entry, endpoint_, token_});
}

std::shared_ptr<llm::VideoModel> Client::VideoModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindVideo) return llm::NewInvalidVideoModel(entry.Name());
  return internal::newVideoModel(shared_from_this(), entry);
}

std::shared_ptr<llm::EmbeddingModel> Client::EmbeddingModel(const llm::ModelConfig& entry) {
  if (entry.Kind() != llm::KindEmbedding) return llm::NewInvalidEmbeddingModel(entry.Name());
  return internal::newEmbeddingModel(shared_from_this(), ModelConfig{entry, endpoint_, token_}, GetTracer());
}

base::Result<Response> Client::Get(const base::Context& ctx, const std::string& url,
                                   const llm::GatewayParameters* params) const {
  auto req = pkg::httpclient::core::NewRequest(ctx, "GET", url, "");
  if (!req) return std::unexpected(req.error());
  internal::setGatewayHeaders(*req, token_, params);
  return httpclient::Do(std::move(*req));
}

base::Result<Response> Client::doPost(const base::Context& ctx, const std::string& url, std::string body,
                                      const llm::GatewayParameters* params, const PostOptions* opts) const {
  static const PostOptions noOptions;
  const PostOptions& o = opts ? *opts : noOptions;

  llm::HTTPRequestHookEvent ev{.URL = url, .Body = std::move(body), .Params = params};
  if (auto err = llm::ApplyProviderHooksBeforeRequest(ctx, ev))
    return std::unexpected(gatewayTransportError(err));
  auto req = pkg::httpclient::core::NewRequest(ctx, "POST", url, std::move(ev.Body));
  if (!req) return std::unexpected(gatewayTransportError(req.error()));

  const GatewaySettings settings = CurrentGatewaySettings();
  const bool fixed = usesFixedEndpoint(endpoint_, o, settings);
  if (fixed) req->Headers.Set("Host", settings.PublicHost);

  const std::string token = internal::resolveChatBearerToken(ctx, token_, params, o.ModelName);
  internal::setGatewayHeaders(*req, token, params);
  if (o.Async) req->Headers.Set("AI-Gateway-Async", "1");
  if (auto err = llm::ApplyProviderHooksBeforeHeaders(ctx, req->Headers))
    return std::unexpected(gatewayTransportError(err));
  if (fixed) req->Headers.Set("AI-Gateway-Uid", std::string(kServiceUid));
  if (o.SetSessionHeader && params && !params->SessionID.empty() && o.ModelName.starts_with("glm-5"))
    req->Headers.Set("X-Session-Id", params->SessionID);

  auto resp = httpclient::Do(std::move(*req));
  if (!resp) return std::unexpected(gatewayTransportError(resp.error()));
  llm::HTTPResponseHookEvent after{
      .Status = resp->StatusCode, .Headers = resp->Headers, .RequestID = resp->Headers.Get("X-Request-Id")};
  (void)llm::ApplyProviderHooksAfterResponse(ctx, after);  // observers only: their failure changes nothing
  return resp;
}

base::Result<Response> Client::Post(const base::Context& ctx, const std::string& url, std::string body,
                                    const llm::GatewayParameters* params, const PostOptions* opts) const {
  auto resp = doPost(ctx, url, std::move(body), params, opts);
  if (!resp) return resp;
  if (resp->StatusCode == 200) return resp;
  const std::string contentType = resp->Headers.Get("Content-Type");
  const bool all = opts && opts->HandleAllNon200;
  if (!all && !base::Contains(contentType, "application/json") && !base::Contains(contentType, "text/plain"))
    return resp;
  auto text = readErrorBody(*resp);
  if (!text) return std::unexpected(text.error());
  if (opts && opts->ParseHTTPError)
    return std::unexpected(opts->ParseHTTPError(resp->Headers, resp->StatusCode, *text));
  return std::unexpected(internal::parseDefaultHTTPError(resp->Headers, resp->StatusCode, *text, *clock_));
}

base::Result<Response> Client::PostStream(const base::Context& ctx, const std::string& url, std::string body,
                                          const llm::GatewayParameters* params,
                                          const PostOptions* opts) const {
  auto resp = Post(ctx, url, std::move(body), params, opts);
  if (!resp) return resp;
  if (base::Contains(resp->Headers.Get("Content-Type"), "text/event-stream")) return resp;
  auto text = readErrorBody(*resp);
  if (!text) return std::unexpected(text.error());
  if (opts && opts->ParseSSEFallback)
    return std::unexpected(opts->ParseSSEFallback(resp->Headers, resp->StatusCode, *text));
  if (opts && opts->ParseHTTPError)
    return std::unexpected(opts->ParseHTTPError(resp->Headers, resp->StatusCode, *text));
  return std::unexpected(internal::parseDefaultHTTPError(resp->Headers, resp->StatusCode, *text, *clock_));
}

namespace internal {

base::Error parseDefaultHTTPError(const Header& header, int status, std::string_view body,
                                  const base::Clock& clock) {
  llm::Error e;
  e.TaskID = header.Get("Aigc-Gateway-Taskid");
  e.RequestID = header.Get("X-Request-Id");
  e.HTTPCode = status;
  if (e.DecodeJSON(body)) {
    e.Code = "GatewayError";
    e.Message = std::string(body);
  }
  if (e.RetryAfterMs == 0) e.RetryAfterMs = llm::RetryAfterMsFromHeader(&header, clock);
  return llm::NewError(std::move(e));
}

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
