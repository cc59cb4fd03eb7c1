// Test helpers of the agent runtime: a chat model that plays one script per call, tools made of
// functions, a callback and an interceptor that write down what they are told, and channels with
// and without steering input. Test code only.
#pragma once

#include <algorithm>
#include <any>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/llm/llm_testing.h"

namespace rer_over::ollmagent::agents::testing {

using llm::testing::ErrPiece;
using llm::testing::Finish;
using llm::testing::Fragment;
using llm::testing::TextPiece;

inline llm::Piece ReasoningPiece(std::string text, std::string encrypted = {}) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.ReasoningContent = std::move(text);
  m.EncryptedContent = std::move(encrypted);
  return {std::move(m), {}};
}

inline llm::Piece ToolPiece(std::vector<llm::ToolCall> fragments) {
  llm::Message m;
  m.Role = llm::Role::Assistant;
  m.ToolCalls = std::move(fragments);
  return {std::move(m), {}};
}

// Answer is a script that says text and stops.
inline std::vector<llm::Piece> Answer(std::string text) {
  return {TextPiece(std::move(text)), ErrPiece(Finish("stop"))};
}

// Calls is a script that asks for the calls (id, name, arguments), in one delta.
struct CallSpec {
  std::string ID, Name, Args;
};
inline std::vector<llm::Piece> Calls(const std::vector<CallSpec>& calls) {
  std::vector<llm::ToolCall> fragments;
  for (size_t i = 0; i < calls.size(); ++i) {
    fragments.push_back(Fragment(static_cast<int>(i), calls[i].ID, calls[i].Name, calls[i].Args));
  }
  return {ToolPiece(std::move(fragments)), ErrPiece(Finish("tool_calls"))};
}

inline base::Error ModelError(std::string code, std::string message = "failed") {
  llm::Error e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  return llm::NewError(std::move(e));
}

// ScriptedModel plays one script per Generate, in order, and notes what each call was sent. With
// no script left a call fails with "no script left".
class ScriptedModel : public llm::ChatModel {
 public:
  explicit ScriptedModel(std::vector<std::vector<llm::Piece>> scripts = {}, std::string name = "fake-model")
      : scripts_(scripts.begin(), scripts.end()), name_(std::move(name)) {}

  void Push(std::vector<llm::Piece> script) {
    std::lock_guard l(mu_);
    scripts_.push_back(std::move(script));
  }
  llm::ChatStreamPtr Generate(const base::Context&, const std::vector<llm::Message>& messages,
                              const llm::Parameters& params) override {
    std::lock_guard l(mu_);
    sent_.push_back(messages);
    params_.push_back(params);
    if (scripts_.empty()) return llm::NewErrorMessageStream(base::New("no script left"));
    auto s = std::make_unique<llm::testing::ScriptedStream>(std::move(scripts_.front()), &closes_);
    scripts_.pop_front();
    return s;
  }
  llm::ToolCallsProcessorPtr GetToolCallsProcessor() const override { return nullptr; }
  int64_t MaxContextTokens() const override { return 1000; }
  int64_t MaxNewTokens() const override { return 100; }
  std::string Name() const override { return name_; }
  llm::ReasoningContentMode ReasoningContentMode() const override { return mode; }
  bool SupportMultimodal() const override { return false; }
  bool SupportReasoningInHistory() const override { return false; }
  std::string Vender() const override { return "fake"; }

  size_t Calls() const {
    std::lock_guard l(mu_);
    return sent_.size();
  }
  std::vector<llm::Message> Sent(size_t i) const {
    std::lock_guard l(mu_);
    return sent_.at(i);
  }
  llm::Parameters SentParams(size_t i) const {
    std::lock_guard l(mu_);
    return params_.at(i);
  }
  int Closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }

  llm::ReasoningContentMode mode;

 private:
  mutable std::mutex mu_;
  std::deque<std::vector<llm::Piece>> scripts_;
  std::vector<std::vector<llm::Message>> sent_;
  std::vector<llm::Parameters> params_;
  int closes_ = 0;
  std::string name_;
};

// FuncTool runs fn; a parallel-safe one says so for every argument set.
class FuncTool : public Tool, public ParallelSafeTool {
 public:
  using Fn = std::function<ToolOutput(Channel&, const ToolArguments&)>;
  FuncTool(std::string name, Fn fn, bool safe = false)
      : name_(std::move(name)), fn_(std::move(fn)), safe_(safe) {}
  ToolOutput Call(Channel& ch, const ToolArguments& args) override { return fn_(ch, args); }
  llm::Function Signature() const override {
    llm::Function f;
    f.Name = name_;
    f.Description = "test tool " + name_;
    return f;
  }
  ParallelSafeTool* ParallelSafety() override { return this; }
  std::pair<bool, std::string> ParallelSafe(const base::Context&, const ToolArguments&) override {
    return {safe_, "test"};
  }

 private:
  std::string name_;
  Fn fn_;
  bool safe_;
};

inline std::shared_ptr<FuncTool> TextTool(std::string name, std::string text, bool safe = false) {
  return std::make_shared<FuncTool>(
      std::move(name),
      [text](Channel&, const ToolArguments&) {
        return ToolOutput{llm::MakeContent<llm::TextContent>(text), {}};
      },
      safe);
}

