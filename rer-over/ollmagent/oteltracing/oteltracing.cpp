#include "rer-over/ollmagent/oteltracing/oteltracing.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/json.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "rer-over/pkg/logs/logs.h"
#include "unified-tracing/sdk/compress/compress.h"
#include "unified-tracing/sdk/pipeline/processor.h"

namespace rer_over::ollmagent::oteltracing {

namespace logs = ::rer_over::pkg::logs;

namespace internal {

namespace {
// The last empty-user-id warning, in Unix milliseconds; one for the whole process.
std::atomic<int64_t> lastEmptyUserIDWarnMs{0};
constexpr int64_t kEmptyUserIDWarnEveryMs = 60000;
}  // namespace

bool warnEmptyUserID(const std::string& key, base::Time now) {
  const int64_t nowMs = base::UnixMilli(now);
  int64_t last = lastEmptyUserIDWarnMs.load();
  if (last != 0 && nowMs - last < kEmptyUserIDWarnEveryMs) return false;
  // Only the thread that wins the swap logs.
  if (!lastEmptyUserIDWarnMs.compare_exchange_strong(last, nowMs)) return false;
  logs::Warnf(
      "[observability] attribute %q encrypted skipped: empty userID (empty uid would use a random salt and "
      "produce undecryptable ciphertext); value stored compressed only",
      key);
  return true;
}

sdktracer::Attribute encodeGenAIAttr(const std::string& key, const std::string& value,
                                     const std::string& userID, base::Time now) {
  namespace pipeline = ::unified_tracing::sdk::pipeline;
  const auto tracer = sdktracer::Tracer();
  const pipeline::ProcessorPtr p = tracer.Pipeline();
  if (p && tracer.PipelineStage() != pipeline::StageNone) {
    auto stages = tracer.PipelineStage();
    if (userID.empty()) {
      (void)warnEmptyUserID(key, now);
      stages = static_cast<pipeline::Stage>(stages & ~pipeline::StageEncrypt);
    }
    return pipeline::encodeWithBudgetMeta(p.get(), key, value, userID, stages).Attr;
  }
  // No pipeline: compressed when large enough (key + ".z"), else as it stands.
  return ::unified_tracing::sdk::compress::CompressJSONAttr(key, value);
}

void setGenAIContent(sdktracer::sdk::Span& span, const std::string& key, std::string value, const std::string& userID,
                     base::Time now) {
  namespace pipeline = ::unified_tracing::sdk::pipeline;
  const auto tracer = span.Tracer();
  if (tracer.AsyncQueue() && tracer.Pipeline() && tracer.PipelineStage() != pipeline::StageNone &&
      pipeline::SdkProcessorEnabled()) {
    auto stages = tracer.PipelineStage();
    if (userID.empty()) {
      (void)warnEmptyUserID(key, now);  // the warning is the answer; the value still goes
      stages = static_cast<pipeline::Stage>(stages & ~pipeline::StageEncrypt);
    }
    span.AddPendingEncode(key, std::move(value), userID, stages);
    return;
  }
  span.SetAttributes({encodeGenAIAttr(key, value, userID, now)});
}

std::string messageContentForTracing(const llm::ContentPtr& content) {
  if (!content) return {};
  if (std::get_if<llm::ImageContent>(content.get()) ||
      std::get_if<llm::ImageDetailContent>(content.get()) ||
      std::get_if<llm::ImageRefContent>(content.get()))
    return "[image]";
  if (const auto* mm = std::get_if<llm::MultimodalContent>(content.get())) {
    std::string out;
    for (const auto& part : mm->Parts) {
      if (!part) continue;
      if (std::get_if<llm::ImageContent>(part.get()) ||
          std::get_if<llm::ImageDetailContent>(part.get()) ||
          std::get_if<llm::ImageRefContent>(part.get())) {
        out += "[image]";
      } else {
        out += part->Text();
      }
    }
    return out;
  }
  return content->Text();
}

std::string marshalMessages(const std::vector<llm::Message>& messages) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& m : messages) {
    w.BeginObject();
    w.Key("role").String(llm::String(m.Role));
    auto content = messageContentForTracing(m.Content);
    if (!content.empty()) w.Key("content").String(content);
    if (!m.ReasoningContent.empty()) w.Key("reasoning_content").String(m.ReasoningContent);
    if (!m.ToolCalls.empty()) w.Key("tool_calls").RawValue(llm::MarshalToolCalls(m.ToolCalls));
    if (!m.ToolCallID.empty()) w.Key("tool_call_id").String(m.ToolCallID);
    if (!m.Name.empty()) w.Key("name").String(m.Name);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::optional<std::string> toGenAIFinishReason(const std::string& reason) {
  if (reason == "stop" || reason == "stop_sequence") return "stop";
  if (reason == "length") return "length";
  if (reason == "context") return "error";
  if (reason == "sensitive" || reason == "content_filter") return "content_filter";
  if (reason == "tool_calls") return "tool_call";
  return std::nullopt;
}

}  // namespace internal

namespace {

double secondsBetween(base::Time from, base::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

std::string agentSpanName(const std::string& base, const std::string& suffix) {
  return suffix.empty() ? base : base + " " + suffix;
}

// writeToolCallArguments writes the "arguments" of a tool-call part: an object as that object,
// other text as text, nothing for empty text.
void writeToolCallArguments(base::json::Writer& w, const std::string& args) {
  if (args.empty()) return;
  if (base::json::Members(args)) {
    std::string compact;
    if (!base::json::AppendCompact(compact, args)) {
      w.Key("arguments").RawValue(compact);
      return;
    }
  }
  w.Key("arguments").String(args);
}

class tracingStream final : public llm::ChatStream {
 public:
  tracingStream(const base::Context& ctx, llm::ChatStreamPtr inner, sdktracer::ChatSpanPtr span,
                base::Time started, std::string userID, llm::ToolCallsProcessorPtr processor,
                const base::Clock& clock)
      : ctx_(ctx),
        inner_(std::move(inner)),
        span_(std::move(span)),
        started_(started),
        userID_(std::move(userID)),
        toolCallsProcessor_(std::move(processor)),
        clock_(clock) {}

  ~tracingStream() override = default;

  llm::Piece Delta() override {
    llm::Piece p = inner_->Delta();
    markFirstContent(p.Message);
    if (span_->IsRecording()) {
      std::lock_guard l(mu_);
      if (!p.Message.ToolCalls.empty()) {
        hasToolCalls_ = true;
        toolCalls_.insert(toolCalls_.end(), p.Message.ToolCalls.begin(), p.Message.ToolCalls.end());
      }
      completion_ += p.Message.Text();
      reasoningContent_ += p.Message.ReasoningContent;
    }
    if (p.Err) {
      if (auto fin = llm::FindFinishError(p.Err)) {
        finish(*fin);
      } else if (base::Is(p.Err, base::ErrEOF)) {
        end({});
      } else {
        end(p.Err);
      }
    }
    return p;
  }

  base::Error Close() override {
    end({});
    return inner_->Close();
  }

 private:
  void markFirstContent(const llm::Message& m) {
    if (ttftSet_.load()) return;
    if (m.Text().empty() && m.ReasoningContent.empty()) return;
    bool expected = false;
    if (ttftSet_.compare_exchange_strong(expected, true))
      span_->SetTTFT(secondsBetween(started_, clock_.Now()));
  }

  void finish(const llm::FinishError& fin) {
    {
      std::lock_guard l(mu_);
      if (fin.Reason == llm::FinishReason::ToolCalls) hasToolCalls_ = true;
      hasFinish_ = true;
      finishReason_ = fin.ReasonText();
      usage_ = fin.Usage;
      responseID_ = fin.ExternalID;
    }
    end(fin.Cause);
  }

  std::vector<llm::ToolCall> processedToolCalls() const {
    if (toolCalls_.empty()) return {};
    auto p = toolCallsProcessor_ ? toolCallsProcessor_ : llm::IndexBasedToolCallsProcessor();
    return p->Process(ctx_, toolCalls_);
  }

  std::string marshalOutput() const {
    base::json::Writer w;
    w.BeginArray().BeginObject();
    w.Key("role").String("assistant");
    w.Key("parts").BeginArray();
    if (!reasoningContent_.empty())
      w.BeginObject().Key("type").String("reasoning").Key("content").String(reasoningContent_).EndObject();
    if (!completion_.empty())
      w.BeginObject().Key("type").String("text").Key("content").String(completion_).EndObject();
    for (const auto& call : processedToolCalls()) {
      w.BeginObject().Key("type").String("tool_call");
      if (!call.ID.empty()) w.Key("id").String(call.ID);
      w.Key("name").String(call.Function.Name);
      writeToolCallArguments(w, call.Function.Arguments);
      w.EndObject();
    }
    w.EndArray();
    std::string reason = "stop";
    if (hasFinish_) {
      if (auto mapped = internal::toGenAIFinishReason(finishReason_)) reason = *mapped;
    }
    w.Key("finish_reason").String(reason);
    w.EndObject().EndArray();
    return w.Take();
  }

  sdktracer::ChatResult chatResult() const {
    sdktracer::ChatResult r;
    r.ResponseID = responseID_;
    r.InputTokens = usage_.PromptTokens;
    r.OutputTokens = usage_.CompletionTokens;
    if (usage_.CacheTokens) {
      r.CacheCreationInputTokens = usage_.CacheTokens->CreateCacheTokens;
      r.CacheReadInputTokens = usage_.CacheTokens->CachedTokens;
    }
    if (hasFinish_) {
      if (auto mapped = internal::toGenAIFinishReason(finishReason_)) r.FinishReasons.push_back(*mapped);
    }
    r.DurationSeconds = secondsBetween(started_, clock_.Now());
    return r;
  }

  // end completes the span once, whichever of Delta and Close gets here first.
  void end(const base::Error& err) {
    std::lock_guard l(mu_);
    if (ended_) return;
    ended_ = true;
    if (span_->IsRecording()) {
      if (!completion_.empty() || !reasoningContent_.empty() || !toolCalls_.empty())
        internal::setGenAIContent(*span_, "gen_ai.output.messages", marshalOutput(), userID_, clock_.Now());
      std::vector<sdktracer::Attribute> attrs;
      attrs.push_back(
          sdktracer::StringAttribute("gen_ai.output.type", hasToolCalls_ ? "tool_calls" : "text"));
      if (usage_.TotalTokens > 0)
        attrs.push_back(sdktracer::Int64Attribute("gen_ai.usage.total_tokens", usage_.TotalTokens));
      if (usage_.ReasoningTokens > 0)
        attrs.push_back(
            sdktracer::Int64Attribute("gen_ai.usage.reasoning.output_tokens", usage_.ReasoningTokens));
      span_->SetAttributes(std::move(attrs));
    }
    auto sc = span_->SpanContext();
    logs::Debugf(
        "[oteltracing] tracingStream.end: traceID=%s, spanID=%s, completionLen=%d, reasoningLen=%d, "
        "finishReason=%s, err=%v",
        sc.traceID.String(), sc.spanID.String(), completion_.size(), reasoningContent_.size(), finishReason_, err);
    span_->SetStreamComplete(err ? "error" : hasFinish_ ? "completed" : "cancelled");
    std::vector<sdktracer::EndOption> opts;
    if (err) opts.push_back(sdktracer::WithError(err));
    span_->Complete(chatResult(), std::move(opts));
  }

  base::Context ctx_;  // the call's: what joining the tool calls reports goes under it
  llm::ChatStreamPtr inner_;
  sdktracer::ChatSpanPtr span_;
  base::Time started_;
  std::string userID_;
  llm::ToolCallsProcessorPtr toolCallsProcessor_;
  const base::Clock& clock_;
  std::mutex mu_;
  std::string completion_;
  std::string reasoningContent_;
  std::vector<llm::ToolCall> toolCalls_;
  bool hasToolCalls_ = false;
  std::atomic<bool> ttftSet_{false};
  bool ended_ = false;
  bool hasFinish_ = false;
  std::string finishReason_;  // the finish reason's text, a provider's own words for Other
  llm::Usage usage_;
  std::string responseID_;
};

class tracingChatModel final : public llm::ForwardingChatModel, public llm::MessageProcessorSource {
 public:
  tracingChatModel(llm::ChatModelPtr inner, const base::Clock& clock)
      : ForwardingChatModel(std::move(inner)), clock_(clock) {}

  llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    const base::Time started = clock_.Now();
    const std::string agent = !params.Agent.empty() ? params.Agent : params.AgentType;
    const std::string model = inner_->Name();
    auto [spanCtx, span] = sdktracer::Tracer().StartChat(ctx, {.Model = model,
                                                               .Provider = inner_->Vender(),
                                                               .UserID = params.UserID,
                                                               .AgentName = agent,
                                                               .ConversationID = params.SessionID});
    // The call carries no content of its own into the start, so a span always comes back; without
    // one the call goes untraced.
    if (!span) return inner_->Generate(ctx, messages, params);
    if (span->IsRecording()) {
      span->SetAttributes({
          sdktracer::StringAttribute("quillo.product_name", params.ProductName),
          sdktracer::StringAttribute("quillo.intention_code", params.IntentionCode),
          sdktracer::StringAttribute("quillo.scene", params.Scene),
          sdktracer::StringAttribute("quillo.ui_position", params.UIPosition),
          sdktracer::StringAttribute("quillo.language", params.Language),
          sdktracer::StringAttribute("gen_ai.request.reasoning", params.Thinking),
      });
      internal::setGenAIContent(*span, "gen_ai.input.messages", internal::marshalMessages(messages), params.UserID,
                                clock_.Now());
    }
    logs::WithContext(spanCtx)->Debugf(
        "[oteltracing] ChatModel.Generate: span=%s, traceID=%s, model=%s, agent=%s, recording=%t",
        agentSpanName("chat", model), span->SpanContext().traceID.String(), model, agent, span->IsRecording());
    auto inner = inner_->Generate(spanCtx, messages, params);
    return std::make_unique<tracingStream>(spanCtx, std::move(inner), span, started, params.UserID,
                                           inner_->GetToolCallsProcessor(), clock_);
  }

  // Tracing must not hide the inner model's message processor from the agent loop.
  llm::MessageProcessorPtr GetMessageProcessor() const override {
    if (const auto* source = inner_->MessageProcessors()) return source->GetMessageProcessor();
    return nullptr;
  }
  const llm::MessageProcessorSource* MessageProcessors() const override { return this; }

 private:
  const base::Clock& clock_;
};

using ImageResult = base::Result<std::vector<std::shared_ptr<const llm::Image>>>;

class tracingImageModel final : public llm::ImageModel {
 public:
  tracingImageModel(std::shared_ptr<llm::ImageModel> inner, const base::Clock& clock)
      : inner_(std::move(inner)), clock_(clock) {}

