// The model kit's client of the AI gateway: it holds the gateway endpoint, the default bearer token
// and the model-call metrics sink, hands out a chat model for a catalogue entry in the entry's
// dialect, and performs every POST those models send, with the gateway's request headers.
//
//   auto cli = std::make_shared<aigateway::Client>(aigateway::ClientOptions{.Endpoint = url, .Token =
//   token}); llm::ChatModelPtr model = cli->ChatModel(entry);     // by the entry's APIVersion auto resp =
//   cli->PostStream(ctx, url, body, &params, &opts);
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
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/llm/tracer.h"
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

// BuildParametersFunc adds provider arguments for a call to the map.
using BuildParametersFunc = std::function<void(llm::ArgumentMap& args, const llm::Parameters& params)>;

// CatalogEntry is what the gateway reads of a model catalogue entry. Shared and read-only.
struct CatalogEntry {
  std::string Kind;  // "chat" for chat models
  std::string Name;
  std::string Version;
  std::string Provider;
  std::string APIVersion;
  int64_t MaxNewTokens = 0;
  int64_t MaxContextTokens = 0;
  bool SupportMultimodal = false;
  bool SupportReasoningInHistory = false;
  std::string ReasoningContentMode;  // as configured; see EffectiveReasoningContentMode
  BuildParametersFunc BuildParamsFunc;
  llm::ToolCallsProcessorPtr ToolCallsProcessor;
  llm::MessageProcessorPtr MessageProcessor;

  // EffectiveReasoningContentMode: the configured mode, else "discard_previous_turns" when the entry
  // supports reasoning in history, else "discard_all".
  std::string EffectiveReasoningContentMode() const;
};
using CatalogEntryPtr = std::shared_ptr<const CatalogEntry>;

// ModelConfig is a gateway model's configuration: the entry plus the client's endpoint and token.
struct ModelConfig {
  CatalogEntryPtr Entry;
  std::string Endpoint;
  std::string Token;
};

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
  // Clock times model calls; the real clock when null.
  const base::Clock* Clock = nullptr;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(ClientOptions opts);

  std::string Vender() const { return std::string(VendorName); }
  // GetTracer is the metrics sink, or a no-op sink when none is set.
  TracerPtr GetTracer() const;
  // SetTracer replaces the sink for models made afterwards (set-up time).
  void SetTracer(TracerPtr tracer);

  // ChatModel serves an entry of kind "chat" in the dialect of its APIVersion (compared exactly);
  // any other entry gets the invalid-model placeholder named after it.
  llm::ChatModelPtr ChatModel(const CatalogEntryPtr& entry);

  // Post sends body (JSON) to url with the gateway headers. A 200 answer, and an answer of another
  // status whose content type is neither JSON nor plain text (without HandleAllNon200), is
  // returned with its body open; other answers become errors.
  base::Result<Response> Post(const base::Context& ctx, const std::string& url, std::string body,
                              const llm::GatewayParameters* params, const PostOptions* opts) const;
  // PostStream is Post whose successful answer is always an event stream; any other answer is an
  // error, also with status 200.
  base::Result<Response> PostStream(const base::Context& ctx, const std::string& url, std::string body,
                                    const llm::GatewayParameters* params, const PostOptions* opts) const;

  const std::string& Endpoint() const { return endpoint_; }
  const std::string& Token() const { return token_; }
  const base::Clock& Clock() const { return *clock_; }

 private:
  base::Result<Response> doPost(const base::Context& ctx, const std::string& url, std::string body,
                                const llm::GatewayParameters* params, const PostOptions* opts) const;

  std::string endpoint_;
  std::string token_;
  mutable std::mutex mu_;
  TracerPtr tracer_;
  const base::Clock* clock_;
};
using ClientPtr = std::shared_ptr<Client>;

// Context keys of the caller's address, as the request environment hands them over.
base::Context WithDeviceOriginIP(const base::Context& ctx, std::string ip);
base::Context WithRealIP(const base::Context& ctx, std::string ip);

namespace internal {

// parseDefaultHTTPError: the body's error record over the headers' task and request ids; a body
// that is not JSON becomes "GatewayError" with the body as message.
base::Error parseDefaultHTTPError(const Header& header, int status, std::string_view body);
// retryAfterFromResponseHeader reads "Retry-After" in seconds as milliseconds; 0 when absent or invalid.
int64_t retryAfterFromResponseHeader(const Header& header);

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

}  // namespace internal

}  // namespace rer_over::ollmagent::llm::aigateway
