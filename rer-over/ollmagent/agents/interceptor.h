// Interceptors: objects the function-calling agent consults at fixed points of a run (agent start
// and end, each turn, each model call and its HTTP exchange, each streamed delta, each retry
// decision, each tool call), and RunningAgent, the view through which they read and change the
// agent's state for the run.
//
// Override only the hooks you need; every default leaves the step as it is:
//
//   struct redactTools : agents::Interceptor {
//     agents::ToolCallRewrite BeforeToolCall(const base::Context&, agents::RunningAgent&, llm::ToolCall call)
//     override {
//       if (call.Function.Name == "shell") return {call, agents::NewToolBlockedError("shell is off")};
//       return {std::move(call), {}};
//     }
//   };
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/gateway.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/parameters.h"

namespace rer_over::ollmagent::agents {

class FunctionCallAgent;
class RunningAgent;
class Tool;
using ToolPtr = std::shared_ptr<Tool>;

using MessageUpdateKind = std::string;
inline constexpr std::string_view MessageUpdateReasoning = "reasoning";
inline constexpr std::string_view MessageUpdateContent = "content";
inline constexpr std::string_view MessageUpdateToolCall = "tool_call";
inline constexpr std::string_view MessageUpdateFirstToken = "first_token";

// MessageUpdateEvent is one streamed change of the model's answer.
struct MessageUpdateEvent {
  MessageUpdateKind Kind;
  std::string Delta;       // "reasoning", "content"
  llm::ToolCall ToolCall;  // "tool_call"
  double TTFTSeconds = 0;  // "first_token"
};

struct ChatStreamEvent {
  double TTFTSeconds = 0;
};

// CurrentTurnInfo is what the current generation's stream reported.
struct CurrentTurnInfo {
  std::string ResponseModel;
  llm::FinishReason FinishReason = llm::FinishReason::None;
  std::string OtherFinishReason;  // a provider's own words when FinishReason is Other
  llm::Usage Usage;
  std::string ResponseID;
  double TTFTSeconds = 0;
};

// The results of the transforming and gating hooks.
struct MessagesResult {
  std::vector<llm::Message> Messages;
  base::Error Err;
};
struct BodyResult {
  std::string Body;
  base::Error Err;
};
struct ToolCallRewrite {
  llm::ToolCall Call;
  base::Error Err;
};
struct ToolOutput {
  llm::ContentPtr Content;
  base::Error Err;
};
struct RetryGate {
  bool Allowed = true;
  base::Error Err;
};

// Interceptor: every hook gets the call's context and the run's view. Tool hooks (OnToolExecution*,
// BeforeToolCall, AfterToolCall) run on the tool calls' tasks, several at once; an interceptor with
// state of its own guards it. The provider hooks run on the task of the model's HTTP request.
class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // BeforeAgentStart: once per run, before the working list is built; an error ends the run.
  virtual base::Error BeforeAgentStart(const base::Context&, RunningAgent&) { return {}; }
  virtual void OnAgentEnd(const base::Context&, RunningAgent&, const base::Error&) {}
  // OnAgentSettled: the run came to rest without error.
  virtual void OnAgentSettled(const base::Context&, RunningAgent&) {}
  virtual void OnTurnStart(const base::Context&, RunningAgent&, int) {}
  // OnTurnEnd is not called for a turn a tool interrupted.
  virtual void OnTurnEnd(const base::Context&, RunningAgent&, int, const base::Error&) {}
  virtual MessagesResult BeforeProviderRequest(const base::Context&, RunningAgent&,
                                               std::vector<llm::Message> messages) {
    return {std::move(messages), {}};
  }
  virtual BodyResult BeforeProviderRequestHTTP(const base::Context&, RunningAgent&, std::string body) {
    return {std::move(body), {}};
  }
  virtual base::Error BeforeProviderHeaders(const base::Context&, RunningAgent&, llm::Header&) { return {}; }
  virtual void AfterProviderResponseHTTP(const base::Context&, RunningAgent&, int, const llm::Header&,
                                         const std::string&) {}
  // The default drops the incoming error.
  virtual MessagesResult AfterProviderResponse(const base::Context&, RunningAgent&,
                                               std::vector<llm::Message> messages, const base::Error&) {
    return {std::move(messages), {}};
  }
  virtual void OnMessageStart(const base::Context&, RunningAgent&) {}
  virtual void OnMessageEnd(const base::Context&, RunningAgent&, const llm::Message&) {}
  virtual MessagesResult BeforeChatModel(const base::Context&, RunningAgent&,
                                         std::vector<llm::Message> messages) {
    return {std::move(messages), {}};
  }
  // The default passes the incoming error on.
  virtual MessagesResult AfterChatModel(const base::Context&, RunningAgent&,
                                        std::vector<llm::Message> messages, const base::Error& err) {
    return {std::move(messages), err};
  }
  virtual void OnToolExecutionStart(const base::Context&, RunningAgent&, const llm::ToolCall&) {}
  // BeforeToolCall may rewrite the call (not its id or name) or block it with a ToolBlockedError.
  virtual ToolCallRewrite BeforeToolCall(const base::Context&, RunningAgent&, llm::ToolCall call) {
    return {std::move(call), {}};
  }
  virtual ToolOutput AfterToolCall(const base::Context&, RunningAgent&, const llm::ToolCall&,
                                   llm::ContentPtr result, const base::Error& err) {
    return {std::move(result), err};
  }
  virtual void OnToolExecutionEnd(const base::Context&, RunningAgent&, const llm::ToolCall&,
                                  const llm::ContentPtr&, const base::Error&) {}
  virtual RetryGate BeforeRetry(const base::Context&, RunningAgent&, const base::Error&) {
    return {true, {}};
  }
  virtual void AfterRetry(const base::Context&, RunningAgent&, int, const base::Error&) {}
  // OnFirstToken and OnMessageUpdate are shielded: a throw is logged and the next interceptor runs.
  virtual void OnFirstToken(const base::Context&, RunningAgent&, const ChatStreamEvent&) {}
  virtual void OnMessageUpdate(const base::Context&, RunningAgent&, const MessageUpdateEvent&) {}
};
using InterceptorPtr = std::shared_ptr<Interceptor>;

