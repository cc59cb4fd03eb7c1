// The model kit's client of the AI gateway: it holds the gateway endpoint, the default bearer token
// and the model-call metrics sink, hands out a model for a catalogue entry of each kind it serves
// (chat in the entry's dialect, image generation and editing, web and image search), and performs
// every POST those models send, with the gateway's request headers.
//
//   auto cli = std::make_shared<aigateway::Client>(aigateway::ClientOptions{.Endpoint = url, .Token =
//   token}); modelkit::RegisterClient(cli);                     // under "aigateway" llm::ChatModelPtr model
//   = cli->ChatModel(entry);   // by the entry's APIVersion auto resp = cli->PostStream(ctx, url, body,
//   &params, &opts);
//
// The fixed-address endpoint handling (a plain-HTTP address answering for the gateway's public
// host) is off unless a deployment sets both GatewaySettings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::ollmagent::llm::aigateway {

using Header = pkg::httpclient::core::Header;
using Request = pkg::httpclient::core::Request;
using Response = pkg::httpclient::core::Response;
using TracerPtr = std::shared_ptr<const llm::Tracer>;

inline constexpr std::string_view VendorName = "aigateway";

// The API versions of chat catalogue entries; any other value (also empty) is the chat v2 dialect.
inline constexpr std::string_view APIVersionChatV3 = "chat_api_v3";
inline constexpr std::string_view APIVersionResponse = "response_api";

// GatewaySettings are the deployment's gateway addresses; both empty by default, which turns the
// fixed-endpoint handling and the development-gateway rule off.
struct GatewaySettings {
  // FixedEndpoint is a plain-HTTP numeric address of the gateway ("http://10.0.0.1:8080").
  std::string FixedEndpoint;
  // PublicHost is the gateway's public host name, sent as Host to the fixed endpoint.
  std::string PublicHost;
};
// SetGatewaySettings replaces the process's settings (set-up time).
void SetGatewaySettings(GatewaySettings s);
GatewaySettings CurrentGatewaySettings();

// ModelConfig is a gateway model's configuration: the catalogue entry, whose getters read through,
// plus the client's endpoint and token. Made by a factory, never changed afterwards.
//
//   aigateway::ModelConfig cfg{entry, cli->Endpoint(), cli->Token()};
struct ModelConfig : llm::ModelConfig {
  std::string Endpoint;
  std::string Token;
};
// ImageModelConfig is the configuration of the image generation and editing models.
using ImageModelConfig = ModelConfig;

// ParseHTTPErrorFunc turns an error answer (headers, status, whole body) into an error.
using ParseHTTPErrorFunc =
    std::function<base::Error(const Header& header, int status, std::string_view body)>;

// PostOptions tune one POST; an absent options record means every field at its zero value.
struct PostOptions {
  // ModelName selects the bearer token and the session header.
  std::string ModelName;
  bool HandleFixedEndpoint = false;
  bool SetSessionHeader = false;
  bool Async = false;
  // HandleAllNon200 makes every answer whose status is not 200 an error, whatever its content type.
  bool HandleAllNon200 = false;
  ParseHTTPErrorFunc ParseHTTPError;    // parseDefaultHTTPError when empty
  ParseHTTPErrorFunc ParseSSEFallback;  // the error parser when empty
};

struct ClientOptions {
  // Endpoint is the gateway's base URL without a trailing slash; paths are appended to it.
  std::string Endpoint;
  std::string Token;
  TracerPtr Tracer;
  // Clock times model calls and the speech-recognition read deadlines; the real clock when null.
  const base::Clock* Clock = nullptr;
  // ASRReadTimeout bounds each wait for a recognition message once the audio has ended.
  base::Duration ASRReadTimeout = std::chrono::seconds(10);
};