  ImageResult Text2Image(const base::Context& ctx, const llm::ImageParameters& p) override {
    return traced(ctx, p, [&](const base::Context& c) { return inner_->Text2Image(c, p); });
  }
  ImageResult Image2Image(const base::Context& ctx, const llm::ImageParameters& p) override {
    return traced(ctx, p, [&](const base::Context& c) { return inner_->Image2Image(c, p); });
  }
  std::string Name() const override { return inner_->Name(); }

 private:
  template <class F>
  ImageResult traced(const base::Context& ctx, const llm::ImageParameters& p, F call) {
    auto [spanCtx, span] = sdktracer::Tracer().Start(
        ctx, "llm_generate_image",
        {sdktracer::WithAttributes({
            sdktracer::StringAttribute("gen_ai.request.model", inner_->Name()),
            sdktracer::StringAttribute("gen_ai.provider.name", "quillo"),
            sdktracer::StringAttribute("gen_ai.operation.name", "llm_generate_image"),
            sdktracer::StringAttribute("quillo.product_name", p.ProductName),
            sdktracer::StringAttribute("quillo.intention_code", p.IntentionCode),
        })});
    // A plain span, which ends without a queue's help: its prompt, a line or two, is encoded now.
    if (!p.Prompt.empty() && span->IsRecording())
      span->SetAttributes(
          {internal::encodeGenAIAttr("gen_ai.input.messages", p.Prompt, p.UserID, clock_.Now())});
    auto result = call(spanCtx);
    if (!result) {
      span->SetError(result.error());
    } else {
      span->SetOk();
    }
    span->End();
    return result;
  }

