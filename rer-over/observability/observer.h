// The agent runtime's observer: told when a run, a turn, a tool call and a model call start and
// end, when a turn is retried, when the model changes between turns and when the history is
// shortened. ObservingChatModel reports the model calls of any chat model to an observer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "rer-over/ollmagent/llm/chat.h"

namespace rer_over::observability {

struct SessionInfo {
  std::string ConversationID;
};

struct AgentRunInfo {
  std::string AgentName;
  std::string ModelName;
  std::vector<std::string> Tools;
  bool SubAgent = false;
};

struct ToolCallInfo {
  std::string Name;
  std::string CallID;
  std::string Args;
  bool SkipSanitizeInput = false;
};

struct ToolCallResult {
  std::string Name;
  std::string Output;
  base::Duration Duration{};
  bool SkipSanitizeOutput = false;
};

struct RetryInfo {
  base::Error Err;
};

struct ModelFallbackInfo {
  std::string ToModel;
  std::string Reason;  // the model error's Code, else empty
};

struct ContextCompactInfo {
  int64_t TokensBefore = 0;
  int64_t TokensAfter = 0;
  int64_t RoundsBefore = 0;
  int64_t RoundsAfter = 0;
  bool TokenBudgetExceeded = false;
};

struct LLMCallInfo {
  std::string Model;
  std::string Provider;
  ollmagent::llm::Parameters Params;
};

struct LLMCallResult {
  base::Duration Duration{};  // from the call of the inner model to the result
  base::Duration TTFB{};      // from the same start to the first output; 0 without output
  std::string Completion;
  std::vector<std::string> ReasoningContent;  // one entry per delta that carried reasoning
  std::string Model;
  std::string Provider;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t TotalTokens = 0;
  int64_t CacheReadInputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  std::string FinishReason;
  std::string ResponseID;
  std::string OutputType;  // "tool_calls" or "text"
  std::vector<std::string> ToolNames;
  std::vector<std::string> ToolArgs;  // index-aligned with ToolNames
  double Cost = 0;
  std::string CostCurrency;
  std::string ProductName;
  std::string IntentionCode;
  ollmagent::llm::Usage RawUsage;
  int64_t OutputImages = 0;
};

// Observer: the operations that return a context return the one the caller goes on with (an
// observer may attach its own values). Calls come from several tasks at once.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual base::Context OnSessionStart(const base::Context& ctx, const SessionInfo& info) = 0;
  virtual void OnSessionEnd(const base::Context& ctx, const base::Error& err) = 0;
  virtual base::Context OnAgentRunStart(const base::Context& ctx, const AgentRunInfo& info) = 0;
  virtual void OnAgentRunEnd(const base::Context& ctx, const base::Error& err) = 0;
  virtual base::Context OnTurnStart(const base::Context& ctx, int turn) = 0;
  virtual void OnTurnEnd(const base::Context& ctx, const base::Error& err) = 0;
  virtual base::Context OnToolStart(const base::Context& ctx, const ToolCallInfo& info) = 0;
  virtual void OnToolEnd(const base::Context& ctx, const ToolCallResult& result, const base::Error& err) = 0;
  virtual base::Context OnLLMStart(const base::Context& ctx, const LLMCallInfo& info,
                                   const std::vector<ollmagent::llm::Message>& messages) = 0;
  virtual void OnLLMEnd(const base::Context& ctx, const LLMCallResult& result, const base::Error& err) = 0;
  virtual void OnRetry(const base::Context& ctx, const RetryInfo& info) = 0;
  virtual void OnModelFallback(const base::Context& ctx, const ModelFallbackInfo& info) = 0;
  virtual void OnContextCompact(const base::Context& ctx, const ContextCompactInfo& info) = 0;
};
using ObserverPtr = std::shared_ptr<Observer>;

struct NoopObserver : Observer {
  base::Context OnSessionStart(const base::Context& ctx, const SessionInfo&) override { return ctx; }
  void OnSessionEnd(const base::Context&, const base::Error&) override {}
  base::Context OnAgentRunStart(const base::Context& ctx, const AgentRunInfo&) override { return ctx; }
  void OnAgentRunEnd(const base::Context&, const base::Error&) override {}
  base::Context OnTurnStart(const base::Context& ctx, int) override { return ctx; }
  void OnTurnEnd(const base::Context&, const base::Error&) override {}
  base::Context OnToolStart(const base::Context& ctx, const ToolCallInfo&) override { return ctx; }
  void OnToolEnd(const base::Context&, const ToolCallResult&, const base::Error&) override {}
  base::Context OnLLMStart(const base::Context& ctx, const LLMCallInfo&, const std::vector<ollmagent::llm::Message>&) override {
    return ctx;
  }
  void OnLLMEnd(const base::Context&, const LLMCallResult&, const base::Error&) override {}
  void OnRetry(const base::Context&, const RetryInfo&) override {}
  void OnModelFallback(const base::Context&, const ModelFallbackInfo&) override {}
  void OnContextCompact(const base::Context&, const ContextCompactInfo&) override {}
};

// The run keeps its observer in its context.
base::Context WithObserver(const base::Context& ctx, ObserverPtr observer);
// ObserverFromContext is the context's observer, or null.
ObserverPtr ObserverFromContext(const base::Context& ctx);

// ObservingChatModel forwards to the inner model and reports each Generate to Observer: OnLLMStart
// before the call, and exactly one OnLLMEnd when its stream ends, fails, is closed (or dropped) or
// its context is cancelled. A cancellation is reported on the cancelling task, while the consumer
// may still be waiting on the stream.
class ObservingChatModel final : public ollmagent::llm::ForwardingChatModel, public ollmagent::llm::MessageProcessorSource {
 public:
  ObservingChatModel(ollmagent::llm::ChatModelPtr inner, ObserverPtr observer, ollmagent::llm::ToolCallsProcessorPtr processor = nullptr,
                     const base::Clock* clock = nullptr)
      : ForwardingChatModel(std::move(inner)),
        Observer(std::move(observer)),
        ToolCallsProcessor(std::move(processor)),
        clock_(clock ? *clock : base::RealClock()) {}

  ollmagent::llm::ChatStreamPtr Generate(const base::Context& ctx, const std::vector<ollmagent::llm::Message>& messages,
                              const ollmagent::llm::Parameters& params) override;
  // GetToolCallsProcessor: the model's own processor when set, else the inner model's.
  ollmagent::llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override {
    return ToolCallsProcessor ? ToolCallsProcessor : inner_->GetToolCallsProcessor();
  }
  // GetMessageProcessor: the inner model's when it offers one, else null.
  ollmagent::llm::MessageProcessorPtr GetMessageProcessor() const override;
  const ollmagent::llm::MessageProcessorSource* MessageProcessors() const override { return this; }
  bool ReportsToObserver() const override { return true; }

  ObserverPtr Observer;
  ollmagent::llm::ToolCallsProcessorPtr ToolCallsProcessor;

 private:
  const base::Clock& clock_;
};

}  // namespace rer_over::observability
