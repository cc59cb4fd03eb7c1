#include "quillo/core/agent/chat_model_factory.h"

#include "quillo/core/agent/backend_client.h"
#include "quillo/core/agent/direct_chat_model.h"
#include "quillo/core/agent/idle_bound.h"
#include "quillo/core/agent/responses_chat_model.h"
#include "quillo/core/agent/telemetry_chat_model.h"

namespace quillo::core::agent {

namespace {

// idleBoundClient is a custom model's client whose chat models wait for the endpoint within a bound.
class idleBoundClient final : public modelkit::ForwardingClientOf<models::ModelClient> {
 public:
  idleBoundClient(std::shared_ptr<models::ModelClient> inner, base::Duration limit, std::string code)
      : ForwardingClientOf(inner), vendor_(inner->Vendor()), limit_(limit), code_(std::move(code)) {}
  std::string Vendor() const override { return vendor_; }
  llm::ChatModelPtr ChatModel(const llm::ModelConfig& cfg) override {
    return NewIdleBoundChatModel(inner_->ChatModel(cfg), limit_, code_);
  }

 private:
  std::string vendor_;
  base::Duration limit_;
  std::string code_;
};

}  // namespace

models::ClientConstructors CatalogClientConstructors() {
  models::ClientConstructors c;
  c.Backend = NewBackendClient;
  c.Anthropic = NewAnthropicClient;
  c.Responses = [](const std::string& vendor, const std::string& endpoint, const std::string& key) {
    return std::make_shared<ResponsesClient>(vendor, endpoint, key);
  };
  c.WithMetrics = [](std::shared_ptr<models::ModelClient> inner, std::shared_ptr<telemetry::Recorder> recorder,
                     bool collect) -> std::shared_ptr<models::ModelClient> {
    if (!inner) return inner;
    return NewTelemetryClient(std::move(inner),
                              {.Recorder = std::move(recorder), .CollectLLMMetrics = collect});
  };
  c.WithIdleBound = [](std::shared_ptr<models::ModelClient> inner, int64_t seconds,
                       const std::string& apiFormat) -> std::shared_ptr<models::ModelClient> {
    if (!inner) return inner;
    return std::make_shared<idleBoundClient>(std::move(inner), StreamIdleBound(seconds), IdleErrorCode(apiFormat));
  };
  c.TelemetryDirect = NewTelemetryDirectClient;
  return c;
}

models::ChatModelFactory CatalogChatModels() {
  return [](const models::ChatEndpoint& endpoint, const models::ModelConfig& cfg) -> base::Result<models::ChatModelPtr> {
    auto lift = [](auto got) -> base::Result<models::ChatModelPtr> {
      if (!got) return std::unexpected(got.error());
      return models::ChatModelPtr(std::move(*got));
    };
    base::Result<models::ChatModelPtr> model =
        endpoint.APIFormat == "anthropic"
            ? lift(NewAnthropicChatModel(endpoint.Vendor, endpoint.Endpoint, endpoint.APIKey, &cfg))
        : endpoint.APIFormat == "responses"
            ? lift(NewResponsesChatModel(endpoint.Vendor, endpoint.Endpoint, endpoint.APIKey, &cfg))
            : lift(NewDirectChatModel(endpoint.Vendor, endpoint.Endpoint, endpoint.APIKey, &cfg));
    if (!model) return std::unexpected(model.error());
    // The test's calls count as outbound calls; model-call metrics are the runs' own.
    return NewTelemetryChatModel(std::move(*model), {.Recorder = endpoint.Recorder, .CollectLLMMetrics = false});
  };
}

}  // namespace quillo::core::agent
