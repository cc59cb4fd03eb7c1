// FunctionCallAgent alternates model turns and tool calls until the model stops calling tools, a
// tool ends or interrupts the run, the step limit is reached, an error is not retried or the run is
// cancelled. Options change the agent in place and return it, so they chain:
//
//   auto agent = agents::NewFunctionCallAgent();
//   agent->WithModel(model).WithTools({search, readFile}).WithSystemMessage("You help.")
//        .WithUserMessage("find the report").WithRetrier(agents::DefaultBackoffRetrier());
//   base::Error err = agent->Run(ch);              // or agents::Run(tasks, ctx, agent)
//   auto added = agent->AppendedMessages();
//
// A tool that stops the run half-way returns an InterruptError; the caller answers it later with
// ResumeTools and starts a new run with the list it returns.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/observability/observer.h"
#include "rer-over/ollmagent/agents/callback.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/ollmagent/agents/interceptor.h"
#include "rer-over/ollmagent/agents/retrier.h"
#include "rer-over/ollmagent/agents/tool_arguments.h"
#include "rer-over/ollmagent/llm/chat.h"
#include "rer-over/ollmagent/llm/estimate.h"
#include "rer-over/ollmagent/llm/message.h"
#include "rer-over/ollmagent/llm/parameters.h"
#include "rer-over/ollmagent/llm/tracer.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"

namespace rer_over::ollmagent::agents {

class ParallelSafeTool;

// Tool: Call gets the run's span-aware channel (its Context carries the call's id, see
// ToolCallIDFromContext) and the decoded arguments. Tools of one turn may run at once.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolOutput Call(Channel& ch, const ToolArguments& args) = 0;
  virtual llm::Function Signature() const = 0;
  // ParallelSafety is the side that says which calls may run beside others; null when no call of
  // the tool may.
  virtual ParallelSafeTool* ParallelSafety() { return nullptr; }
};

// ParallelSafeTool is offered by a tool that may run beside others for some arguments (its
// ParallelSafety()).
class ParallelSafeTool {
 public:
  virtual ~ParallelSafeTool() = default;
  // ParallelSafe: whether this call may run beside others, and why (the reason is informative).
  virtual std::pair<bool, std::string> ParallelSafe(const base::Context& ctx, const ToolArguments& args) = 0;
};

// ToolCallIDFromContext is the id of the tool call a tool's channel context belongs to.
std::string ToolCallIDFromContext(const base::Context& ctx);

// Limitations bounds a run: input tokens and history rounds (the default offloader), tool response
// tokens and generate times.
class Limitations {
 public:
  constexpr Limitations(int64_t inputTokens, int64_t toolResponseTokens, int64_t generateTimes,
                        int64_t historyRounds)
      : inputTokens_(inputTokens),
        toolResponseTokens_(toolResponseTokens),
        generateTimes_(generateTimes),
        historyRounds_(historyRounds) {}
  int64_t GetInputTokens() const { return inputTokens_; }
  int64_t GetToolResponseTokens() const { return toolResponseTokens_; }
  int64_t GetGenerateTimes() const { return generateTimes_; }
  int64_t GetHistoryRounds() const { return historyRounds_; }
  Limitations WithInputTokens(int64_t v) const {
    return {v, toolResponseTokens_, generateTimes_, historyRounds_};
  }
  Limitations WithToolResponseTokens(int64_t v) const {
    return {inputTokens_, v, generateTimes_, historyRounds_};
  }
  Limitations WithGenerateTimes(int64_t v) const {
    return {inputTokens_, toolResponseTokens_, v, historyRounds_};
  }
  Limitations WithHistoryRounds(int64_t v) const {
    return {inputTokens_, toolResponseTokens_, generateTimes_, v};
  }

 private:
  int64_t inputTokens_, toolResponseTokens_, generateTimes_, historyRounds_;
};
inline constexpr Limitations DefaultLimitations{65536, 32768, 30, 10};

