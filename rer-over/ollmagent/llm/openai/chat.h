// The OpenAI-compatible chat adapter of user-configured endpoints: the provider Client, whose
// models are the chat model ChatCompletion and the image model ImageGeneration, and the request
// each Generate sends: "<endpoint>/chat/completions" with a bearer token, streamed.
//
//   auto client = openai::NewClient("acme", "https://llm.acme.test/v1", apiKey);
//   auto model = client->ChatModel(cfg);                  // invalid unless cfg's kind is "chat"
//   auto stream = model->Generate(ctx, messages, params); // failures come out of the first Delta
//
// Requests go through the user-endpoint client, which refuses private addresses; tests hand in
// their own sender through Options.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/configured_chat_model.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/openai/reader.h"
#include "rer-over/ollmagent/llm/openai/user_endpoint.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::ollmagent::llm::openai {

namespace http = ::rer_over::pkg::httpclient::core;

// Options are the sender and the clock (user_endpoint.h).
using Options = userendpoint::Options;
using DoFunc = userendpoint::DoFunc;

// ResolveThinkingType: MiniMax M3.1 models always think "adaptive", MiniMax M3 models asked for
// "enabled" too; every other request keeps its type.
std::string ResolveThinkingType(std::string_view model, std::string_view requested);

class ChatCompletion final : public llm::ConfiguredChatModel,
                             public std::enable_shared_from_this<ChatCompletion> {
 public:
  struct Settings {
    std::string Endpoint;
    std::string Token;
    std::string Vendor;
    modelkit::TracerPtr Tracer;
    std::optional<http::Header> Headers;
    AfterFinishFunc AfterFinish;
    Options Opts;
  };
  ChatCompletion(const ModelConfig& cfg, Settings s);

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<Message>& messages,
                              const Parameters& params) override;
  std::string Vender() const override { return s_.Vendor; }
  // SupportsToolImages: tool results may carry images (they are moved into a user message).
  bool SupportsToolImages() const { return true; }

  // BuildChatBody is the request body of one call.
  base::Result<std::string> BuildChatBody(const std::vector<Message>& messages,
                                          const Parameters& params) const;
  // newStream sends one request: a reading stream, or a failed one.
  std::unique_ptr<ChatStream> newStream(const base::Context& ctx, const std::vector<Message>& messages,
                                        int attempt, const Parameters& params) const;
  const AfterFinishFunc& afterFinishHook() const { return s_.AfterFinish; }

 private:
  Settings s_;
  bool alwaysSendReasoningContent_ = false;
};

// NewChatCompletion builds the chat model of a configuration. Processors the configuration lacks
// come from the catalogue entry of the same name; an empty reasoning-content mode is
// "discard_previous_turns" with reasoning in history, else "discard_all".
std::shared_ptr<ChatCompletion> NewChatCompletion(const std::string& endpoint, const ModelConfig& cfg,
                                                  const std::string& token, const std::string& vendor,
                                                  modelkit::TracerPtr tracer, Options opts = {});

// Client is the provider client of one endpoint.
class Client final : public modelkit::ProviderClient {
 public:
  Client(std::string vendor, std::string endpoint, std::string token, Options opts = {});

  // WithHeaders sets extra request headers (a copy; none clears them). They replace headers of the
  // same name except the bearer token.
  Client& WithHeaders(std::optional<http::Header> headers);
  // WithAfterFinish sets the hook that may answer an empty answer with a second request.
  Client& WithAfterFinish(AfterFinishFunc hook);

  llm::ChatModelPtr ChatModel(const ModelConfig& cfg) override;
  std::shared_ptr<llm::ImageModel> ImageModel(const ModelConfig& cfg) override;
  std::string Vender() const override { return vendor_; }

 private:
  const std::string vendor_;
  const std::string endpoint_;
  const std::string token_;
  const Options opts_;
  mutable std::mutex mu_;  // guards headers_ and afterFinish_
  std::optional<http::Header> headers_;
  AfterFinishFunc afterFinish_;
};

std::shared_ptr<Client> NewClient(std::string vendor, std::string endpoint, std::string token,
                                  Options opts = {});

}  // namespace rer_over::ollmagent::llm::openai
