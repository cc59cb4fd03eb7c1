// What resolving a model reference produces: the configurer a run builds its chat model from, and
// the process-wide table of model clients, each registered under its vendor name so that model
// configurations naming that vendor reach the same endpoint.
//
// The clients themselves belong to the model layer. This package creates them only through
// ClientConstructors, so the server installs the real constructors and tests install fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/core/http.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::models {

// CredentialProvider returns the account's current credential; none when logged out.
using CredentialProvider = std::function<std::optional<std::string>()>;

// BackendRequestDumpCleaner is offered by a dumper that removes its old dumps; it is called after
// each finished or failed request.
class BackendRequestDumpCleaner {
 public:
  virtual ~BackendRequestDumpCleaner() = default;
  virtual base::Error Cleanup() = 0;
};

// BackendRequestDumper receives every request to a backend model before it is sent (a debug
// setting); a failure only warns.
class BackendRequestDumper {
 public:
  virtual ~BackendRequestDumper() = default;
  virtual base::Error Dump(const base::Context& ctx, const rer_over::pkg::httpclient::core::Request& req,
                           std::string_view model, std::string_view body) = 0;
  // Cleaner is the dumper's clean-up of its old dumps, or null when it keeps them.
  virtual BackendRequestDumpCleaner* Cleaner() { return nullptr; }
};

// GatewayIdentity is what the backend is told about the client type.
struct GatewayIdentity {
  std::string ProductName;
  std::string IntentionCode;
};

// LLMConfig is the model settings record of a configurer.
struct LLMConfig {
  std::string Mode;  // "backend" or "direct"
  std::string ModelName;
  bool SupportMultimodal = false;
  std::string BackendEndpoint;
  std::string BackendToken;
  std::string BackendClientType;
  std::string BackendProductName;
  std::string BackendIntentionCode;
  std::string BackendXCCRegion;
  std::shared_ptr<models::BackendRequestDumper> BackendRequestDumper;
  std::string DirectEndpoint;
  std::string DirectToken;
  std::string DirectVendor;
  bool Reasoning = false;
  std::string ReasoningContentMode;
  std::string DirectAPIFormat;  // "" means chat completions
  // DirectStreamIdleTimeoutSeconds bounds the wait for the answer or its next part (0: the default,
  // core::DefaultStreamIdleTimeoutSeconds).
  int64_t DirectStreamIdleTimeoutSeconds = 0;
  int64_t MaxNewTokens = 0;
  int64_t MaxContextTokens = 0;
  int64_t MaxInputTokens = 0;
};

// LocalModelConfiger holds the settings of one resolved model; the model layer builds the chat
// model from it.
class LocalModelConfiger {
 public:
  LocalModelConfiger(LLMConfig cfg, CredentialProvider credentials, std::shared_ptr<telemetry::Recorder> recorder)
      : cfg_(std::move(cfg)), credentials_(std::move(credentials)), recorder_(std::move(recorder)) {}

  // Mode is "direct" for a direct record with a model name, else "backend".
  std::string Mode() const;
  const LLMConfig& Config() const { return cfg_; }
  const CredentialProvider& Credentials() const { return credentials_; }
  const std::shared_ptr<telemetry::Recorder>& Recorder() const { return recorder_; }
  void SetRecorder(std::shared_ptr<telemetry::Recorder> r) { recorder_ = std::move(r); }

 private:
  LLMConfig cfg_;
  CredentialProvider credentials_;
  std::shared_ptr<telemetry::Recorder> recorder_;
};

// ModelClient is a model-kit client of one endpoint; Vendor is the name it serves under. A kind of
// model the client does not override is served as an invalid model of that kind.
class ModelClient : public rer_over::ollmagent::modelkit::Client {
 public:
  using ModelConfig = rer_over::ollmagent::llm::ModelConfig;
  virtual std::string Vendor() const = 0;

