// The exported GenAI spans of agent runs and model calls: one create-agent span per run
// (StartAgentSpan / AgentSpan::Finish), one chat span per chat-model call and one span per image
// generation, through middlewares the model kit wraps every model it creates in.
//
//   auto wrap = oteltracing::NewChatModelMiddleware();
//   llm::ChatModelPtr traced = wrap(model);          // Generate now opens a chat span
//
// Spans start on sdktracer's process-wide tracer. Until a recording tracer is installed there,
// nothing is encoded and the wrappers only pass calls through. Conversation content goes onto a
// span only through the tracer's content pipeline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/media.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"

namespace rer_over::ollmagent::oteltracing {

// AgentSpan is the create-agent span of one run, open from StartAgentSpan until Finish.
class AgentSpan {
 public:
  AgentSpan(sdktracer::CreateAgentSpanPtr span, std::string userID)
      : span_(std::move(span)), userID_(std::move(userID)) {}
  // Finish records the completion (when not empty) and ends the span, failed when err is set.
  void Finish(const std::string& completion, const base::Error& err);
  const sdktracer::CreateAgentSpanPtr& Span() const { return span_; }

 private:
  sdktracer::CreateAgentSpanPtr span_;
  std::string userID_;
};

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// StartAgentSpan starts the run's create-agent span; extra pairs become text attributes in order.
std::pair<base::Context, std::shared_ptr<AgentSpan>> StartAgentSpan(
    const base::Context& ctx, const std::string& conversationID, const std::string& userID,
    const std::string& agentName, const std::string& clientType, const std::string& input,
    const KeyValues& extra = {});

using ChatModelMiddleware = std::function<llm::ChatModelPtr(llm::ChatModelPtr)>;
using ImageModelMiddleware =
    std::function<std::shared_ptr<llm::ImageModel>(std::shared_ptr<llm::ImageModel>)>;

struct MiddlewareOptions {
  // Clock times the calls (time to first token, duration); the real clock when null.
  const base::Clock* Clock = nullptr;
};

// NewChatModelMiddleware wraps a chat model so that each Generate is traced as a chat span; the
// wrapper returns what the inner model and its stream return, unchanged. A null model stays null.
ChatModelMiddleware NewChatModelMiddleware(MiddlewareOptions opts = {});
// NewImageModelMiddleware wraps an image model so that each call is traced as an image span.
ImageModelMiddleware NewImageModelMiddleware(MiddlewareOptions opts = {});

namespace internal {

// encodeGenAIAttr turns span content into one attribute through the current tracer's content
// pipeline. Without a user id the encrypt stage is dropped (a random salt would make the value
// undecryptable) and the rate-limited warning is logged. Without a pipeline (or stages) a value of
// 256 bytes or more is compressed under key + ".z"; a shorter one stays as it is.
sdktracer::Attribute encodeGenAIAttr(const std::string& key, const std::string& value,
                                     const std::string& userID, base::Time now);
// setGenAIContent puts span content on the span: deferred to the tracer's content queue when it has
// one (encoded when the span ends, off the caller's thread), else encoded now (encodeGenAIAttr).
void setGenAIContent(sdktracer::sdk::Span& span, const std::string& key, std::string value, const std::string& userID,
                     base::Time now);
// warnEmptyUserID logs the empty-user-id warning at most once a minute for the whole process;
// true when this call logged it.
bool warnEmptyUserID(const std::string& key, base::Time now);

// marshalMessages is the traced form of a chat's input messages; empty text when it cannot be
// written.
std::string marshalMessages(const std::vector<llm::Message>& messages);
// messageContentForTracing: images as "[image]", multimodal parts concatenated, else the text.
std::string messageContentForTracing(const llm::ContentPtr& content);
// toGenAIFinishReason maps a model-layer finish reason; none for a reason outside the table.
std::optional<std::string> toGenAIFinishReason(const std::string& reason);

}  // namespace internal

}  // namespace rer_over::ollmagent::oteltracing