// BaseInterceptor is the neutral interceptor: all defaults.
struct BaseInterceptor : Interceptor {};

// ParameterPatch: absent (or empty text) fields stay as they are.
struct ParameterPatch {
  std::optional<int> MaxTokens;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int> TopK;
  llm::ThinkingType Thinking;
  llm::ReasoningEffortType ReasoningEffort;
  std::optional<bool> ParallelToolCalls;
  std::optional<bool> DoSample;
};

// ParameterSnapshot: the current values, each with whether it counts as set.
struct ParameterSnapshot {
  int MaxTokens = 0;
  bool MaxTokensSet = false;
  double Temperature = 0;
  bool TemperatureSet = false;
  double TopP = 0;
  bool TopPSet = false;
  int TopK = 0;
  bool TopKSet = false;
  llm::ThinkingType Thinking;
  llm::ReasoningEffortType ReasoningEffort;
  bool ParallelToolCalls = false;
  bool ParallelToolCallsSet = false;
  bool DoSample = false;
};

// RunningAgent is one run's view of the agent. Its setters may be called from any hook, the tool
// hooks of parallel calls included: the agent guards the state they touch.
class RunningAgent {
 public:
  // A view without agent answers the readers with empty values and ignores the setters.
  RunningAgent(FunctionCallAgent* agent, Channel* ch) : agent_(agent), ch_(ch) {}

  agents::CurrentTurnInfo CurrentTurnInfo() const;
  agents::Channel* Channel() const { return ch_; }
  FunctionCallAgent* Agent() const { return agent_; }

  std::vector<llm::Message> Messages() const;
  void SetMessages(std::vector<llm::Message> messages);
  void AppendMessages(const std::vector<llm::Message>& messages);
  std::string SystemPrompt() const;
  void SetSystemPrompt(std::string prompt);
  int GenerateTimes() const;
  void SetGenerateTimes(int n);
  std::vector<llm::FunctionTool> Tools() const;
  std::vector<ToolPtr> GetTools() const;
  void SetTools(const std::vector<ToolPtr>& tools);
  void AppendTools(const std::vector<ToolPtr>& tools);
  std::string ModelName() const;
  llm::ChatModelPtr Model() const;
  std::optional<llm::Parameters> ModelParameters() const;
  ParameterSnapshot Parameters() const;
  // SetParameters validates the whole patch first: one bad field applies nothing.
  base::Error SetParameters(const ParameterPatch& patch);

  // Turn records, written by the turn generation.
  void resetTurn();
  void updateTurn(const std::function<void(agents::CurrentTurnInfo&)>& fn);

 private:
  FunctionCallAgent* agent_;
  agents::Channel* ch_;
  mutable std::mutex turnMu_;
  agents::CurrentTurnInfo turn_;
};

// The chain runners, one per transforming or gating hook (the runtime calls them; tests and
// adapters of other hook systems may too).
namespace internal {
using Interceptors = std::vector<InterceptorPtr>;
MessagesResult applyBeforeChatModel(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                    std::vector<llm::Message> messages);
MessagesResult applyBeforeProviderRequest(const base::Context& ctx, const Interceptors& list,
                                          RunningAgent& view, std::vector<llm::Message> messages);
MessagesResult applyAfterProviderResponse(const base::Context& ctx, const Interceptors& list,
                                          RunningAgent& view, std::vector<llm::Message> messages,
                                          base::Error err);
MessagesResult applyAfterChatModel(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                   std::vector<llm::Message> messages, base::Error err);
RetryGate applyBeforeRetry(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                           const base::Error& err);
ToolCallRewrite applyBeforeToolCall(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                    llm::ToolCall call);
ToolOutput applyAfterToolCall(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                              llm::ContentPtr result, const llm::ToolCall& call, base::Error err);
void applyOnMessageUpdate(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                          const MessageUpdateEvent& ev);
void applyOnFirstToken(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                       double ttftSeconds);
BodyResult applyBeforeProviderRequestHTTP(const base::Context& ctx, const Interceptors& list,
                                          RunningAgent& view, std::string body);
base::Error applyBeforeProviderHeaders(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                       llm::Header* headers);
void applyAfterProviderResponseHTTP(const base::Context& ctx, const Interceptors& list, RunningAgent& view,
                                    int status, const llm::Header& headers, const std::string& requestID);
// newProviderHooks adapts the list to the model layer's provider hooks for one generation.
llm::ProviderHookPtr newProviderHooks(Interceptors list, RunningAgent& view);
// validateParameterPatch: the first bad field as an "AgentRunError" coded error.
base::Error validateParameterPatch(const ParameterPatch& patch);
}  // namespace internal

}  // namespace rer_over::ollmagent::agents