// ChannelOffloader is offered by an offloader that wants the run's channel (its ChannelTaker()).
class ChannelOffloader {
 public:
  virtual ~ChannelOffloader() = default;
  virtual void WithChannel(Channel& ch) = 0;
};
// Offloader shrinks the history before a model call.
class Offloader {
 public:
  virtual ~Offloader() = default;
  virtual std::vector<llm::Message> Offload(const base::Context& ctx, std::vector<llm::Message> messages) = 0;
  // ChannelTaker is the side that takes the run's channel; null when the offloader wants none.
  virtual ChannelOffloader* ChannelTaker() { return nullptr; }
};
using OffloaderPtr = std::shared_ptr<Offloader>;

// NewLimitOffloader: the default offloader. Its first Offload keeps the last historyRounds rounds
// (a round starts at a user message) that, with the system messages, fit inputTokens; later calls
// return the list unchanged. When nothing fits it returns the input and logs
// "<ALERT> cutting history failed".
OffloaderPtr NewLimitOffloader(Limitations limits, llm::TokenizerPtr tokenizer);

class PrefixCacheController;
struct DecoratedRequest {
  std::vector<llm::Message> Messages;
  llm::Parameters Params;
};
// CacheController decorates requests and responses for prompt caching.
class CacheController {
 public:
  virtual ~CacheController() = default;
  virtual DecoratedRequest DecorateMessagesAndParameters(const base::Context& ctx,
                                                         std::vector<llm::Message> messages,
                                                         llm::Parameters params) = 0;
  virtual llm::ChatStreamPtr DecorateResponse(const base::Context& ctx, llm::ChatStreamPtr stream) = 0;
  virtual bool Match(const std::string& a, const std::string& b) = 0;
  // PrefixCache is the side that follows the model and history rewrites; null when the controller
  // does not.
  virtual PrefixCacheController* PrefixCache() { return nullptr; }
};
using CacheControllerPtr = std::shared_ptr<CacheController>;
// PrefixCacheController is offered by a cache controller that follows the model and history
// rewrites (its PrefixCache()).
class PrefixCacheController {
 public:
  virtual ~PrefixCacheController() = default;
  virtual void BindChatModel(llm::ChatModelPtr model) = 0;
  virtual void NotifyContextRewritten(const base::Context& ctx, const std::string& reason) = 0;
};
CacheControllerPtr NopCacheController();

// FaultInjector makes model calls fail (tests and drills). Prepare runs at every run start.
class FaultInjector {
 public:
  virtual ~FaultInjector() = default;
  virtual base::Error Inject(const base::Context& ctx) = 0;
  virtual void Prepare() = 0;
};
using FaultInjectorPtr = std::shared_ptr<FaultInjector>;
FaultInjectorPtr NopFaultInjector();
// NewFaultInjector fails the first limit model calls of each run with a model error of the trimmed
// code and the message "fault injection"; inactive for an empty code or a limit of 0.
FaultInjectorPtr NewFaultInjector(std::string code, int limit);

// ReducedListKeeper is offered by an initial reducer that keeps what its last Reduce returned, in
// pieces it shares (its Keeper()): the run then hands that list itself to its first model call,
// without a copy, and has it made again only when it needs it afterwards (a retry, an interrupt,
// a failure). At the run's end it is handed the run's last list, once nothing reads it any more.
class ReducedListKeeper {
 public:
  virtual ~ReducedListKeeper() = default;
  // LastReduced is a list equal to the one the last Reduce returned.
  virtual std::vector<llm::Message> LastReduced() const = 0;
  // KeepFinal takes the list a run ended with (whatever the way it ended, but a panic): a later
  // Reduce may make its list in it, keeping only what it checks to be what it would place there.
  virtual void KeepFinal(std::vector<llm::Message> list) { (void)list; }
};
class InitialMessageReducer {
 public:
  virtual ~InitialMessageReducer() = default;
  virtual std::vector<llm::Message> Reduce(const base::Context& ctx, std::vector<llm::Message> messages,
                                           Channel& ch) = 0;
  // Keeper is the side that makes the last reduced list again; null when the reducer keeps none.
  virtual ReducedListKeeper* Keeper() { return nullptr; }
};
using InitialMessageReducerPtr = std::shared_ptr<InitialMessageReducer>;

