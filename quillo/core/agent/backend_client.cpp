#include "quillo/core/agent/backend_client.h"

#include "base/strings.h"
#include "quillo/core/telemetry/outbound.h"

namespace quillo::core::agent {

namespace internal {

TokenProvider sessionTokens(models::CredentialProvider sids) {
  if (!sids) return nullptr;
  return [sids = std::move(sids)]() -> credentials::TokenPtr {
    auto sid = sids();
    if (!sid || sid->empty()) return nullptr;
    return std::make_shared<credentials::VeloSid>(*sid);
  };
}

}  // namespace internal

BackendClient::BackendClient(const models::BackendClientOptions& opts)
    : endpoint_(opts.Endpoint),
      token_(opts.Token),
      clientType_(opts.ClientType),
      xccRegion_(opts.XCCRegion),
      credentialProvider_(internal::sessionTokens(opts.Credentials)),
      requestDumper_(opts.Dumper),
      telemetry_(telemetry::OrNoop(opts.Recorder)) {}

rer_over::ollmagent::modelkit::TracerPtr BackendClient::GetTracer() const {
  auto t = ModelClient::GetTracer();
  return t ? t : std::make_shared<llm::NoopTracer>();
}

void BackendClient::SetXCCRegion(std::string region) {
  std::lock_guard g(mu_);
  xccRegion_ = std::move(region);
}
void BackendClient::SetClientType(std::string clientType) {
  std::lock_guard g(mu_);
  clientType_ = std::move(clientType);
}
void BackendClient::SetRequestDumper(std::shared_ptr<BackendRequestDumper> dumper) {
  std::lock_guard g(mu_);
  requestDumper_ = std::move(dumper);
}
void BackendClient::SetTelemetryRecorder(std::shared_ptr<telemetry::Recorder> recorder) {
  std::lock_guard g(mu_);
  telemetry_ = telemetry::OrNoop(std::move(recorder));
}

llm::ChatModelPtr BackendClient::ChatModel(const ModelConfig& cfg) {
  if (cfg.Kind() != "chat") return llm::NewInvalidChatModel(cfg.Name());
  std::lock_guard g(mu_);
  auto m = NewBackendChatModel(endpoint_, token_, cfg.Name());
  m->SetCredentialProvider(credentialProvider_);
  m->SetClientType(base::TrimSpace(clientType_));
  m->SetTracer(GetTracer());
  m->SetXCCRegion(xccRegion_);
  m->SetRequestDumper(requestDumper_);
  m->SetTelemetryRecorder(telemetry_);
  m->SetMaxTokens(cfg.MaxNewTokens(), cfg.MaxContextTokens());
  m->SetSupportMultimodal(cfg.SupportMultimodal());
  return m;
}

std::shared_ptr<models::ModelClient> NewBackendClient(const models::BackendClientOptions& opts) {
  return std::make_shared<BackendClient>(opts);
}

}  // namespace quillo::core::agent
