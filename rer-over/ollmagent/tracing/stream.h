// Stream tracing: StreamInterceptor turns a model call's stream into the attributes of its
// "LLMGenerate" span (first-token time, finish reason, token counts, tool names and arguments), and
// TracingStream feeds it from the stream it wraps.
//
//   auto tracer = tracing::GlobalTracer();
//   auto [callCtx, span] = tracer->StartSpan(ctx, "LLMGenerate", tracing::SpanKindLLMGenerate, {...});
//   auto si = tracing::NewStreamInterceptor(span, start);
//   ... on a request failure: si->OnError(err); else:
//   return tracing::NewTracingStream(ctx, std::move(stream), si, model->GetToolCallsProcessor());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace rer_over::ollmagent::tracing {

// StreamInterceptor belongs to one model call. Not locked: one task reads a stream at a time.
class StreamInterceptor {
 public:
  // start is when the call began, taken before the span was started; clock measures from it (the
  // real clock when null).
  StreamInterceptor(SpanPtr span, base::Time start, const base::Clock* clock = nullptr)
      : span_(std::move(span)), startTime_(start), clock_(clock ? *clock : base::RealClock()) {}

  // OnDelta sets "llm.ttft_seconds" at the first delta.
  void OnDelta();
  void AddToolNames(const std::vector<std::string>& names);
  void AddToolArgs(const std::vector<std::string>& args);
  // The first of OnFinish, OnError and OnClose ends the span; the others then do nothing.
  void OnFinish(const std::string& finishReason, int64_t inputTokens, int64_t outputTokens, int64_t totalTokens,
                int64_t cachedTokens, int64_t createCacheTokens);
  void OnError(const base::Error& err);
  void OnClose();
  bool Ended() const { return ended_; }

 private:
  SpanPtr span_;
  base::Time startTime_;
  const base::Clock& clock_;
  bool gotFirst_ = false;
  bool ended_ = false;
  std::vector<std::string> toolNames_;
  std::vector<std::string> toolArgs_;
};

std::shared_ptr<StreamInterceptor> NewStreamInterceptor(SpanPtr span, base::Time start,
                                                        const base::Clock* clock = nullptr);

// TracingStream returns the inner stream's pieces unchanged and reports them to the interceptor.
// Only a FinishError returned as such (not wrapped) ends the span as finished; any other error,
// the end of the stream included, ends it through OnError.
class TracingStream final : public llm::ChatStream {
 public:
  TracingStream(const base::Context& ctx, llm::ChatStreamPtr inner, std::shared_ptr<StreamInterceptor> si,
                llm::ToolCallsProcessorPtr processor)
      : ctx_(ctx), inner_(std::move(inner)), si_(std::move(si)), processor_(std::move(processor)) {}
  llm::Piece Delta() override;
  base::Error Close() override;

 private:
  void takeIn(const llm::Message& m);
  void flushToolNames();

  base::Context ctx_;  // the call's: what joining the tool calls reports goes under it
  llm::ChatStreamPtr inner_;
  std::shared_ptr<StreamInterceptor> si_;
  llm::ToolCallsProcessorPtr processor_;
  std::vector<llm::ToolCall> toolCalls_;
};

// NewTracingStream wraps inner; a null processor joins tool calls by index.
llm::ChatStreamPtr NewTracingStream(const base::Context& ctx, llm::ChatStreamPtr inner,
                                    std::shared_ptr<StreamInterceptor> si,
                                    llm::ToolCallsProcessorPtr processor = nullptr);

}  // namespace rer_over::ollmagent::tracing
