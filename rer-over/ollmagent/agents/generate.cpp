// One model turn: prepare the request, stream the answer to the callbacks and interceptors, build
// the assistant message and run the tool calls it asks for (parallel-safe calls together, the
// others one after another in call order).
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "base/fmt.h"
#include "base/sync.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agent_internal.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/message_copy.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::agents {

namespace {

constexpr std::string_view toolSkippedText = "工具调用已跳过：本轮已进入收束阶段，未执行该调用。";
constexpr std::string_view toolNoContentText = "工具调用已结束，但未返回内容。";
constexpr std::string_view toolPanicText = "工具调用失败: 工具%s执行时发生内部错误";
constexpr std::string_view toolCutByLengthText =
    "工具调用未执行：模型输出达到输出长度上限被截断，本次调用的参数可能不完整。请缩短参数（例如分多次写入）后"
    "重新调用。";
constexpr std::string_view toolCutByContextText =
    "工具调用未执行：模型输出达到上下文长度上限被截断，本次调用的参数可能不完整。";
constexpr std::string_view toolFilteredText = "工具调用未执行：模型输出被内容过滤拦截，本次调用未执行。";

// unfinishedCallsText is the result of the calls of an answer that did not finish (cut at its
// output limit or the context window, or stopped by a filter), which are not run; empty for an
// answer that finished.
std::string_view unfinishedCallsText(llm::FinishReason reason) {
  switch (reason) {
    case llm::FinishReason::Length:
      return toolCutByLengthText;
    case llm::FinishReason::Context:
      return toolCutByContextText;
    case llm::FinishReason::ContentFilter:
    case llm::FinishReason::Sensitive:
      return toolFilteredText;
    default:
      return {};
  }
}

bool filteredAnswer(llm::FinishReason reason) {
  return reason == llm::FinishReason::ContentFilter || reason == llm::FinishReason::Sensitive;
}

bool hasEffectiveChatDelta(const llm::Message& m) {
  return !m.ReasoningContent.empty() || !m.Text().empty() || !m.ToolCalls.empty();
}

enum class streamPhase { None, Reasoning, Answer };

// toolBatch is the shared state of one turn's tool calls.
struct toolBatch {
  std::mutex mu;  // guards results, errors, started, wrapUp
  std::vector<llm::ContentPtr> results;
  std::vector<base::Error> errors;
  std::vector<bool> started;
  bool wrapUp = false;
  std::shared_mutex exclusive;  // parallel-safe calls hold it shared, the others alone
};

}  // namespace

namespace internal {

bool parallelSafe(FunctionCallAgent& a, const base::Context& ctx, const llm::ToolCall& call) {
  auto it = a.parallelTools_.find(call.Function.Name);
  if (a.parallelTools_.empty() || it == a.parallelTools_.end() || !it->second) return false;
  ToolPtr tool = a.lookupTool(call.Function.Name);
  ParallelSafeTool* ps = tool ? tool->ParallelSafety() : nullptr;
  if (!ps) return false;
  auto args = ToolArguments::Decode(call.Function.Arguments);
  if (!args) return false;
  return ps->ParallelSafe(ctx, *args).first;
}

// turnGeneration is one call of generateOnce, step by step: it prepares the conversation, opens
// the model's stream, reads it to the callbacks and interceptors, builds the assistant message and
// runs the calls it asks for. It holds the turn's conversation and stream; the stream is closed when
// the turn returns, after its tool calls.
class turnGeneration {
 public:
  turnGeneration(FunctionCallAgent& a, const base::Context& turnCtx, Channel& ch, RunningAgent& view)
      : a_(a), cb_(*a.callback_), interceptors_(a.interceptors_), ch_(ch), view_(view), ctx_(turnCtx) {}
  turnGeneration(const turnGeneration&) = delete;
  turnGeneration& operator=(const turnGeneration&) = delete;
  ~turnGeneration() {
    if (stream_) (void)stream_->Close();  // the turn's outcome is already decided
  }

  TurnResult run(std::vector<llm::Message> messages) {
    if (base::Error err = prepareConversation(std::move(messages))) return {{}, err};
    if (base::Error err = openStream()) return {*logical_, err};
    readStream();
    completeStreamedComponents();
    if (said_.err) return failedStream();

    std::vector<llm::ToolCall> calls = a_.toolCallsProcessor_->Process(ctx_, said_.fragments);
    if (said_.finishReason == llm::FinishReason::ToolCalls && calls.empty()) return emptyToolCalls();
    TurnResult answered = finishAnswer(withAssistantMessage(std::move(calls)));
    if (answered.Err) return {{}, answered.Err};
    std::vector<llm::Message>& result = answered.Messages;
    if (result.empty() || result.back().ToolCalls.empty()) return {std::move(result), ErrAgentTurnFinish};
    return runToolCalls(std::move(result));
  }

