// The chat v2 and chat v3 dialects are built on the chat v2 stream reader, which lands separately.
// Until then their models describe the entry and every call fails with "dialect not available".
#include "rer-over/ollmagent/llm/aigateway/client.h"

namespace rer_over::ollmagent::llm::aigateway::internal {

namespace {

class unavailableDialectModel final : public llm::ChatModel, public llm::MessageProcessorSource {
 public:
  unavailableDialectModel(ModelConfig cfg, std::string dialect)
      : cfg_(std::move(cfg)), dialect_(std::move(dialect)) {}

  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>&,
                              const llm::Parameters&) override {
    llm::Error e;
    e.Code = "GatewayError";
    e.Message = "dialect not available: " + dialect_;
    return llm::NewErrorMessageStream(llm::NewError(std::move(e)));
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return cfg_.Entry->ToolCallsProcessor; }
  llm::MessageProcessorPtr GetMessageProcessor() const override { return cfg_.Entry->MessageProcessor; }
  int64_t MaxContextTokens() const override { return cfg_.Entry->MaxContextTokens; }
  int64_t MaxNewTokens() const override { return cfg_.Entry->MaxNewTokens; }
  std::string Name() const override { return cfg_.Entry->Name; }
  llm::ReasoningContentMode ReasoningContentMode() const override {
    return cfg_.Entry->EffectiveReasoningContentMode();
  }
  bool SupportMultimodal() const override { return cfg_.Entry->SupportMultimodal; }
  bool SupportReasoningInHistory() const override {
    return cfg_.Entry->EffectiveReasoningContentMode() != llm::ReasoningContentModeDiscardAll;
  }
  std::string Vender() const override { return std::string(VendorName); }

 private:
  ModelConfig cfg_;
  std::string dialect_;
};

}  // namespace

llm::ChatModelPtr newChatCompletion(std::shared_ptr<const Client>, ModelConfig cfg, TracerPtr) {
  return std::make_shared<unavailableDialectModel>(std::move(cfg), "chat_api");
}

llm::ChatModelPtr newChatCompletionV3(std::shared_ptr<const Client>, ModelConfig cfg, TracerPtr) {
  return std::make_shared<unavailableDialectModel>(std::move(cfg), std::string(APIVersionChatV3));
}

}  // namespace rer_over::ollmagent::llm::aigateway::internal
