#include "rer-over/observability/observer.h"

#include <mutex>
#include <optional>

namespace rer_over::observability {

namespace {

const base::ContextKey<ObserverPtr> observerKey("observability.observer");

// observedCall is the state of one observed Generate, shared by its stream and the watcher.
struct observedCall {
  ObserverPtr observer;
  base::Context ctx;  // from OnLLMStart
  base::Time start;
  LLMCallInfo info;
  ollmagent::llm::ToolCallsProcessorPtr processor;
  const base::Clock* clock = nullptr;

  std::mutex mu;
  std::string completion;
  std::vector<std::string> reasoningParts;
  std::vector<ollmagent::llm::ToolCall> toolCalls;
  std::string responseID;
  std::optional<base::Time> firstToken;
  bool ended = false;

  void takeIn(const ollmagent::llm::Message& m) {
    std::lock_guard l(mu);
    if ((m.Content || !m.ReasoningContent.empty() || !m.ToolCalls.empty()) && !firstToken) firstToken = clock->Now();
    completion += m.Text();
    if (!m.ReasoningContent.empty()) reasoningParts.push_back(m.ReasoningContent);
    toolCalls.insert(toolCalls.end(), m.ToolCalls.begin(), m.ToolCalls.end());
  }

  // buildResult ends the call once; nullopt when it had already ended.
  std::optional<LLMCallResult> buildResult(const ollmagent::llm::Usage& usage, const std::string& reason) {
    std::lock_guard l(mu);
    if (ended) return std::nullopt;
    ended = true;
    LLMCallResult r;
    if (firstToken) r.TTFB = *firstToken - start;
    if (!toolCalls.empty()) {
      for (const auto& call : processor->Process(ctx, toolCalls)) {
        if (call.Function.Name.empty()) continue;
        r.ToolNames.push_back(call.Function.Name);
        r.ToolArgs.push_back(call.Function.Arguments);
      }
    }
    if (usage.CacheTokens) {
      r.CacheReadInputTokens = usage.CacheTokens->CachedTokens;
      r.CacheCreationInputTokens = usage.CacheTokens->CreateCacheTokens;
    }
    r.Duration = clock->Now() - start;
    r.Completion = completion;
    r.ReasoningContent = reasoningParts;
    r.Model = info.Model;
    r.Provider = info.Provider;
    r.InputTokens = usage.PromptTokens;
    r.OutputTokens = usage.CompletionTokens;
    r.TotalTokens = usage.TotalTokens;
    r.FinishReason = reason;
    r.ResponseID = responseID;
    r.OutputType = r.ToolNames.empty() ? "text" : "tool_calls";
    r.ProductName = info.Params.ProductName;
    r.IntentionCode = info.Params.IntentionCode;
    r.RawUsage = usage;
    return r;
  }

  // finish reports the end, outside the lock, on the task that ended the call.
  void finish(const ollmagent::llm::Usage& usage, const std::string& reason, const base::Error& err) {
    auto result = buildResult(usage, reason);
    if (result) observer->OnLLMEnd(ctx, *result, err);
  }
};

class observingStream final : public ollmagent::llm::ChatStream {
 public:
  observingStream(ollmagent::llm::ChatStreamPtr inner, std::shared_ptr<observedCall> call)
      : inner_(std::move(inner)), call_(std::move(call)) {
    // The watcher: a cancellation before the end is reported by the cancelling task.
    watcher_ = base::AfterFunc(call_->ctx, [c = call_] { c->finish({}, "", c->ctx.Err()); });
  }
  // A stream dropped without Close ends as a Close would, so the call is still reported once.
  ~observingStream() override {
    watcher_.Cancel();
    call_->finish({}, "", {});
  }

  ollmagent::llm::Piece Delta() override {
    ollmagent::llm::Piece p = inner_->Delta();
    call_->takeIn(p.Message);
    if (!p.Err) return p;
    if (const auto* marker = base::As<ollmagent::llm::FinishError>(p.Err)) {
      {
        std::lock_guard l(call_->mu);
        call_->responseID = marker->ExternalID;
      }
      call_->finish(marker->Usage, marker->ReasonText(), {});
    } else if (base::Is(p.Err, base::ErrEOF)) {
      call_->finish({}, "", {});
    } else {
      call_->finish({}, "", p.Err);
    }
    return p;
  }

  base::Error Close() override {
    base::Error err = inner_->Close();
    call_->finish({}, "", {});
    return err;
  }

 private:
  ollmagent::llm::ChatStreamPtr inner_;
  std::shared_ptr<observedCall> call_;
  base::Subscription watcher_;
};

}  // namespace

base::Context WithObserver(const base::Context& ctx, ObserverPtr observer) {
  return base::WithValue(ctx, observerKey, std::move(observer));
}

ObserverPtr ObserverFromContext(const base::Context& ctx) {
  const ObserverPtr* o = ctx.Value(observerKey);
  return o ? *o : nullptr;
}

ollmagent::llm::MessageProcessorPtr ObservingChatModel::GetMessageProcessor() const {
  if (const auto* source = inner_->MessageProcessors())
    return source->GetMessageProcessor();
  return nullptr;
}

ollmagent::llm::ChatStreamPtr ObservingChatModel::Generate(const base::Context& ctx, const std::vector<ollmagent::llm::Message>& messages,
                                                const ollmagent::llm::Parameters& params) {
  auto call = std::make_shared<observedCall>();
  call->observer = Observer;
  call->info = LLMCallInfo{.Model = inner_->Name(), .Provider = inner_->Vender(), .Params = params};
  call->clock = &clock_;
  call->processor = GetToolCallsProcessor();
  if (!call->processor) call->processor = ollmagent::llm::IndexBasedToolCallsProcessor();
  // An empty ObserveMessages list is taken as absent.
  const auto& observed = params.ObserveMessages.empty() ? messages : params.ObserveMessages;
  call->ctx = Observer->OnLLMStart(ctx, call->info, observed);
  call->start = clock_.Now();
  ollmagent::llm::ChatStreamPtr inner = inner_->Generate(call->ctx, messages, params);
  return std::make_unique<observingStream>(std::move(inner), std::move(call));
}

}  // namespace rer_over::observability