 private:
  // streamedAnswer is what the model's stream said, as far as it was read.
  struct streamedAnswer {
    std::string reasoning, answer, encrypted, responseID;
    llm::FinishReason finishReason = llm::FinishReason::None;
    std::vector<llm::ToolCall> fragments;
    streamPhase phase = streamPhase::None;
    bool firstToken = false;
    base::Error err;  // the stream broke (a finish is not an error)
  };

  // prepareConversation runs the message processors, the reasoning processor, the offloader and
  // the before-hooks, and keeps the conversation they give as the turn's own.
  base::Error prepareConversation(std::vector<llm::Message> messages) {
    a_.updateMessageProcessor();
    auto pre = a_.preProcess(ctx_, std::move(messages));
    if (pre.Err) return pre.Err;
    llm::ThinkingType thinking;
    {
      std::lock_guard l(a_.stateMu_);
      thinking = a_.params_.Thinking;
    }
    if (thinking.empty() || thinking == "disabled") {
      static const auto discardAll = llm::NewReasoningContentProcessor(llm::ReasoningContentModeDiscardAll);
      messages = discardAll->Process(std::move(pre.Messages));
    } else {
      messages = a_.reasoningProcessor_->Process(std::move(pre.Messages));
    }
    messages = offloadMessages(a_, ctx_, std::move(messages), ch_);
    view_.resetTurn();
    auto before = applyBeforeChatModel(ctx_, interceptors_, view_, std::move(messages));
    if (before.Err) return before.Err;
    before = applyBeforeProviderRequest(ctx_, interceptors_, view_, std::move(before.Messages));
    if (before.Err) return before.Err;
    // The conversation as the agent sees it: one list shared by the context, the observer and the
    // model call, not a copy for each. The turn holds it (the context only refers to it), so that
    // the list it returns is this one with the answer added, not a copy.
    owned_ = std::make_shared<std::vector<llm::Message>>(std::move(before.Messages));
    logical_ = owned_;
    return {};
  }

  // openStream decorates the request, tells the interceptors the message starts and asks the
  // model; an injected fault ends the turn before the model is asked.
  base::Error openStream() {
    llm::ChatModelPtr model = a_.Model();
    if (auto* pc = a_.cacheController_ ? a_.cacheController_->PrefixCache() : nullptr)
      pc->BindChatModel(model);
    // Tools and parameters are read after the hooks, so their changes apply to this call. The
    // observer is shown the undecorated list: a controller that decorates gives it apart, the no-op
    // one sends the list itself (an empty observed list stands for the sent one).
    const bool decorates = decoratesRequests(*a_.cacheController_);
    if (decorates) {
      decorated_ = a_.cacheController_->DecorateMessagesAndParameters(ctx_, *logical_, a_.Parameters());
      decorated_.Params.ObserveMessages = *logical_;
    } else {
      decorated_.Params = a_.Parameters();
      decorated_.Params.ObserveMessages.clear();
    }
    const std::vector<llm::Message>& sent = decorates ? decorated_.Messages : *logical_;
    ctx_ = llm::WithLogicalMessages(ctx_, logical_);
    if (base::Error err = a_.faultInjector_->Inject(ctx_)) return err;
    for (const auto& i : interceptors_) i->OnMessageStart(ctx_, view_);
    start_ = std::chrono::steady_clock::now();
    if (!interceptors_.empty()) ctx_ = llm::WithProviderHooks(ctx_, {newProviderHooks(interceptors_, view_)});

    stream_ = model->Generate(ctx_, sent, decorated_.Params);
    if (auto* joining = stream_ ? stream_->ToolCallsJoining() : nullptr) {
      (void)joining->WithToolCallsProcessor(a_.toolCallsProcessor_);  // set in place: the same stream
    }
    stream_ = a_.cacheController_->DecorateResponse(ctx_, std::move(stream_));
    return {};
  }

