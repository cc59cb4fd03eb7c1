#include "rer-over/ollmagent/llm/configured_chat_model.h"

namespace rer_over::ollmagent::llm {

ConfiguredChatModel::ConfiguredChatModel(const ModelConfig& cfg)
    : model_(cfg.Name()),
      maxNewTokens_(cfg.MaxNewTokens()),
      maxContextTokens_(cfg.MaxContextTokens()),
      supportMultimodal_(cfg.SupportMultimodal()),
      supportReasoningInHistory_(cfg.SupportReasoningInHistory()),
      reasoningContentMode_(cfg.ReasoningContentMode()),
      toolCallsProcessor_(cfg.ToolCallsProcessor()),
      messageProcessor_(cfg.GetMessageProcessor()) {}

}  // namespace rer_over::ollmagent::llm
