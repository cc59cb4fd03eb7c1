#include "quillo/core/agent/chat_model_factory.h"

#include "quillo/core/agent/responses_chat_model.h"
#include "quillo/core/agent/telemetry_chat_model.h"

namespace quillo::core::agent {

models::ChatModelFactory CatalogChatModels() {
  auto requested = models::RequesterChatModels(models::HTTPChatRequester());
  return [requested](const models::ChatEndpoint& endpoint,
                     const models::ModelConfig& cfg) -> base::Result<models::ChatModelPtr> {
    if (endpoint.APIFormat != "responses") return requested(endpoint, cfg);
    auto model = NewResponsesChatModel(endpoint.Vendor, endpoint.Endpoint, endpoint.APIKey, &cfg);
    if (!model) return std::unexpected(model.error());
    return NewTelemetryChatModel(std::move(*model), {.Recorder = endpoint.Recorder, .CollectLLMMetrics = false});
  };
}

}  // namespace quillo::core::agent
