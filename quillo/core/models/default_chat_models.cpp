// The catalog's default chat models: user endpoints of chat completions and Anthropic Messages are
// served by the model kit's custom chat model, so that a test talks to them exactly as runs do;
// the Responses form keeps its one-request requester.
#include "quillo/core/models/models.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::core::models {

ChatModelFactory DefaultChatModels() {
  return [requested = RequesterChatModels(HTTPChatRequester())](
             const ChatEndpoint& endpoint, const ModelConfig& cfg) -> base::Result<ChatModelPtr> {
    if (endpoint.APIFormat == "responses") return requested(endpoint, cfg);
    rer_over::ollmagent::modelkit::CustomModel m;
    m.Provider = endpoint.Vendor;
    m.EndPoint = endpoint.Endpoint;
    m.ModelName = cfg.Name();
    m.APIKey = endpoint.APIKey;
    m.SupportMultimodal = cfg.SupportMultimodal();
    m.Reasoning = cfg.SupportReasoningInHistory();
    m.ReasoningContentMode = cfg.ReasoningContentMode();
    m.APIFormat = endpoint.APIFormat;
    m.AlwaysSendReasoningContent = cfg.AlwaysSendReasoningContent();
    return rer_over::ollmagent::modelkit::CustomChatModel(m);
  };
}

}  // namespace quillo::core::models
