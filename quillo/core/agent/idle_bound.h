// The idle bound of a custom model's calls: when the endpoint sends nothing for longer than the
// bound (no answer to the request, or no next byte of a streamed one: a keep-alive comment is a
// byte too), the call's request ends and its stream fails with the model error "no data from the
// model for N s", which the agent loop retries as it retries a cut connection. The whole answer has
// a bound of its own (AnswerBound), so that a line kept alive without an answer still ends: "no
// whole answer from the model within N s", not asked again. The adapters tell the bound of every
// byte they read (userendpoint::NewActivityReader).
//
//   auto bounded = agent::NewIdleBoundChatModel(model, std::chrono::seconds(300), "OpenAIError");
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace quillo::core::agent {

namespace llm = ::rer_over::ollmagent::llm;

// IdleMessage is the text of the error: "no data from the model for %d s".
std::string IdleMessage(base::Duration limit);
// AnswerBound is how long one call's whole answer may take with the idle bound limit: an hour, or
// the idle bound when that is longer.
base::Duration AnswerBound(base::Duration limit);
// AnswerBoundMessage is the text of the error: "no whole answer from the model within %d s".
std::string AnswerBoundMessage(base::Duration bound);

// StreamIdleBound is the bound a custom model's stream_idle_timeout_seconds gives: the default
// (core::DefaultStreamIdleTimeoutSeconds) for 0 or less.
base::Duration StreamIdleBound(int64_t seconds);
// IdleErrorCode is the error code of the adapter of an API format.
std::string IdleErrorCode(std::string_view apiFormat);

// IdleBoundChatModel bounds every Generate of its inner model, and every Delta of its stream, by
// Limit; the error carries a code of the adapter's own, so that it is told as the endpoint's
// failure.
class IdleBoundChatModel final : public llm::ForwardingChatModel, public llm::MessageProcessorSource {
 public:
  IdleBoundChatModel(llm::ChatModelPtr inner, base::Duration limit, std::string code,
                     const base::Clock& clock)
      : ForwardingChatModel(std::move(inner)), limit_(limit), code_(std::move(code)), clock_(clock) {}

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override;
  // The bound does not hide the inner model's message processor from the agent loop.
  llm::MessageProcessorPtr GetMessageProcessor() const override {
    const auto* source = inner_->MessageProcessors();
    return source ? source->GetMessageProcessor() : nullptr;
  }
  const llm::MessageProcessorSource* MessageProcessors() const override { return this; }
  const llm::ChatModelPtr& Inner() const { return inner_; }
  base::Duration Limit() const { return limit_; }

 private:
  base::Duration limit_;
  std::string code_;
  const base::Clock& clock_;
};

// NewIdleBoundChatModel is the IdleBoundChatModel of inner; a limit of zero or less leaves inner as
// it is. The clock is the real one when null.
llm::ChatModelPtr NewIdleBoundChatModel(llm::ChatModelPtr inner, base::Duration limit, std::string code,
                                        const base::Clock* clock = nullptr);

}  // namespace quillo::core::agent
