// The OpenRouter chat adapter: the provider Client, whose one working model kind is chat, and the
// chat model ChatCompletion, whose Generate posts "<endpoint>/api/v1/chat/completions" with a
// bearer token (also an empty one) and reads the streamed answer.
//
//   auto client = openrouter::NewClient("https://openrouter.ai", apiKey);
//   auto stream = client->ChatModel(cfg)->Generate(ctx, messages, params);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/configured_chat_model.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/llm/openrouter/request.h"
#include "rer-over/ollmagent/llm/openrouter/stream.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace rer_over::ollmagent::llm::openrouter {

// Options are the sender and the clock, as for the OpenAI-compatible adapter.
using Options = userendpoint::Options;

class ChatCompletion final : public llm::ConfiguredChatModel {
 public:
  ChatCompletion(std::string endpoint, std::string token, const ModelConfig& cfg, modelkit::TracerPtr tracer,
                 Options opts = {});

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<Message>& messages,
                              const Parameters& params) override;
  std::string Vender() const override { return std::string(modelkit::OpenRouterVendor); }

  // BuildRequest is the request record of one call.
  Request BuildRequest(const std::vector<Message>& messages, const Parameters& params) const;

 private:
  std::string endpoint_;
  std::string token_;
  modelkit::TracerPtr tracer_;
  Options opts_;
};

// NewChatCompletion builds the chat model of a configuration; a missing tool-calls processor comes
// from the OpenRouter catalogue entry of the same name, else from any entry.
std::shared_ptr<ChatCompletion> NewChatCompletion(const std::string& endpoint, const std::string& token,
                                                  const ModelConfig& cfg, modelkit::TracerPtr tracer,
                                                  Options opts = {});

class Client final : public modelkit::ProviderClient {
 public:
  Client(std::string endpoint, std::string token, Options opts = {});

  llm::ChatModelPtr ChatModel(const ModelConfig& cfg) override;
  std::string Vender() const override { return std::string(modelkit::OpenRouterVendor); }

 private:
  const std::string endpoint_;
  const std::string token_;
  const Options opts_;
};

std::shared_ptr<Client> NewClient(std::string endpoint, std::string token, Options opts = {});

}  // namespace rer_over::ollmagent::llm::openrouter