// Client is the model kit's client of the gateway, registered under "aigateway". A factory never
// fails: an entry it cannot serve gets the model layer's invalid model of that kind, named after
// the entry. Every model made holds the client (shared) and, where it reports metrics, the sink
// GetTracer gave when it was made.
class Client final : public modelkit::Client, public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions opts);

  std::string Vender() const override { return std::string(VendorName); }
  // GetTracer is the metrics sink, or a no-op sink when none is set.
  TracerPtr GetTracer() const override;
  // SetTracer replaces the sink for models made afterwards (set-up time).
  void SetTracer(TracerPtr tracer) override;

  // ChatModel serves an entry of kind "chat" in the dialect of its APIVersion (compared exactly).
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& entry) override;
  // ImageModel serves kind "image": the v3 generation model for the API version "image_api_v3",
  // else the v2 model.
  std::shared_ptr<llm::ImageModel> ImageModel(const llm::ModelConfig& entry) override;
  // ImageEditModel serves kind "image" whose name can edit images, on a copy of the entry speaking
  // "image_api_v3"; the entry itself is left as it is.
  std::shared_ptr<llm::ImageEditModel> ImageEditModel(const llm::ModelConfig& entry) override;
  // SearchModel serves kind "search", ImageSearchModel kind "image_search".
  std::shared_ptr<llm::SearchModel> SearchModel(const llm::ModelConfig& entry) override;
  std::shared_ptr<llm::ImageSearchModel> ImageSearchModel(const llm::ModelConfig& entry) override;
  // Speech, video and embeddings are not served by this client yet: their entries get the invalid
  // models.
  std::shared_ptr<llm::ASRFileModel> ASRFileModel(const llm::ModelConfig& entry) override;
  std::shared_ptr<llm::ASRModel> ASRModel(const llm::ModelConfig& entry) override;
  std::shared_ptr<llm::EmbeddingModel> EmbeddingModel(const llm::ModelConfig& entry) override;
  std::shared_ptr<llm::TTSModel> TTSModel(const llm::ModelConfig& entry) override;
  std::shared_ptr<llm::VideoModel> VideoModel(const llm::ModelConfig& entry) override;

  // Post sends body (JSON) to url with the gateway headers. A 200 answer, and an answer of another
  // status whose content type is neither JSON nor plain text (without HandleAllNon200), is
  // returned with its body open; other answers become errors.
  base::Result<Response> Post(const base::Context& ctx, const std::string& url, std::string body,
                              const llm::GatewayParameters* params, const PostOptions* opts) const;
  // PostStream is Post whose successful answer is always an event stream; any other answer is an
  // error, also with status 200.
  base::Result<Response> PostStream(const base::Context& ctx, const std::string& url, std::string body,
                                    const llm::GatewayParameters* params, const PostOptions* opts) const;

  // Get sends a GET to url with the gateway headers; the answer of any status comes back with its
  // body open, a transport failure as it is.
  base::Result<Response> Get(const base::Context& ctx, const std::string& url,
                             const llm::GatewayParameters* params) const;

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Token() const { return token_; }
  const base::Clock& Clock() const { return *clock_; }
  base::Duration ASRReadTimeout() const { return asrReadTimeout_; }

 private:
  base::Result<Response> doPost(const base::Context& ctx, const std::string& url, std::string body,
                                const llm::GatewayParameters* params, const PostOptions* opts) const;

  std::string endpoint_;
  std::string token_;
  mutable std::mutex mu_;
  TracerPtr tracer_;
  const base::Clock* clock_;
  base::Duration asrReadTimeout_;
};
using ClientPtr = std::shared_ptr<Client>;

// The caller's address comes from the request environment of the open-platform kit: the device's
// origin address (qvo::GetDevice), else the "X-Real-IP" field (qvo::GetRealIP).

namespace internal {

// parseDefaultHTTPError: the body's error record over the headers' task and request ids; a body
// that is not JSON becomes "GatewayError" with the body as message. A zero retry delay is read from
// "Retry-After" against clock.
base::Error parseDefaultHTTPError(const Header& header, int status, std::string_view body,
                                  const base::Clock& clock = base::RealClock());

// The gateway request headers.
void setGatewayHeaders(Request& req, const std::string& token, const llm::GatewayParameters* params);
void setPrivateGatewayHeaders(Request& req, const llm::GatewayParameters* params);
std::string clientIPFromContext(const base::Context* ctx);
std::string normalizeClientIP(std::string_view text);
std::string getGatewayLanguage(std::string_view language);
std::string resolveChatBearerToken(const base::Context& ctx, const std::string& defaultToken,
                                   const llm::GatewayParameters* params, const std::string& modelName);
std::optional<Header> sanitizedGatewayHeadersForDebug(const Header* headers);

// shouldInjectFault reads the fault-injection switch ("INJECT_AIGATEWAY_FAULT" and its ratio and
// code) on every call: whether a fault fires, and its code.
std::pair<bool, std::string> shouldInjectFault();
// injectedFaultStream is the stream of an injected fault: only an error with the code and "inject
// fault".
llm::ChatStreamPtr injectedFaultStream(const std::string& code);

// The chat dialects; each returns a model over cli with the configuration and the sink.
llm::ChatModelPtr newChatCompletion(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer);
llm::ChatModelPtr newChatCompletionV3(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer);
llm::ChatModelPtr newResponseCompletion(std::shared_ptr<const Client> cli, ModelConfig cfg, TracerPtr tracer);

// The media models; each holds the client and the configuration it was made with.
std::shared_ptr<llm::ImageModel> newImageGeneration(std::shared_ptr<const Client> cli, ImageModelConfig cfg,
                                                    TracerPtr tracer);
std::shared_ptr<llm::ImageModel> newImageGenerationV3(std::shared_ptr<const Client> cli, ImageModelConfig cfg,
                                                      TracerPtr tracer);
std::shared_ptr<llm::ImageEditModel> newImageEditV3(std::shared_ptr<const Client> cli, ImageModelConfig cfg,
                                                    TracerPtr tracer);
std::shared_ptr<llm::SearchModel> newSearchModel(std::shared_ptr<const Client> cli, llm::ModelConfig cfg);
std::shared_ptr<llm::ImageSearchModel> newImageSearchModel(std::shared_ptr<const Client> cli,
                                                           llm::ModelConfig cfg);
// newASRModel is over a configuration whose endpoint is already a WebSocket URL.
std::shared_ptr<llm::ASRModel> newASRModel(std::shared_ptr<const Client> cli, ModelConfig cfg);
std::shared_ptr<llm::ASRFileModel> newASRFileModel(std::shared_ptr<const Client> cli, ModelConfig cfg);
std::shared_ptr<llm::TTSModel> newTTSModel(std::shared_ptr<const Client> cli, ModelConfig cfg);
std::shared_ptr<llm::VideoModel> newVideoModel(std::shared_ptr<const Client> cli, llm::ModelConfig cfg);
std::shared_ptr<llm::EmbeddingModel> newEmbeddingModel(std::shared_ptr<const Client> cli, ModelConfig cfg,
                                                       TracerPtr tracer);

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
