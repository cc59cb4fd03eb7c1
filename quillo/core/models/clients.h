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

#include "base/error.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::models {

// CredentialProvider returns the account's current credential; none when logged out.
using CredentialProvider = std::function<std::optional<std::string>()>;

// BackendRequestDumper writes the requests sent to backend models (a debug setting).
class BackendRequestDumper {
 public:
  virtual ~BackendRequestDumper() = default;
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

// ModelClient is a client of one model endpoint; Vendor is the name it serves under.
class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual std::string Vendor() const = 0;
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
};

// ClientTable maps vendor names to model clients; a registration replaces the earlier client of
// its name. Safe for concurrent use.
class ClientTable {
 public:
  // Register makes the client under the table's lock and stores it under name.
  void Register(const std::string& name, const std::function<std::shared_ptr<ModelClient>()>& make);
  // RegisterAsReported stores the client made under the name the client reports.
  void RegisterAsReported(const std::function<std::shared_ptr<ModelClient>()>& make);
  // GetClient fails with "vendor %q not registered".
  base::Result<std::shared_ptr<ModelClient>> GetClient(std::string_view vendor) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ModelClient>, std::less<>> clients_;
};

// Clients is the process-wide table.
ClientTable& Clients();

namespace internal {
// completeConstructors fills each null member with a constructor of settings-only clients.
ClientConstructors completeConstructors(ClientConstructors c);
}  // namespace internal

}  // namespace quillo::core::models