// Log is a list of notes that several tasks may add to.
class Log {
 public:
  void Add(std::string s) {
    std::lock_guard l(mu_);
    notes_.push_back(std::move(s));
  }
  std::vector<std::string> Notes() const {
    std::lock_guard l(mu_);
    return notes_;
  }
  size_t Count(const std::string& s) const {
    std::lock_guard l(mu_);
    return static_cast<size_t>(std::count(notes_.begin(), notes_.end(), s));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> notes_;
};

// RecordingCallback notes each callback as "Name(args)"; it also takes retries, batches and
// response ids. Tool results are kept whole.
class RecordingCallback : public Callback,
                          public RetryCallback,
                          public ToolCallBatchCallback,
                          public ResponseIDCallback {
 public:
  void OnContentComplete(Channel&, const std::string& c) override { log.Add("ContentComplete(" + c + ")"); }
  void OnContentProgress(Channel&, const std::string& d) override { log.Add("ContentProgress(" + d + ")"); }
  void OnContentStart(Channel&) override { log.Add("ContentStart"); }
  void OnFinish(Channel&) override { log.Add("Finish"); }
  void OnReasoningComplete(Channel&, const std::string& r, const std::string& enc) override {
    log.Add("ReasoningComplete(" + r + "," + enc + ")");
  }
  void OnReasoningProgress(Channel&, const std::string& d) override {
    log.Add("ReasoningProgress(" + d + ")");
  }
  void OnReasoningStart(Channel&) override { log.Add("ReasoningStart"); }
  void OnToolCallDelta(Channel&, const llm::ToolCall& f) override {
    log.Add("ToolCallDelta(" + f.Function.Name + ")");
  }
  void OnToolCallEnd(Channel&, const ToolResult& r) override {
    log.Add("ToolCallEnd(" + r.Call.Function.Name + "," + r.Status + ")");
    std::lock_guard l(mu_);
    results.push_back(r);
  }
  void OnToolCallStart(Channel&, const llm::ToolCall& c) override {
    log.Add("ToolCallStart(" + c.Function.Name + ")");
  }
  void OnRetry(Channel&, const base::Error& err) override { log.Add("Retry(" + err.Text() + ")"); }
  void OnToolCallsGenerated(Channel&, const std::vector<llm::ToolCall>& calls) override {
    log.Add("ToolCallsGenerated(" + std::to_string(calls.size()) + ")");
  }
  void OnResponseID(Channel&, const std::string& id) override { log.Add("ResponseID(" + id + ")"); }
  RetryCallback* Retries() override { return this; }
  ToolCallBatchCallback* ToolCallBatches() override { return this; }
  ResponseIDCallback* ResponseIDs() override { return this; }

  std::vector<ToolResult> Results() const {
    std::lock_guard l(mu_);
    return results;
  }

  Log log;

 private:
  mutable std::mutex mu_;
  std::vector<ToolResult> results;
};

// TestChannel hands out ctx and keeps what is sent.
class TestChannel : public Channel {
 public:
  explicit TestChannel(base::Context ctx = base::Context::Background()) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(Message msg) override {
    std::lock_guard l(mu_);
    sent_.push_back(std::move(msg));
  }
  size_t SentCount() const {
    std::lock_guard l(mu_);
    return sent_.size();
  }

 private:
  base::Context ctx_;
  mutable std::mutex mu_;
  std::vector<Message> sent_;
};

// SteeringChannel holds pending steering inputs; DrainPendingInputsOrSeal seals it when none are
// pending.
class SteeringChannel : public DynamicInputChannel, public DynamicInputChannelSealer {
 public:
  explicit SteeringChannel(base::Context ctx = base::Context::Background()) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(Message) override {}
  void Push(std::string input) {
    std::lock_guard l(mu_);
    pending_.push_back(std::move(input));
  }
  std::vector<std::string> DrainPendingInputs() override {
    std::lock_guard l(mu_);
    return std::exchange(pending_, {});
  }
  std::vector<std::string> DrainPendingInputsOrSeal() override {
    std::lock_guard l(mu_);
    if (pending_.empty()) sealed_ = true;
    return std::exchange(pending_, {});
  }
  void SealDynamicInputs() override {
    std::lock_guard l(mu_);
    sealed_ = true;
  }
  DynamicInputChannelSealer* Sealer() override { return this; }
  bool Sealed() const {
    std::lock_guard l(mu_);
    return sealed_;
  }

 private:
  base::Context ctx_;
  mutable std::mutex mu_;
  std::vector<std::string> pending_;
  bool sealed_ = false;
};

// UserTextAppender appends each input's raw text as a user message.
struct UserTextAppender : DynamicInputAppender {
  base::Result<std::vector<llm::Message>> AppendDynamicInputs(
      const base::Context&, std::vector<llm::Message> messages,
      const std::vector<std::string>& inputs) override {
    for (const auto& in : inputs) messages.push_back(llm::UserMessage(in));
    return messages;
  }
};

// Roles writes a list as "user:text assistant:text tool(id):text", for compact comparisons.
inline std::string Roles(const std::vector<llm::Message>& list) {
  std::string out;
  for (const auto& m : list) {
    if (!out.empty()) out += ' ';
    out += std::string(llm::String(m.Role));
    if (m.Role == llm::Role::Tool) out += "(" + m.ToolCallID + ")";
    out += ":" + m.Text();
  }
  return out;
}

}  // namespace rer_over::ollmagent::agents::testing
