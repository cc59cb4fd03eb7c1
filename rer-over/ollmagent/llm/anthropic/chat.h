// The Anthropic Messages chat adapter of user-configured endpoints: the provider Client, whose one
// working model kind is chat, and the chat model ChatCompletion, whose Generate sends one streamed
// Messages request ("x-api-key", "anthropic-version" 2023-06-01) with extended thinking where the
// model takes it.
//
//   auto client = anthropic::NewClient("acme", "https://llm.acme.test", apiKey);
//   auto stream = client->ChatModel(cfg)->Generate(ctx, messages, params);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/llm/anthropic/convert.h"
#include "rer-over/ollmagent/llm/anthropic/reader.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/configured_chat_model.h"
#include "rer-over/ollmagent/llm/model_config.h"
#include "rer-over/ollmagent/llm/openai/chat.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace rer_over::ollmagent::llm::anthropic {

// Options are the sender and the clock, as for the OpenAI-compatible adapter.
using Options = userendpoint::Options;

// ThinkingMinBudget is the least thinking budget a legacy model takes.
inline constexpr int ThinkingMinBudget = 1024;

struct ThinkingParam {
  std::string Type;
  int BudgetTokens = 0;
  static constexpr std::string_view kRecordName = "thinkingParam";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("budget_tokens", s.BudgetTokens, base::record::OmitEmpty);
  }
};

struct OutputConfigParam {
  std::string Effort;
  static constexpr std::string_view kRecordName = "outputConfigParam";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("effort", s.Effort);
  }
};

// ChatBody is the request body; members that do not apply are absent.
struct ChatBody {
  std::string Model;
  bool Stream = true;
  int MaxTokens = 0;
  std::vector<APIMessage> Messages;
  std::vector<ContentBlock> System;
  std::vector<ToolDef> Tools;
  std::optional<ToolChoiceParam> ToolChoice;
  std::optional<ThinkingParam> Thinking;
  std::optional<OutputConfigParam> OutputConfig;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int> TopK;
  std::vector<std::string> StopSequences;
  static constexpr std::string_view kRecordName = "chatBody";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("model", s.Model);
    v("stream", s.Stream);
    v("max_tokens", s.MaxTokens);
    v("messages", s.Messages);
    v("system", s.System, base::record::OmitEmpty);
    v("tools", s.Tools, base::record::OmitEmpty);
    v("tool_choice", s.ToolChoice, base::record::OmitEmpty);
    v("thinking", s.Thinking, base::record::OmitEmpty);
    v("output_config", s.OutputConfig, base::record::OmitEmpty);
    v("temperature", s.Temperature, base::record::OmitEmpty);
    v("top_p", s.TopP, base::record::OmitEmpty);
    v("top_k", s.TopK, base::record::OmitEmpty);
    v("stop_sequences", s.StopSequences, base::record::OmitEmpty);
  }
};

// MessagesURL is the endpoint without trailing "/" ending in "/v1/messages".
std::string MessagesURL(std::string_view endpoint);
// IsLegacyBudgetModel: a model that takes thinking only with an explicit budget.
bool IsLegacyBudgetModel(std::string_view model);

class ChatCompletion final : public llm::ConfiguredChatModel {
 public:
  ChatCompletion(std::string endpoint, const ModelConfig& cfg, std::string token, std::string vendor,
                 modelkit::TracerPtr tracer, Options opts = {});

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<Message>& messages,
                              const Parameters& params) override;
  std::string Vender() const override { return vendor_; }

  // BuildChatBody is the body of one call; ctx's logger gets the warning of a thinking budget
  // too small for a legacy model.
  base::Result<ChatBody> BuildChatBody(const base::Context& ctx, const std::vector<Message>& messages,
                                       const Parameters& params) const;

 private:
  std::string endpoint_;
  std::string token_;
  std::string vendor_;
  modelkit::TracerPtr tracer_;
  Options opts_;
};

std::shared_ptr<ChatCompletion> NewChatCompletion(const std::string& endpoint, const ModelConfig& cfg,
                                                  const std::string& token, const std::string& vendor,
                                                  modelkit::TracerPtr tracer, Options opts = {});

class Client final : public modelkit::ProviderClient {
 public:
  Client(std::string vendor, std::string endpoint, std::string token, Options opts = {});

  llm::ChatModelPtr ChatModel(const ModelConfig& cfg) override;
  std::string Vender() const override { return vendor_; }

 private:
  const std::string vendor_;
  const std::string endpoint_;
  const std::string token_;
  const Options opts_;
};

std::shared_ptr<Client> NewClient(std::string vendor, std::string endpoint, std::string token,
                                  Options opts = {});

}  // namespace rer_over::ollmagent::llm::anthropic