// DynamicInputAppender turns steering input (raw JSON, "text" holds the user's words) into messages.
class DynamicInputAppender {
 public:
  virtual ~DynamicInputAppender() = default;
  virtual base::Result<std::vector<llm::Message>> AppendDynamicInputs(
      const base::Context& ctx, std::vector<llm::Message> messages,
      const std::vector<std::string>& inputs) = 0;
  // ChannelTaker is the side that takes the run's channel; null when the appender wants none.
  virtual ChannelSetter* ChannelTaker() { return nullptr; }
};
using DynamicInputAppenderPtr = std::shared_ptr<DynamicInputAppender>;

// ResumeToolsInput answers an interrupt: the conversation (as a rule the interrupt's Messages), the
// interrupted call and the answer it waited for.
struct ResumeToolsInput {
  std::vector<llm::Message> Messages;
  llm::ToolCall PendingCall;
  std::string ResumeValue;  // the answer as the interrupt's asker gave it
  std::string InterruptID;
  std::string NestedCursor;  // raw JSON; empty when there is none
};

// ResumeBox is what a resumed tool finds in its channel's context.
struct ResumeBox {
  std::string ID;
  std::string Value;
};
// ResumeBoxFromContext is the resume answer of the call being resumed, or null.
const ResumeBox* ResumeBoxFromContext(const base::Context& ctx);
// NestedCursorFromContext is the nested run's cursor of the call being resumed, or empty.
std::string NestedCursorFromContext(const base::Context& ctx);

class FunctionCallAgent;
namespace internal {
class turnGeneration;  // the steps of generateOnce (generate.cpp)
class toolCallRun;     // the steps of callTool (tool_call.cpp)
struct TurnResult {
  std::vector<llm::Message> Messages;
  base::Error Err;
};
TurnResult generateOnce(FunctionCallAgent& a, const base::Context& ctx, std::vector<llm::Message> messages,
                        Channel& ch, RunningAgent& view);
// callTool runs one call; it may rewrite call in place (repaired or replaced arguments).
ToolOutput callTool(FunctionCallAgent& a, const base::Context& ctx, llm::ToolCall& call, Channel& ch,
                    RunningAgent& view);
bool parallelSafe(FunctionCallAgent& a, const base::Context& ctx, const llm::ToolCall& call);
std::vector<llm::Message> offloadMessages(FunctionCallAgent& a, const base::Context& ctx,
                                          std::vector<llm::Message> messages, Channel& ch);
std::vector<std::string> dynamicInputExtraText(const std::vector<std::string>& inputs);
std::string marshalToolDefinitions(const std::vector<llm::FunctionTool>& tools);
bool isNilMessageContent(const llm::ContentPtr& c);
}  // namespace internal

class FunctionCallAgent final : public Agent {
 public:
  FunctionCallAgent();

  FunctionCallAgent& WithModel(llm::ChatModelPtr model);
  // WithModelName uses the model kit's chat model of "vendor/model" (a bare name is the gateway's);
  // an unregistered vendor or unknown model gives the invalid model of that name, which fails at
  // the first model call.
  FunctionCallAgent& WithModelName(std::string_view name);
  FunctionCallAgent& WithTools(const std::vector<ToolPtr>& tools);
  // WithTools with signatures declares each tool by the signature the caller already rendered for
  // it (signatures[i] is tools[i]'s, a tool past the end is asked for its own): a signature renders
  // prompt texts, and what checked the tools' names has rendered them once already.
  FunctionCallAgent& WithTools(const std::vector<ToolPtr>& tools, std::vector<llm::Function> signatures);
  FunctionCallAgent& WithParameters(llm::Parameters params);
  FunctionCallAgent& WithSystemMessage(std::string prompt);
  FunctionCallAgent& WithUserMessage(std::string text);
  FunctionCallAgent& WithMessages(std::vector<llm::Message> messages);
  FunctionCallAgent& WithTracer(std::shared_ptr<const llm::Tracer> tracer);
  FunctionCallAgent& WithCallback(std::shared_ptr<Callback> cb);
  FunctionCallAgent& WithCallbackWrapper(
      const std::function<std::shared_ptr<Callback>(std::shared_ptr<Callback>)>& wrap);
  FunctionCallAgent& WithRetrier(RetrierPtr retrier);
  FunctionCallAgent& WithInitialMessageReducer(InitialMessageReducerPtr reducer);
  FunctionCallAgent& WithObserver(observability::ObserverPtr observer);  // null keeps the current one
  FunctionCallAgent& WithSubAgent(bool subAgent);
  FunctionCallAgent& WithOffloader(OffloaderPtr offloader);
  FunctionCallAgent& WithGenerateTimes(int n);
  FunctionCallAgent& WithParallelToolCalls(std::map<std::string, bool> tools);
  FunctionCallAgent& WithCacheController(CacheControllerPtr controller);
  FunctionCallAgent& WithOnStepLimitReached(std::function<void(Channel&)> fn);  // null keeps the current one
  FunctionCallAgent& WithInterceptors(const std::vector<InterceptorPtr>& interceptors);
  FunctionCallAgent& WithDynamicInputAppender(DynamicInputAppenderPtr appender);
  FunctionCallAgent& WithSteerSealedOnNaturalFinish();
  FunctionCallAgent& WithFaultInjector(FaultInjectorPtr injector);  // null installs the no-op one
  FunctionCallAgent& WithFaultInjection(std::string code, int limit);
  // WithClock sets the clock of the agent's timestamps and durations; the real clock by default.
  FunctionCallAgent& WithClock(const base::Clock& clock);