  // readStream reads the stream to its finish or its failure, passing each delta on.
  void readStream() {
    for (;;) {
      llm::Piece piece = stream_->Delta();
      if (piece.Err) {
        endStream(piece.Err);
        return;
      }
      takeDelta(piece.Message);
    }
  }

  // endStream records how the stream ended: a finish with its reason, usage and response, or the
  // error that broke it.
  void endStream(const base::Error& end) {
    auto fin = llm::FindFinishError(end);
    if (!fin) {
      said_.err = end;
      return;
    }
    view_.updateTurn([&](CurrentTurnInfo& t) {
      t.FinishReason = fin->Reason;
      t.OtherFinishReason = fin->OtherReason;
      t.Usage = fin->Usage;
      t.ResponseID = fin->ExternalID;
      t.ResponseModel = fin->ResponseModel;
    });
    said_.finishReason = fin->Reason;
    said_.responseID = fin->ExternalID;
  }

  // takeDelta passes one delta on: the first token's time, then its reasoning, its text and its
  // tool call fragments, each opening and closing the streamed components as the phase changes.
  void takeDelta(const llm::Message& delta) {
    if (!said_.firstToken && hasEffectiveChatDelta(delta)) {
      said_.firstToken = true;
      const double ttft = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
      view_.updateTurn([&](CurrentTurnInfo& t) { t.TTFTSeconds = ttft; });
      if (!interceptors_.empty()) {
        applyOnFirstToken(ctx_, interceptors_, view_, ttft);
        applyOnMessageUpdate(ctx_, interceptors_, view_,
                             {.Kind = std::string(MessageUpdateFirstToken), .TTFTSeconds = ttft});
      }
    }
    if (!delta.EncryptedContent.empty()) said_.encrypted = delta.EncryptedContent;
    if (!delta.ReasoningContent.empty()) {
      if (said_.phase != streamPhase::Reasoning) cb_.OnReasoningStart(ch_);
      said_.reasoning += delta.ReasoningContent;
      if (!interceptors_.empty()) {
        applyOnMessageUpdate(ctx_, interceptors_, view_,
                             {.Kind = std::string(MessageUpdateReasoning), .Delta = delta.ReasoningContent});
      }
      cb_.OnReasoningProgress(ch_, delta.ReasoningContent);
      said_.phase = streamPhase::Reasoning;
    }
    if (delta.Content) {
      const std::string text = delta.Content->Text();
      if (!text.empty()) {
        if (said_.phase == streamPhase::Reasoning) {
          cb_.OnReasoningComplete(ch_, said_.reasoning, said_.encrypted);
          cb_.OnContentStart(ch_);
        } else if (said_.phase == streamPhase::None) {
          cb_.OnContentStart(ch_);
        }
        said_.answer += text;
        if (!interceptors_.empty()) {
          applyOnMessageUpdate(ctx_, interceptors_, view_,
                               {.Kind = std::string(MessageUpdateContent), .Delta = text});
        }
        cb_.OnContentProgress(ch_, text);
        said_.phase = streamPhase::Answer;
      }
    }
    if (!delta.ToolCalls.empty()) {
      if (said_.phase == streamPhase::Reasoning)
        cb_.OnReasoningComplete(ch_, said_.reasoning, said_.encrypted);
      if (said_.phase == streamPhase::Answer) cb_.OnContentComplete(ch_, said_.answer);
      said_.phase = streamPhase::None;
      for (const auto& f : delta.ToolCalls) {
        if (!interceptors_.empty()) {
          applyOnMessageUpdate(ctx_, interceptors_, view_,
                               {.Kind = std::string(MessageUpdateToolCall), .ToolCall = f});
        }
        cb_.OnToolCallDelta(ch_, f);
        said_.fragments.push_back(f);
      }
    }
  }

  // completeStreamedComponents tells the response id, and for a stream that finished its finish
  // reason and the completion of what it streamed.
  void completeStreamedComponents() {
    notifyResponseID(cb_, ch_, said_.responseID);
    // Only a stream that finished completes what it streamed: the text of a broken one is not an
    // answer. Its components stay open for the retry (or the run's end) to close as interrupted.
    if (said_.err) return;
    if (said_.phase == streamPhase::Reasoning) cb_.OnReasoningComplete(ch_, said_.reasoning, said_.encrypted);
    // An answer cut or filtered before it said anything still gets its (empty) text, which is where
    // the user is told; one cut inside a tool call is told by that call's result instead, but a
    // filtered one gets the text too, as its calls were not the model's to make.
    if (said_.phase != streamPhase::Answer && llm::IsCutFinishReason(said_.finishReason) &&
        (said_.fragments.empty() || filteredAnswer(said_.finishReason))) {
      cb_.OnContentStart(ch_);
      notifyFinishReason(cb_, ch_, said_.finishReason);
      // A text said before the calls was completed with them; this one holds only the notice.
      cb_.OnContentComplete(ch_, said_.fragments.empty() ? said_.answer : std::string());
      return;
    }
    notifyFinishReason(cb_, ch_, said_.finishReason);
    if (said_.phase == streamPhase::Answer) cb_.OnContentComplete(ch_, said_.answer);
  }

