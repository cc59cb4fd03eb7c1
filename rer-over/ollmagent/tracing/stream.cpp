#include "rer-over/ollmagent/tracing/stream.h"

#include <chrono>

namespace rer_over::ollmagent::tracing {

void StreamInterceptor::OnDelta() {
  if (gotFirst_) return;
  gotFirst_ = true;
  span_->SetAttribute("llm.ttft_seconds", std::chrono::duration<double>(clock_.Now() - startTime_).count());
}

void StreamInterceptor::AddToolNames(const std::vector<std::string>& names) {
  toolNames_.insert(toolNames_.end(), names.begin(), names.end());
}

void StreamInterceptor::AddToolArgs(const std::vector<std::string>& args) {
  toolArgs_.insert(toolArgs_.end(), args.begin(), args.end());
}

void StreamInterceptor::OnFinish(const std::string& finishReason, int64_t inputTokens, int64_t outputTokens,
                                 int64_t totalTokens, int64_t cachedTokens, int64_t createCacheTokens) {
  if (ended_) return;
  ended_ = true;
  span_->SetAttribute("llm.finish_reason", finishReason);
  span_->SetAttribute("llm.input_tokens", inputTokens);
  span_->SetAttribute("llm.output_tokens", outputTokens);
  span_->SetAttribute("llm.total_tokens", totalTokens);
  span_->SetAttribute("llm.cached_tokens", cachedTokens);
  span_->SetAttribute("llm.create_cache_tokens", createCacheTokens);
  if (!toolNames_.empty()) span_->SetAttribute("llm.tool_names", toolNames_);
  if (!toolArgs_.empty()) span_->SetAttribute("llm.tool_args", toolArgs_);
  span_->End();
}

void StreamInterceptor::OnError(const base::Error& err) {
  if (ended_) return;
  ended_ = true;
  span_->RecordError(err);
  span_->End();
}

void StreamInterceptor::OnClose() {
  if (ended_) return;
  ended_ = true;
  span_->End();
}

std::shared_ptr<StreamInterceptor> NewStreamInterceptor(SpanPtr span, base::Time start, const base::Clock* clock) {
  return std::make_shared<StreamInterceptor>(std::move(span), start, clock);
}

void TracingStream::takeIn(const llm::Message& m) {
  if (m.Content || !m.ReasoningContent.empty() || !m.ToolCalls.empty()) si_->OnDelta();
  toolCalls_.insert(toolCalls_.end(), m.ToolCalls.begin(), m.ToolCalls.end());
}

void TracingStream::flushToolNames() {
  if (toolCalls_.empty()) return;
  std::vector<std::string> names, args;
  for (const auto& call : processor_->Process(ctx_, toolCalls_)) {
    if (call.Function.Name.empty()) continue;
    names.push_back(call.Function.Name);
    args.push_back(call.Function.Arguments);
  }
  si_->AddToolNames(names);
  si_->AddToolArgs(args);
}

llm::Piece TracingStream::Delta() {
  llm::Piece p = inner_->Delta();
  if (!p.Err) {
    takeIn(p.Message);
    return p;
  }
  // Only the finish error itself counts: one wrapped in another error is a failure.
  if (const auto* finish = dynamic_cast<const llm::FinishError*>(p.Err.Value())) {
    takeIn(p.Message);
    flushToolNames();
    const auto& u = finish->Usage;
    const int64_t cached = u.CacheTokens ? u.CacheTokens->CachedTokens : 0;
    const int64_t created = u.CacheTokens ? u.CacheTokens->CreateCacheTokens : 0;
    si_->OnFinish(finish->ReasonText(), u.PromptTokens, u.CompletionTokens, u.TotalTokens, cached, created);
  } else {
    si_->OnError(p.Err);
  }
  return p;
}

base::Error TracingStream::Close() {
  si_->OnClose();
  return inner_->Close();
}

llm::ChatStreamPtr NewTracingStream(const base::Context& ctx, llm::ChatStreamPtr inner,
                                    std::shared_ptr<StreamInterceptor> si,
                                    llm::ToolCallsProcessorPtr processor) {
  if (!processor) processor = llm::IndexBasedToolCallsProcessor();
  return std::make_unique<TracingStream>(ctx, std::move(inner), std::move(si), std::move(processor));
}

}  // namespace rer_over::ollmagent::tracing