  // Run is one run on ch: nil on success (a tool's ErrAgentTurnFinish included), an InterruptError
  // when a tool interrupted, else the error that ended it. One run at a time per agent.
  base::Error Run(Channel& ch) override;
  // AppendedMessages: what the last run added to its working list (steering input, answers, tool
  // results).
  std::vector<llm::Message> AppendedMessages() const;
  // ResumeTools answers the interrupted call of input, then runs the calls of its turn still
  // unanswered (one after another), and returns the list to start the next run with: the input's
  // messages with one tool message per answered call. The interrupted turn's placeholder answer
  // for the pending call is replaced in place, so each call id keeps one answer. On a failure (or a
  // new InterruptError) Messages holds what was built before it.
  struct ResumeOutcome {
    std::vector<llm::Message> Messages;
    base::Error Err;
  };
  ResumeOutcome ResumeTools(const base::Context& ctx, Channel& ch, const ResumeToolsInput& input);

  RetrierPtr CurrentRetrier() const { return retrier_; }
  std::shared_ptr<const llm::Tracer> CurrentTracer() const { return tracer_; }
  llm::ChatModelPtr Model() const;
  std::shared_ptr<Callback> CurrentCallback() const { return callback_; }
  observability::ObserverPtr CurrentObserver() const { return observer_; }
  FaultInjectorPtr CurrentFaultInjector() const { return faultInjector_; }
  OffloaderPtr CurrentOffloader() const { return offloader_; }
  llm::ReasoningContentProcessorPtr ReasoningProcessor() const { return reasoningProcessor_; }
  const std::vector<InterceptorPtr>& Interceptors() const { return interceptors_; }
  int GenerateTimes() const { return generateTimes_.load(); }
  llm::Parameters Parameters() const;
  std::vector<llm::FunctionTool> Tools() const;

 private:
  friend class RunningAgent;
  friend class internal::turnGeneration;
  friend class internal::toolCallRun;
  friend ToolOutput internal::callTool(FunctionCallAgent&, const base::Context&, llm::ToolCall&, Channel&,
                                       RunningAgent&);
  friend bool internal::parallelSafe(FunctionCallAgent&, const base::Context&, const llm::ToolCall&);
  friend std::vector<llm::Message> internal::offloadMessages(FunctionCallAgent&, const base::Context&,
                                                             std::vector<llm::Message>, Channel&);