  // failedStream shows the after-hooks what the broken stream said and fails the turn with its
  // error (or the hooks' own).
  TurnResult failedStream() {
    std::vector<llm::Message> seen = *logical_;
    if (!said_.answer.empty() || !said_.reasoning.empty() || !said_.fragments.empty()) {
      llm::Message partial;
      partial.Role = llm::Role::Assistant;
      partial.Content = llm::MakeContent<llm::TextContent>(said_.answer);
      partial.ToolCalls = said_.fragments;
      partial.ReasoningContent = said_.reasoning;
      seen.push_back(std::move(partial));
    }
    auto r = applyAfterProviderResponse(ctx_, interceptors_, view_, std::move(seen), said_.err);
    if (r.Err) return {{}, r.Err};
    r = applyAfterChatModel(ctx_, interceptors_, view_, std::move(r.Messages), said_.err);
    return {{}, r.Err ? r.Err : said_.err};
  }

  // emptyToolCalls fails a turn that finished for its tool calls but gave none.
  TurnResult emptyToolCalls() {
    constexpr std::string_view emptyCalls = "finish_reason is toocalls, but toolcalls is empty";
    pkg::logs::WithContext(ctx_)->Error(std::string(emptyCalls));
    base::Error modelErr =
        toolModelError("EmptyToolCalls", "toolcalls is empty", base::New(std::string(emptyCalls)));
    auto r = applyAfterChatModel(ctx_, interceptors_, view_, *logical_, modelErr);
    return {{}, r.Err ? r.Err : modelErr};
  }

  // withAssistantMessage is the conversation with the answer and its calls added. The conversation
  // is taken as it is unless someone else still holds it; the context's readers then find none.
  std::vector<llm::Message> withAssistantMessage(std::vector<llm::ToolCall> calls) {
    std::vector<llm::Message> result;
    logical_.reset();
    if (owned_.use_count() == 1) {
      result = std::move(*owned_);
    } else {
      result.reserve(owned_->size() + 1 + calls.size());
      llm::AppendCopies(result, *owned_);
    }
    owned_.reset();
    result.reserve(result.size() + 1 + calls.size());
    llm::Message assistant;
    assistant.Role = llm::Role::Assistant;
    assistant.Content = llm::MakeContent<llm::TextContent>(std::move(said_.answer));
    assistant.ToolCalls = std::move(calls);
    assistant.ReasoningContent = std::move(said_.reasoning);
    assistant.EncryptedContent = std::move(said_.encrypted);
    assistant.PreviousResponseID = said_.responseID;
    assistant.Usage = view_.CurrentTurnInfo().Usage;
    result.push_back(std::move(assistant));
    return result;
  }

  // finishAnswer runs the post-processors, tells the interceptors the message ended and runs the
  // after-hooks: the conversation they give, or the first error.
  TurnResult finishAnswer(std::vector<llm::Message> result) {
    auto post = a_.postProcess(ctx_, std::move(result));
    if (post.Err) {
      auto r = applyAfterProviderResponse(ctx_, interceptors_, view_, std::move(post.Messages), post.Err);
      base::Error err = r.Err ? r.Err : post.Err;
      auto r2 = applyAfterChatModel(ctx_, interceptors_, view_, std::move(r.Messages), err);
      return {{}, r2.Err ? r2.Err : err};
    }
    if (!post.Messages.empty()) {
      for (const auto& i : interceptors_) i->OnMessageEnd(ctx_, view_, post.Messages.back());
    }
    auto r = applyAfterProviderResponse(ctx_, interceptors_, view_, std::move(post.Messages), {});
    if (r.Err) return {{}, r.Err};
    r = applyAfterChatModel(ctx_, interceptors_, view_, std::move(r.Messages), {});
    if (r.Err) return {{}, r.Err};
    return {std::move(r.Messages), {}};
  }

