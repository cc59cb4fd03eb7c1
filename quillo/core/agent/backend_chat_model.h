// BackendChatModel is the chat model served by the suite's own backend: one streaming POST to the
// chat-completions endpoint per call, read with the gateway's chat v2 stream reader. Around that
// request it owns the identity and run headers, the region query key, signing, the "LLMGenerate"
// span, the outbound metrics, the optional request dump and three time limits (response headers,
// silence between reads, the whole request), and it maps HTTP failures onto model errors.
//
//   auto model = agent::NewBackendChatModel(endpoint, "", "pro");
//   model->SetCredentialProvider(provider);
//   model->SetClientType("quillo_perch");
//   auto stream = model->Generate(ctx, messages, params);   // failures arrive through the stream
//
// Configure a model with its setters before use; Generate may then run on several tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/agent/request_dump.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;
namespace httpclient = ::rer_over::pkg::httpclient;
namespace credentials = ::rer_over::qvoclients::credentials;

// BackendVendor is the vendor of the backend's models.
inline constexpr std::string_view BackendVendor = "quillo_backend";
// DefaultBackendModel is the model name used for a blank one.
inline constexpr std::string_view DefaultBackendModel = "pro";
// LostImagePlaceholder replaces an image the backend cannot be sent.
inline constexpr std::string_view LostImagePlaceholder =
    "[图片不可用：该图片产生于旧版本或上传失败，内容已丢失。如需确认图片内容，请重新调用 view_image。]";

// TokenProvider gives the session identity of one request; null for none.
using TokenProvider = std::function<credentials::TokenPtr()>;

// NewBackendChatClient is the HTTP client of backend chat requests: the version header and call
// tracing over base (a fresh platform transport when null), no overall time limit.
httpclient::HTTPClientPtr NewBackendChatClient(httpclient::TransportPtr base = nullptr);
// SetBackendChatHTTPClient installs the client that models built afterwards copy theirs from.
// Once installed, the same client again succeeds; another fails.
base::Error SetBackendChatHTTPClient(httpclient::HTTPClientPtr client);

// BackendChatLimits bound one call.
struct BackendChatLimits {
  base::Duration ResponseHeader = std::chrono::seconds(60);  // until the response headers
  base::Duration Idle = std::chrono::minutes(5);             // silence between body reads
  base::Duration Request = std::chrono::minutes(31);         // the whole call, body included
};

class BackendChatModel final : public llm::ChatModel {
 public:
  BackendChatModel(std::string endpoint, std::string token, std::string model);
  ~BackendChatModel() override;

  // SetTelemetryRecorder: null installs the no-op recorder.
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);
  void SetCredentialProvider(TokenProvider provider);
  // SetClientType stores the type trimmed; one the entry-point table refuses is sent as
  // "quillo_perch".
  void SetClientType(std::string_view clientType);
  void SetXCCRegion(std::string region);
  // SetTracer: null keeps the current metrics tracer.
  void SetTracer(std::shared_ptr<const llm::Tracer> tracer);
  void SetRequestDumper(std::shared_ptr<BackendRequestDumper> dumper);
  // SetMaxTokens replaces each value only when it is greater than 0.
  void SetMaxTokens(int64_t maxNewTokens, int64_t maxContextTokens);
  void SetSupportMultimodal(bool support);
  // SetLimits and SetClock replace the time limits and the clock that times them (tests).
  void SetLimits(BackendChatLimits limits);
  void SetClock(const base::Clock& clock);

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override;
  int64_t MaxContextTokens() const override { return maxContextTokens_; }
  int64_t MaxNewTokens() const override { return maxNewTokens_; }
  std::string Name() const override { return model_; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return "keep_all"; }
  bool SupportMultimodal() const override { return supportMultimodal_; }
  bool SupportReasoningInHistory() const override { return true; }
  std::string Vender() const override { return std::string(BackendVendor); }
  // The model tracing middleware leaves this model unwrapped: it opens its own "LLMGenerate" span.
  bool SkipClientChatSpan() const override { return true; }

  // buildRequest is the JSON body of one call.
  base::Result<std::string> buildRequest(const std::vector<llm::Message>& messages,
                                         const llm::Parameters& params) const;

  struct settings;
  struct dumpCleaner;

 private:
  std::string endpoint_;
  std::string token_;
  std::string model_;
  std::string clientType_;
  std::string xccRegion_;
  TokenProvider credentialProvider_;
  httpclient::HTTPClientPtr httpClient_;
  std::shared_ptr<const llm::Tracer> tracer_;
  std::shared_ptr<BackendRequestDumper> requestDumper_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
  int64_t maxNewTokens_ = 8192;
  int64_t maxContextTokens_ = 128000;
  bool supportMultimodal_ = false;
  // The limits and clock, shared with the model's transport.
  std::shared_ptr<settings> settings_;
  // The background clean-ups of the dumper, joined when the model and its streams are gone.
  std::shared_ptr<dumpCleaner> cleaner_;
};

std::shared_ptr<BackendChatModel> NewBackendChatModel(std::string endpoint, std::string token, std::string model);

namespace internal {
// backendHTTPError is the error of a response that is not a usable event stream; it closes the body.
base::Error backendHTTPError(httpclient::Response& resp, const base::Clock& clock);
}  // namespace internal

}  // namespace quillo::core::agent