  std::shared_ptr<llm::ImageModel> inner_;
  const base::Clock& clock_;
};

}  // namespace

void AgentSpan::Finish(const std::string& completion, const base::Error& err) {
  if (!completion.empty() && span_->IsRecording())
    internal::setGenAIContent(*span_, "gen_ai.output.messages", completion, userID_, base::RealClock().Now());
  auto sc = span_->SpanContext();
  logs::Debugf("[oteltracing] AgentSpan.Finish: traceID=%s, spanID=%s, hasCompletion=%t, err=%v",
               sc.traceID.String(), sc.spanID.String(), !completion.empty(), err);
  std::vector<sdktracer::EndOption> opts;
  if (err) opts.push_back(sdktracer::WithError(err));
  span_->Complete(std::move(opts));
}

std::pair<base::Context, std::shared_ptr<AgentSpan>> StartAgentSpan(
    const base::Context& ctx, const std::string& conversationID, const std::string& userID,
    const std::string& agentName, const std::string& clientType, const std::string& input,
    const KeyValues& extra) {
  std::vector<sdktracer::Attribute> attrs{
      sdktracer::StringAttribute("gen_ai.conversation.id", conversationID),
      sdktracer::StringAttribute("quillo.client_type", clientType)};
  for (const auto& [k, v] : extra) attrs.push_back(sdktracer::StringAttribute(k, v));
  auto [spanCtx, span] = sdktracer::Tracer().StartCreateAgent(ctx, {.Name = agentName, .UserID = userID},
                                                              {sdktracer::WithAttributes(std::move(attrs))});
  if (span->IsRecording())
    internal::setGenAIContent(*span, "gen_ai.input.messages", input, userID, base::RealClock().Now());
  logs::WithContext(spanCtx)->Debugf(
      "[oteltracing] StartAgentSpan: span=%s, traceID=%s, sessionID=%s, agent=%s, recording=%t",
      agentSpanName("create_agent", agentName), span->SpanContext().traceID.String(), conversationID, agentName,
      span->IsRecording());
  return {spanCtx, std::make_shared<AgentSpan>(span, userID)};
}

ChatModelMiddleware NewChatModelMiddleware(MiddlewareOptions opts) {
  const base::Clock* clock = opts.Clock ? opts.Clock : &base::RealClock();
  return [clock](llm::ChatModelPtr inner) -> llm::ChatModelPtr {
    if (!inner) return inner;
    return std::make_shared<tracingChatModel>(std::move(inner), *clock);
  };
}

ImageModelMiddleware NewImageModelMiddleware(MiddlewareOptions opts) {
  const base::Clock* clock = opts.Clock ? opts.Clock : &base::RealClock();
  return [clock](std::shared_ptr<llm::ImageModel> inner) -> std::shared_ptr<llm::ImageModel> {
    if (!inner) return inner;
    return std::make_shared<tracingImageModel>(std::move(inner), *clock);
  };
}

}  // namespace rer_over::ollmagent::oteltracing