  // runToolCalls runs the calls of the conversation's last message and adds a tool message for
  // each: its result, or why it did not run.
  TurnResult runToolCalls(std::vector<llm::Message> result) {
    // The batch works on the assistant message's own calls: rewrites by the tool-call execution
    // show in the returned list.
    std::vector<llm::ToolCall>& batchCalls = result.back().ToolCalls;
    ToolCallBatchCallback* batchCb = cb_.ToolCallBatches();
    base::Time batchStart{};
    if (batchCb) {
      batchStart = a_.clock_->Now();
      batchCb->OnToolCallsGenerated(ch_, batchCalls);
    }
    // An answer that did not finish runs none of its calls (each is reported skipped), and the
    // model is told why in their results: one cut at its output limit or the context window may
    // have cut them too, and the turn goes on; one a filter stopped ends the turn, as asking again
    // gets it stopped again.
    const std::string_view unfinished = unfinishedCallsText(said_.finishReason);
    if (!unfinished.empty()) {
      pkg::logs::WithContext(ctx_)
          ->WithFields({"finish_reason", std::string(llm::FinishReasonText(said_.finishReason)), "tool_calls",
                        static_cast<int64_t>(batchCalls.size())})
          ->Warn("tool calls of an answer that did not finish not run");
    }
    toolBatch batch;
    batch.results.resize(batchCalls.size());
    batch.errors.resize(batchCalls.size());
    batch.started.assign(batchCalls.size(), false);
    if (unfinished.empty()) runBatch(batchCalls, batch);

    std::vector<llm::Message> toolMessages;
    toolMessages.reserve(batchCalls.size());
    base::Error interrupt;
    bool finish = filteredAnswer(said_.finishReason);
    std::lock_guard l(batch.mu);
    for (size_t i = 0; i < batchCalls.size(); ++i) {
      const llm::ToolCall& call = batchCalls[i];
      llm::Message m;
      m.Role = llm::Role::Tool;
      m.Name = call.Function.Name;
      m.ToolCallID = call.ID;
      if (batch.started[i]) {
        const base::Error& err = batch.errors[i];
        if (const auto* ie = base::As<InterruptError>(err)) {
          if (!interrupt) interrupt = interruptFor(*ie, call);
        } else if (base::Is(err, ErrAgentTurnFinish)) {
          finish = true;
        } else if (err) {
          return {{}, err};
        }
        m.Content = isNilMessageContent(batch.results[i])
                        ? llm::MakeContent<llm::TextContent>(std::string(toolNoContentText))
                        : batch.results[i];
      } else {
        m.Content = skippedCall(call, unfinished, batchCb != nullptr, batchStart);
      }
      toolMessages.push_back(std::move(m));
    }
    for (auto& m : toolMessages) result.push_back(std::move(m));
    if (interrupt) return {std::move(result), interrupt};
    if (finish) return {std::move(result), ErrAgentTurnFinish};
    return {std::move(result), {}};
  }

  // skippedCall is the result of a call that did not run (why, when its answer did not finish),
  // reported ended as skipped to a callback that follows batches.
  llm::ContentPtr skippedCall(const llm::ToolCall& call, std::string_view unfinished, bool reportsBatches,
                              base::Time batchStart) {
    auto skipped =
        llm::MakeContent<llm::TextContent>(std::string(unfinished.empty() ? toolSkippedText : unfinished));
    if (reportsBatches) {
      cb_.OnToolCallEnd(ch_, ToolResult{.Call = call,
                                        .Status = std::string(ToolStatusSkipped),
                                        .Content = skipped,
                                        .StartedAt = batchStart,
                                        .EndedAt = a_.clock_->Now()});
    }
    return skipped;
  }

