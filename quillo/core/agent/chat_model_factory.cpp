#include "quillo/core/agent/chat_model_factory.h"

#include "quillo/core/agent/direct_chat_model.h"
#include "quillo/core/agent/responses_chat_model.h"
#include "quillo/core/agent/telemetry_chat_model.h"

namespace quillo::core::agent {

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
