// The stream callbacks of the function-calling agent, their optional extensions, and ToolResult.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/llm/message.h"

namespace rer_over::ollmagent::agents {

// ToolStatus is the outcome of one tool call.
using ToolStatus = std::string;
inline constexpr std::string_view ToolStatusSucceeded = "succeeded";
inline constexpr std::string_view ToolStatusFailed = "failed";
inline constexpr std::string_view ToolStatusAborted = "aborted";
// ToolStatusSkipped: a call of a batch that was never started.
inline constexpr std::string_view ToolStatusSkipped = "skipped";

// ToolResult is what OnToolCallEnd receives.
struct ToolResult {
  llm::ToolCall Call;
  ToolStatus Status;
  llm::ContentPtr Content;
  base::Error Err;
  base::Time StartedAt;
  base::Time EndedAt;
};

class FinishReasonCallback;
class ResponseIDCallback;
class RetryCallback;
class ToolCallBatchCallback;

// Callback follows a model turn as the answer unfolds; ch is the span-aware channel of the run.
// Calls may come from several tasks at once (tool calls run in parallel).
class Callback {
 public:
  virtual ~Callback() = default;
  virtual void OnContentComplete(Channel& ch, const std::string& content) = 0;
  virtual void OnContentProgress(Channel& ch, const std::string& delta) = 0;
  virtual void OnContentStart(Channel& ch) = 0;
  virtual void OnFinish(Channel& ch) = 0;
  // OnReasoningComplete gets the accumulated reasoning and the last non-empty encrypted content.
  virtual void OnReasoningComplete(Channel& ch, const std::string& reasoning, const std::string& encryptedContent) = 0;
  virtual void OnReasoningProgress(Channel& ch, const std::string& delta) = 0;
  virtual void OnReasoningStart(Channel& ch) = 0;
  virtual void OnToolCallDelta(Channel& ch, const llm::ToolCall& fragment) = 0;
  virtual void OnToolCallEnd(Channel& ch, const ToolResult& result) = 0;
  virtual void OnToolCallStart(Channel& ch, const llm::ToolCall& call) = 0;
  // The optional extensions below: each is null when the callback does not take it.
  virtual FinishReasonCallback* FinishReasons() { return nullptr; }
  virtual ResponseIDCallback* ResponseIDs() { return nullptr; }
  virtual RetryCallback* Retries() { return nullptr; }
  virtual ToolCallBatchCallback* ToolCallBatches() { return nullptr; }
};

// NopCallback does nothing; it is the agent's default.
struct NopCallback : Callback {
  void OnContentComplete(Channel&, const std::string&) override {}
  void OnContentProgress(Channel&, const std::string&) override {}
  void OnContentStart(Channel&) override {}
  void OnFinish(Channel&) override {}
  void OnReasoningComplete(Channel&, const std::string&, const std::string&) override {}
  void OnReasoningProgress(Channel&, const std::string&) override {}
  void OnReasoningStart(Channel&) override {}
  void OnToolCallDelta(Channel&, const llm::ToolCall&) override {}
  void OnToolCallEnd(Channel&, const ToolResult&) override {}
  void OnToolCallStart(Channel&, const llm::ToolCall&) override {}
};

// ForwardingCallback wraps another callback: every event, and each optional extension the inner
// callback takes, is the inner callback's. A wrapper derives from it and overrides what it
// changes; one that changes an extension's event answers that accessor with itself.
class ForwardingCallback : public Callback {
 public:
  explicit ForwardingCallback(std::shared_ptr<Callback> inner) : inner_(std::move(inner)) {}
  void OnContentComplete(Channel& ch, const std::string& content) override {
    inner_->OnContentComplete(ch, content);
  }
  void OnContentProgress(Channel& ch, const std::string& delta) override {
    inner_->OnContentProgress(ch, delta);
  }
  void OnContentStart(Channel& ch) override { inner_->OnContentStart(ch); }
  void OnFinish(Channel& ch) override { inner_->OnFinish(ch); }
  void OnReasoningComplete(Channel& ch, const std::string& reasoning,
                           const std::string& encryptedContent) override {
    inner_->OnReasoningComplete(ch, reasoning, encryptedContent);
  }
  void OnReasoningProgress(Channel& ch, const std::string& delta) override {
    inner_->OnReasoningProgress(ch, delta);
  }
  void OnReasoningStart(Channel& ch) override { inner_->OnReasoningStart(ch); }
  void OnToolCallDelta(Channel& ch, const llm::ToolCall& fragment) override {
    inner_->OnToolCallDelta(ch, fragment);
  }
  void OnToolCallEnd(Channel& ch, const ToolResult& result) override { inner_->OnToolCallEnd(ch, result); }
  void OnToolCallStart(Channel& ch, const llm::ToolCall& call) override { inner_->OnToolCallStart(ch, call); }
  FinishReasonCallback* FinishReasons() override { return inner_->FinishReasons(); }
  ResponseIDCallback* ResponseIDs() override { return inner_->ResponseIDs(); }
  RetryCallback* Retries() override { return inner_->Retries(); }
  ToolCallBatchCallback* ToolCallBatches() override { return inner_->ToolCallBatches(); }

 protected:
  std::shared_ptr<Callback> inner_;
};

// Optional extensions a callback may also implement; a callback that does answers the accessor
// of each (FinishReasons(), ResponseIDs(), Retries(), ToolCallBatches()) with itself.
class FinishReasonCallback {
 public:
  virtual ~FinishReasonCallback() = default;
  // OnFinishReason tells why the model ended a turn's answer, once the stream has ended and before
  // the answer's text completes. A turn whose answer was cut (llm::IsCutFinishReason) completes a
  // text even when the model said nothing, so that there is a text to mark.
  virtual void OnFinishReason(Channel& ch, llm::FinishReason reason) = 0;
};

class ResponseIDCallback {
 public:
  virtual ~ResponseIDCallback() = default;
  virtual void OnResponseID(Channel& ch, const std::string& responseID) = 0;
};

class RetryCallback {
 public:
  virtual ~RetryCallback() = default;
  // OnRetry is called before a failed model call is retried.
  virtual void OnRetry(Channel& ch, const base::Error& err) = 0;
};

class ToolCallBatchCallback {
 public:
  virtual ~ToolCallBatchCallback() = default;
  // OnToolCallsGenerated is called once a turn's tool calls are known.
  virtual void OnToolCallsGenerated(Channel& ch, const std::vector<llm::ToolCall>& calls) = 0;
};

// notifyResponseID tells cb the model's response id, when there is one and cb takes it.
void notifyResponseID(Callback& cb, Channel& ch, const std::string& responseID);
// notifyFinishReason tells cb why the answer ended, when a reason was given and cb takes it.
void notifyFinishReason(Callback& cb, Channel& ch, llm::FinishReason reason);

}  // namespace rer_over::ollmagent::agents
