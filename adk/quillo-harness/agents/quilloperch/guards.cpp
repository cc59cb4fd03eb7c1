#include "adk/quillo-harness/agents/quilloperch/guards.h"

#include "rer-over/ollmagent/llm/errors.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

class outputLengthGuardChatStream final : public llm::ChatStream {
 public:
  outputLengthGuardChatStream(llm::ChatStreamPtr inner, extagent::common::SharedState* state)
      : inner_(std::move(inner)), state_(state) {}
  llm::Piece Delta() override {
    llm::Piece p = inner_->Delta();
    if (!state_) return p;
    if (p.Message.FinishReason == llm::FinishReason::Length) {
      state_->ModelOutputLengthReached = true;
      return p;
    }
    if (const auto* fin = base::As<llm::FinishError>(p.Err))
      state_->ModelOutputLengthReached = fin->Reason == llm::FinishReason::Length;
    return p;
  }
  base::Error Close() override { return inner_->Close(); }

 private:
  llm::ChatStreamPtr inner_;
  extagent::common::SharedState* state_;
};

class compactErrStream final : public llm::ChatStream {
 public:
  explicit compactErrStream(base::Error err) : err_(std::move(err)) {}
  llm::Piece Delta() override { return {llm::Message{}, err_}; }
  base::Error Close() override { return {}; }

 private:
  base::Error err_;
};

}  // namespace

llm::ChatStreamPtr outputLengthGuardChatModel::Generate(const base::Context& ctx,
                                                        const std::vector<llm::Message>& messages,
                                                        const llm::Parameters& params) {
  if (state_) {
    state_->ModelOutputLengthReached = false;
    state_->LengthTruncatedToolReady = false;
    state_->LengthTruncatedToolSeen = false;
    state_->IncompleteFileWrite = false;
    state_->LengthTruncatedToolIndex = 0;
    state_->LengthTruncatedToolID.clear();
  }
  return std::make_unique<outputLengthGuardChatStream>(inner_->Generate(ctx, messages, params), state_.get());
}

llm::ChatStreamPtr compactGuardChatModel::Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                                                   const llm::Parameters& params) {
  if (state_ && state_->CompactErr) return std::make_unique<compactErrStream>(state_->CompactErr);
  return inner_->Generate(ctx, messages, params);
}

std::vector<llm::Message> initialHistory::Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                                 rer_over::ollmagent::agents::Channel& ch) {
  messages.insert(messages.end(), history_.begin(), history_.end());
  if (reducer_) return reducer_->Reduce(ctx, std::move(messages), ch);
  return messages;
}

}  // namespace adk::quillo_harness::agents::quilloperch
