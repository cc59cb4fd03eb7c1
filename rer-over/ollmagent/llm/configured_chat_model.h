// What chat models made from one configuration share: the answers the configuration gives (the
// model's name, token limits, multimodal and reasoning handling, and its processors), so that a
// model writes only its request, its stream and its vendor. The gateway's dialects, the adapters
// of user-configured endpoints and the direct models of the models package derive from it.
//
//   class ChatCompletion final : public llm::ConfiguredChatModel { ... };
//   ChatCompletion::ChatCompletion(const ModelConfig& cfg, ...) : ConfiguredChatModel(cfg), ... {}
#pragma once

#include <cstdint>
#include <string>

#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/model_config.h"

namespace rer_over::ollmagent::llm {

// ConfiguredChatModel answers a chat model's questions from the configuration it was made with,
// read once at construction (a configuration is a value and a model never changes its own).
// A processor the configuration lacks is null here; a model that chooses its own sets it in its
// constructor.
class ConfiguredChatModel : public ChatModel, public MessageProcessorSource {
 public:
  ToolCallsProcessorPtr GetToolCallsProcessor() const override { return toolCallsProcessor_; }
  MessageProcessorPtr GetMessageProcessor() const override { return messageProcessor_; }
  const MessageProcessorSource* MessageProcessors() const override { return this; }
  int64_t MaxContextTokens() const override { return maxContextTokens_; }
  int64_t MaxNewTokens() const override { return maxNewTokens_; }
  std::string Name() const override { return model_; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return reasoningContentMode_; }
  bool SupportMultimodal() const override { return supportMultimodal_; }
  bool SupportReasoningInHistory() const override { return supportReasoningInHistory_; }

 protected:
  explicit ConfiguredChatModel(const ModelConfig& cfg);

  const std::string model_;
  const int64_t maxNewTokens_ = 0;
  const int64_t maxContextTokens_ = 0;
  const bool supportMultimodal_ = false;
  const bool supportReasoningInHistory_ = false;
  const llm::ReasoningContentMode reasoningContentMode_;
  ToolCallsProcessorPtr toolCallsProcessor_;
  MessageProcessorPtr messageProcessor_;
};

}  // namespace rer_over::ollmagent::llm
