// The chat models of user-configured endpoints: the protocol adapter's chat model (Anthropic
// Messages, OpenRouter or OpenAI-compatible chat completions, made through the model kit's client
// constructors) wrapped in DirectChatModel, which applies the reasoning-content policy to the
// history before each call and turns network failures into the model errors the agent loop
// retries on.
//
//   auto model = agent::NewDirectChatModel("acme", "https://llm.acme.test/v1", key, &cfg);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillo/core/models/clients.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;
namespace modelkit = ::rer_over::ollmagent::modelkit;

// OpenRouterHost is the host of OpenRouter's public API.
inline constexpr std::string_view OpenRouterHost = "openrouter.ai";

// DirectChatModel is the adapter's chat model: all but Generate and Vender is the adapter model's.
class DirectChatModel final : public llm::ForwardingChatModel {
 public:
  DirectChatModel(modelkit::ClientPtr client, llm::ChatModelPtr chatModel, llm::ModelConfig config,
                  llm::ReasoningContentProcessorPtr reasoningProcessor)
      : ForwardingChatModel(std::move(chatModel)),
        client_(std::move(client)),
        config_(std::move(config)),
        reasoningProcessor_(std::move(reasoningProcessor)) {}

  // Generate drops reasoning by the model's policy (all of it when thinking is "disabled") and
  // normalises the network failures of the adapter's stream.
  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
  // Vender is the client's: the configured vendor name.
  std::string Vender() const override { return client_->Vender(); }

  const llm::ModelConfig& Config() const { return config_; }

 private:
  modelkit::ClientPtr client_;
  llm::ModelConfig config_;
  llm::ReasoningContentProcessorPtr reasoningProcessor_;
};

// NewDirectChatModel serves an OpenRouter or OpenAI-compatible endpoint; NewAnthropicChatModel an
// Anthropic Messages one. An empty endpoint fails with "endpoint is required for direct mode" (a
// blank one is accepted and fails when used), a null configuration with "model config is
// required for direct mode".
base::Result<std::shared_ptr<DirectChatModel>> NewDirectChatModel(const std::string& vendor,
                                                                  const std::string& endpoint,
                                                                  const std::string& token,
                                                                  const llm::ModelConfig* config);
base::Result<std::shared_ptr<DirectChatModel>> NewAnthropicChatModel(const std::string& vendor,
                                                                     const std::string& endpoint,
                                                                     const std::string& token,
                                                                     const llm::ModelConfig* config);

// NewDirectClient is the OpenRouter client (reporting vendor) for OpenRouter's endpoint, else the
// OpenAI-compatible client of vendor.
modelkit::ClientPtr NewDirectClient(const std::string& vendor, const std::string& endpoint, const std::string& token);
// NewAnthropicClient is the Anthropic Messages client, reporting vendor.
std::shared_ptr<models::ModelClient> NewAnthropicClient(const std::string& vendor,
                                                        const std::string& endpoint,
                                                        const std::string& token);

namespace internal {
// isOpenRouterEndpoint: exactly https://openrouter.ai (scheme and host in any case, an optional
// "/" path, no user, query or fragment), after trimming.
bool isOpenRouterEndpoint(std::string_view endpoint);
}  // namespace internal

}  // namespace quillo::core::agent