  std::string Vender() const final { return Vendor(); }
  std::shared_ptr<rer_over::ollmagent::llm::ASRFileModel> ASRFileModel(const ModelConfig& cfg) override;
  std::shared_ptr<rer_over::ollmagent::llm::ASRModel> ASRModel(const ModelConfig& cfg) override;
  rer_over::ollmagent::llm::ChatModelPtr ChatModel(const ModelConfig& cfg) override;
  std::shared_ptr<rer_over::ollmagent::llm::EmbeddingModel> EmbeddingModel(const ModelConfig& cfg) override;
  rer_over::ollmagent::modelkit::TracerPtr GetTracer() const override;
  std::shared_ptr<rer_over::ollmagent::llm::ImageEditModel> ImageEditModel(const ModelConfig& cfg) override;
  std::shared_ptr<rer_over::ollmagent::llm::ImageModel> ImageModel(const ModelConfig& cfg) override;
  std::shared_ptr<rer_over::ollmagent::llm::ImageSearchModel> ImageSearchModel(const ModelConfig& cfg) override;
  std::shared_ptr<rer_over::ollmagent::llm::SearchModel> SearchModel(const ModelConfig& cfg) override;
  void SetTracer(rer_over::ollmagent::modelkit::TracerPtr tracer) override;
  std::shared_ptr<rer_over::ollmagent::llm::TTSModel> TTSModel(const ModelConfig& cfg) override;
  std::shared_ptr<rer_over::ollmagent::llm::VideoModel> VideoModel(const ModelConfig& cfg) override;

 private:
  mutable std::mutex tracerMu_;
  rer_over::ollmagent::modelkit::TracerPtr tracer_;
};

// BackendClientOptions are the settings of the backend's chat-completions client.
struct BackendClientOptions {
  std::string Endpoint;
  std::string Token;
  CredentialProvider Credentials;
  std::string ClientType;
  std::string XCCRegion;
  std::shared_ptr<BackendRequestDumper> Dumper;
  std::shared_ptr<telemetry::Recorder> Recorder;
};

// ClientConstructors make the clients resolution registers. A null member makes a client that
// only records its settings and serves nothing.
struct ClientConstructors {
  std::function<std::shared_ptr<ModelClient>(const BackendClientOptions&)> Backend;
  // Anthropic Messages and Responses clients for (vendor, endpoint, key).
  std::function<std::shared_ptr<ModelClient>(const std::string& vendor, const std::string& endpoint,
                                             const std::string& apiKey)>
      Anthropic, Responses;
  // WithMetrics wraps a client so that it records its model calls (collect: whether model-call
  // metrics are kept).
  std::function<std::shared_ptr<ModelClient>(std::shared_ptr<ModelClient> inner,
                                             std::shared_ptr<telemetry::Recorder> recorder, bool collect)>
      WithMetrics;
  // TelemetryDirect: an OpenAI-compatible client that records its model calls.
  std::function<std::shared_ptr<ModelClient>(const std::string& vendor, const std::string& endpoint,
                                             const std::string& apiKey,
                                             std::shared_ptr<telemetry::Recorder> recorder)>
      TelemetryDirect;
  // WithIdleBound wraps the client of a custom model so that a call of its chat models ends when
  // the endpoint sends nothing for longer than the model's bound (its stream_idle_timeout_seconds;
  // 0: the default) and fails as the adapter of the API format fails.
  std::function<std::shared_ptr<ModelClient>(std::shared_ptr<ModelClient> inner, int64_t seconds,
                                             const std::string& apiFormat)>
      WithIdleBound;
};

// ClientTable is the model kit's table of clients by vendor name; Clients() the process-wide one,
// which the model kit resolves model names with.
using rer_over::ollmagent::modelkit::ClientTable;
using rer_over::ollmagent::modelkit::Clients;

namespace internal {
// completeConstructors fills each null member with a constructor of settings-only clients.
ClientConstructors completeConstructors(ClientConstructors c);
}  // namespace internal

}  // namespace quillo::core::models