  // runBatch runs the calls: parallel-safe ones together, the others one after another in call
  // order, each after the one before it.
  void runBatch(std::vector<llm::ToolCall>& batchCalls, toolBatch& batch) {
    const size_t n = batchCalls.size();
    std::vector<bool> parallel(n);
    for (size_t i = 0; i < n; ++i) parallel[i] = parallelSafe(a_, ctx_, batchCalls[i]);
    std::vector<base::Signal> waitFor(n), doneSig(n);
    {
      base::Signal current;
      current.Fire();
      for (size_t i = 0; i < n; ++i) {
        if (parallel[i]) continue;
        waitFor[i] = current;
        current = doneSig[i];
      }
    }
    // Each call that may run beside others goes to the pool, and this task then joins them all in
    // order, running itself each one no pool thread has started yet: a turn never waits for a call
    // queued behind it, and a call it waits for only waits for earlier ones, which are done or
    // running by then. Once every call is joined none runs any more; a pool task still queued for
    // one that the turn ran itself finds it taken and ends, and nothing waits for it. A call that
    // runs alone is not offered to the pool: there it would only hold a thread while it waits for
    // the calls before it, and this task, joining in order, runs it as soon as they end.
    std::vector<std::unique_ptr<base::BesideTask<bool>>> calls;
    calls.reserve(n);
    const base::BesideTask<bool>::Pool noPool;
    for (size_t i = 0; i < n; ++i) {
      std::function<bool()> call = [&, i] {
        bool holdsShared = false, holdsExclusive = false;
        std::exception_ptr thrown;
        try {
          runCall(batchCalls[i], i, parallel[i], waitFor[i], batch, holdsShared, holdsExclusive);
        } catch (...) {
          thrown = std::current_exception();
        }
        if (holdsShared) batch.exclusive.unlock_shared();
        if (holdsExclusive) batch.exclusive.unlock();
        if (!parallel[i]) doneSig[i].Fire();
        if (thrown) recoverCall(batchCalls[i], i, thrown, batch);
        return true;
      };
      calls.push_back(parallel[i] ? std::make_unique<base::BesideTask<bool>>(std::move(call))
                                  : std::make_unique<base::BesideTask<bool>>(noPool, std::move(call)));
    }
    for (auto& call : calls) (void)call->Join();
  }

  // runCall runs call i once its turn comes (a parallel-safe one at once, beside the others; any
  // other alone, after the call before it), unless the turn stopped or a call wrapped it up.
  void runCall(llm::ToolCall& call, size_t i, bool parallel, const base::Signal& waitFor, toolBatch& batch,
               bool& holdsShared, bool& holdsExclusive) {
    if (parallel) {
      batch.exclusive.lock_shared();
      holdsShared = true;
    } else {
      base::Signal wake;
      auto s1 = waitFor.OnFire([wake] { wake.Fire(); });
      auto s2 = ctx_.Done().OnFire([wake] { wake.Fire(); });
      wake.Wait();
      // A stopped turn starts no waiting call, even when its turn came at the same time: an
      // earlier call that gave up on the context fires its done signal too.
      if (ctx_.Done().Fired() || !waitFor.Fired()) return;
      batch.exclusive.lock();
      holdsExclusive = true;
    }
    {
      std::lock_guard l(batch.mu);
      if (batch.wrapUp) return;
      batch.started[i] = true;
    }
    ToolOutput out = callTool(a_, ctx_, call, ch_, view_);
    std::lock_guard l(batch.mu);
    if (base::Is(out.Err, ErrAgentTurnFinish)) batch.wrapUp = true;
    batch.results[i] = std::move(out.Content);
    batch.errors[i] = std::move(out.Err);
  }

  // recoverCall logs what call i threw and gives it the internal-error result.
  void recoverCall(const llm::ToolCall& call, size_t i, std::exception_ptr thrown, toolBatch& batch) {
    pkg::logs::WithContext(ctx_)
        ->WithFields({"tool_name", call.Function.Name})
        ->Errorf("tool call panic recovered: %v", thrownValue(thrown));
    std::lock_guard l(batch.mu);
    batch.results[i] = llm::MakeContent<llm::TextContent>(base::Sprintf(toolPanicText, call.Function.Name));
    batch.errors[i] = {};
  }

  FunctionCallAgent& a_;
  Callback& cb_;
  const Interceptors& interceptors_;
  Channel& ch_;
  RunningAgent& view_;
  base::Context ctx_;
  std::shared_ptr<std::vector<llm::Message>> owned_;
  std::shared_ptr<const std::vector<llm::Message>> logical_;
  DecoratedRequest decorated_;
  std::chrono::steady_clock::time_point start_;
  llm::ChatStreamPtr stream_;
  streamedAnswer said_;
};

TurnResult generateOnce(FunctionCallAgent& a, const base::Context& turnCtx,
                        std::vector<llm::Message> messages, Channel& ch, RunningAgent& view) {
  return turnGeneration(a, turnCtx, ch, view).run(std::move(messages));
}

}  // namespace internal

}  // namespace rer_over::ollmagent::agents
