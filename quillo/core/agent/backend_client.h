// BackendClient is the model-kit client of the vendor "quillo_backend": every chat model it hands
// out is a BackendChatModel of the backend endpoint with the session's settings; it serves no
// media models. The model catalog builds it (NewBackendClient) and registers it under its vendor.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "quillo/core/agent/backend_chat_model.h"
#include "quillo/core/models/clients.h"

namespace quillo::core::agent {

class BackendClient final : public models::ModelClient {
 public:
  explicit BackendClient(const models::BackendClientOptions& opts);

  std::string Vendor() const override { return std::string(BackendVendor); }
  // GetTracer is the metrics tracer handed to the chat models; the no-op tracer when none is set.
  rer_over::ollmagent::modelkit::TracerPtr GetTracer() const override;
  void SetXCCRegion(std::string region);
  void SetClientType(std::string clientType);
  void SetRequestDumper(std::shared_ptr<BackendRequestDumper> dumper);
  // SetTelemetryRecorder: null installs the no-op recorder.
  void SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder);

  // ChatModel builds a new BackendChatModel for a "chat" configuration; any other kind gives the
  // invalid chat model of the configuration's name.
  llm::ChatModelPtr ChatModel(const ModelConfig& cfg) override;

 private:
  mutable std::mutex mu_;
  std::string endpoint_;
  std::string token_;
  std::string clientType_;
  std::string xccRegion_;
  TokenProvider credentialProvider_;
  std::shared_ptr<BackendRequestDumper> requestDumper_;
  std::shared_ptr<telemetry::Recorder> telemetry_;
};

// NewBackendClient is the catalog's constructor of the backend client.
std::shared_ptr<models::ModelClient> NewBackendClient(const models::BackendClientOptions& opts);

namespace internal {
// sessionTokens turns the catalog's session-id provider into the chat model's token provider.
TokenProvider sessionTokens(models::CredentialProvider sids);
}  // namespace internal

}  // namespace quillo::core::agent