  struct runState;
  base::Error run(Channel& ch);
  base::Error runTurns(runState& s);
  // The steps of runTurns (run.cpp). A step that answers a value ends the run with it; none goes
  // on to the next turn.
  struct turnState;
  base::Error prepareWorking(runState& s);
  std::optional<base::Error> runTurn(runState& s);
  void noteRetry(runState& s);
  turnState startTurn(runState& s);
  void endTurn(runState& s, turnState& t, const base::Error& err, bool notify);
  void keepTurn(runState& s, turnState& t);
  std::optional<base::Error> afterFinishedTurn(runState& s, turnState& t);
  std::optional<base::Error> afterFailedTurn(runState& s, turnState& t);
  std::optional<base::Error> afterTurnThatWentOn(runState& s, turnState& t);
  base::Error settleRun(runState& s);
  base::Error stepLimitReached(runState& s);
  static base::Error failRun(runState& s, base::Error err);
  void endRun(runState& s, const base::Error& result, bool panicking, const std::string& panicText);
  // reclaimWorking makes the run's list again when its first model call took it.
  void reclaimWorking(runState& s);
  struct appendResult {
    std::vector<llm::Message> Messages;
    bool Appended = false;
    base::Error Err;
  };
  appendResult appendDynamicInputs(const base::Context& ctx, std::vector<llm::Message> messages, Channel& ch,
                                   bool drainOrSeal);
  RetryDecision shouldRetry(const base::Context& ctx, std::vector<llm::Message> messages,
                            const base::Error& err);
  void injectTools(const std::vector<ToolPtr>& tools);
  void setToolsLocked(const std::vector<ToolPtr>& tools);
  ToolPtr lookupTool(const std::string& name) const;
  llm::ProcessedMessages preProcess(const base::Context& ctx, std::vector<llm::Message> messages);
  llm::ProcessedMessages postProcess(const base::Context& ctx, std::vector<llm::Message> messages);
  void updateMessageProcessor();
  bool observerIsNoop() const;
  // runNames are the texts of the parameters that spans and reports name a run by, read without
  // copying the rest of them.
  struct runNames {
    std::string Agent, UserID, SessionID, ProductName, IntentionCode;
  };
  runNames names() const;
  std::pair<base::Context, sdktracer::InvokeAgentSpanPtr> startAgentSpan(const base::Context& ctx);
  std::pair<base::Context, sdktracer::SpanPtr> startTurnSpan(const base::Context& ctx, int turn);
  static void endTurnSpan(const sdktracer::SpanPtr& span, const base::Error& err);

  // stateMu_ guards what the running-agent view may change from the tool hooks of parallel calls:
  // model, parameters, tools, messages and system prompt.
  mutable std::mutex stateMu_;
  llm::ChatModelPtr model_;
  llm::TokenizerPtr tokenizer_;
  llm::Parameters params_;
  std::vector<llm::FunctionTool> tools_;
  // toolsDeclared_: the parameters' tools are tools_, which Parameters() hands out; params_.Tools
  // is then kept empty, not a second copy of every declaration for the run's length.
  bool toolsDeclared_ = false;
  std::map<std::string, ToolPtr, std::less<>> toolsMap_;
  // systemPrompt_ is the prompt as the content of the run's system message (null: none), which
  // every run's list shares instead of a copy of the text.
  llm::ContentPtr systemPrompt_;
  std::vector<llm::Message> messages_;
  std::vector<llm::Message> appendedMessages_;

  llm::ToolCallsProcessorPtr toolCallsProcessor_;
  llm::ReasoningContentProcessorPtr reasoningProcessor_;
  llm::MessageProcessorPtr messageProcessor_;
  std::shared_ptr<const llm::Tracer> tracer_;
  std::shared_ptr<Callback> callback_;
  OffloaderPtr offloader_;
  bool defaultOffloader_ = true;
  CacheControllerPtr cacheController_;
  RetrierPtr retrier_;
  observability::ObserverPtr observer_;
  bool subAgent_ = false;
  FaultInjectorPtr faultInjector_;
  std::atomic<int> generateTimes_{30};
  std::function<void(Channel&)> onStepLimitReached_;
  std::map<std::string, bool, std::less<>> parallelTools_;
  std::vector<InterceptorPtr> interceptors_;
  bool sealOnNaturalFinish_ = false;
  DynamicInputAppenderPtr dynamicInputAppender_;
  InitialMessageReducerPtr initialMessageReducer_;
  const base::Clock* clock_;
};
using FunctionCallAgentPtr = std::shared_ptr<FunctionCallAgent>;

// NewFunctionCallAgent returns an agent with the defaults: the invalid model "unknown", no tools,
// NopCallback, NoopObserver, the no-op retrier, the limit offloader, 30 generate times, no
// interceptors, an inactive fault injector.
FunctionCallAgentPtr NewFunctionCallAgent();

}  // namespace rer_over::ollmagent::agents
