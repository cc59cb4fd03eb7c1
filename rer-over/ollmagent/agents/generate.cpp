// One model turn: prepare the request, stream the answer to the callbacks and interceptors, build
// the assistant message and run the tool calls it asks for (parallel-safe calls together, the
// others one after another in call order).
#include <chrono>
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

bool hasEffectiveChatDelta(const llm::Message& m) {
  return !m.ReasoningContent.empty() || !m.Text().empty() || !m.ToolCalls.empty();
}

enum class streamPhase { None, Reasoning, Answer };

// closeOnReturn closes the turn's stream once the turn returns, after its tool calls.
struct closeOnReturn {
  llm::ChatStreamPtr& stream;
  ~closeOnReturn() {
    if (stream) (void)stream->Close();  // the turn's outcome is already decided
  }
};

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

TurnResult generateOnce(FunctionCallAgent& a, const base::Context& turnCtx,
                        std::vector<llm::Message> messages, Channel& ch, RunningAgent& view) {
  Callback& cb = *a.callback_;
  const auto& interceptors = a.interceptors_;
  base::Context ctx = turnCtx;

  // Preparation.
  a.updateMessageProcessor();
  auto pre = a.preProcess(ctx, std::move(messages));
  if (pre.Err) return {{}, pre.Err};
  llm::ThinkingType thinking;
  {
    std::lock_guard l(a.stateMu_);
    thinking = a.params_.Thinking;
  }
  if (thinking.empty() || thinking == "disabled") {
    static const auto discardAll = llm::NewReasoningContentProcessor(llm::ReasoningContentModeDiscardAll);
    messages = discardAll->Process(std::move(pre.Messages));
  } else {
    messages = a.reasoningProcessor_->Process(std::move(pre.Messages));
  }
  messages = offloadMessages(a, ctx, std::move(messages), ch);
  view.resetTurn();
  auto before = applyBeforeChatModel(ctx, interceptors, view, std::move(messages));
  if (before.Err) return {{}, before.Err};
  before = applyBeforeProviderRequest(ctx, interceptors, view, std::move(before.Messages));
  if (before.Err) return {{}, before.Err};
  // The conversation as the agent sees it: one list shared by the context, the observer and the
  // model call, not a copy for each. The turn holds it (the context only refers to it), so that the
  // list it returns is this one with the answer added, not a copy.
  auto owned = std::make_shared<std::vector<llm::Message>>(std::move(before.Messages));
  std::shared_ptr<const std::vector<llm::Message>> logical = owned;

  llm::ChatModelPtr model = a.Model();
  if (auto* pc = a.cacheController_ ? a.cacheController_->PrefixCache() : nullptr) pc->BindChatModel(model);
  // Tools and parameters are read after the hooks above, so their changes apply to this call. The
  // observer is shown the undecorated list: a controller that decorates gives it apart, the no-op
  // one sends the list itself (an empty observed list stands for the sent one).
  DecoratedRequest decorated;
  const bool decorates = decoratesRequests(*a.cacheController_);
  if (decorates) {
    decorated = a.cacheController_->DecorateMessagesAndParameters(ctx, *logical, a.Parameters());
    decorated.Params.ObserveMessages = *logical;
  } else {
    decorated.Params = a.Parameters();
    decorated.Params.ObserveMessages.clear();
  }
  const std::vector<llm::Message>& sent = decorates ? decorated.Messages : *logical;
  ctx = llm::WithLogicalMessages(ctx, logical);
  if (base::Error err = a.faultInjector_->Inject(ctx)) return {*logical, err};
  for (const auto& i : interceptors) i->OnMessageStart(ctx, view);
  const auto start = std::chrono::steady_clock::now();
  if (!interceptors.empty()) ctx = llm::WithProviderHooks(ctx, {newProviderHooks(interceptors, view)});

  llm::ChatStreamPtr stream = model->Generate(ctx, sent, decorated.Params);
  if (auto* joining = stream ? stream->ToolCallsJoining() : nullptr) {
    (void)joining->WithToolCallsProcessor(a.toolCallsProcessor_);  // set in place: the same stream
  }
  stream = a.cacheController_->DecorateResponse(ctx, std::move(stream));
  closeOnReturn closer{stream};

  // Stream loop.
  std::string reasoning, answer, encrypted, finishReason, responseID;
  std::vector<llm::ToolCall> fragments;
  streamPhase phase = streamPhase::None;
  bool firstToken = false;
  base::Error streamErr;
  for (;;) {
    llm::Piece piece = stream->Delta();
    if (piece.Err) {
      if (auto fin = llm::FindFinishError(piece.Err)) {
        view.updateTurn([&](CurrentTurnInfo& t) {
          t.FinishReason = fin->Reason;
          t.Usage = fin->Usage;
          t.ResponseID = fin->ExternalID;
          t.ResponseModel = fin->ResponseModel;
        });
        finishReason = fin->Reason;
        responseID = fin->ExternalID;
      } else {
        streamErr = piece.Err;
      }
      break;
    }
    const llm::Message& delta = piece.Message;
    if (!firstToken && hasEffectiveChatDelta(delta)) {
      firstToken = true;
      const double ttft = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      view.updateTurn([&](CurrentTurnInfo& t) { t.TTFTSeconds = ttft; });
      if (!interceptors.empty()) {
        applyOnFirstToken(ctx, interceptors, view, ttft);
        applyOnMessageUpdate(ctx, interceptors, view,
                             {.Kind = std::string(MessageUpdateFirstToken), .TTFTSeconds = ttft});
      }
    }
    if (!delta.EncryptedContent.empty()) encrypted = delta.EncryptedContent;
    if (!delta.ReasoningContent.empty()) {
      if (phase != streamPhase::Reasoning) cb.OnReasoningStart(ch);
      reasoning += delta.ReasoningContent;
      if (!interceptors.empty()) {
        applyOnMessageUpdate(ctx, interceptors, view,
                             {.Kind = std::string(MessageUpdateReasoning), .Delta = delta.ReasoningContent});
      }
      cb.OnReasoningProgress(ch, delta.ReasoningContent);
      phase = streamPhase::Reasoning;
    }
    if (delta.Content) {
      const std::string text = delta.Content->Text();
      if (!text.empty()) {
        if (phase == streamPhase::Reasoning) {
          cb.OnReasoningComplete(ch, reasoning, encrypted);
          cb.OnContentStart(ch);
        } else if (phase == streamPhase::None) {
          cb.OnContentStart(ch);
        }
        answer += text;
        if (!interceptors.empty()) {
          applyOnMessageUpdate(ctx, interceptors, view,
                               {.Kind = std::string(MessageUpdateContent), .Delta = text});
        }
        cb.OnContentProgress(ch, text);
        phase = streamPhase::Answer;
      }
    }
    if (!delta.ToolCalls.empty()) {
      if (phase == streamPhase::Reasoning) cb.OnReasoningComplete(ch, reasoning, encrypted);
      if (phase == streamPhase::Answer) cb.OnContentComplete(ch, answer);
      phase = streamPhase::None;
      for (const auto& f : delta.ToolCalls) {
        if (!interceptors.empty()) {
          applyOnMessageUpdate(ctx, interceptors, view,
                               {.Kind = std::string(MessageUpdateToolCall), .ToolCall = f});
        }
        cb.OnToolCallDelta(ch, f);
        fragments.push_back(f);
      }
    }
  }

  notifyResponseID(cb, ch, responseID);
  // Only a stream that finished completes what it streamed: the text of a broken one is not an
  // answer. Its components stay open for the retry (or the run's end) to close as interrupted.
  if (!streamErr && phase == streamPhase::Reasoning) cb.OnReasoningComplete(ch, reasoning, encrypted);
  // An answer cut or filtered before it said anything still gets its (empty) text, which is where
  // the user is told; one cut inside a tool call is told by that call's result instead.
  if (!streamErr && phase != streamPhase::Answer && fragments.empty() && llm::IsCutFinishReason(finishReason)) {
    cb.OnContentStart(ch);
    phase = streamPhase::Answer;
  }
  if (!streamErr) notifyFinishReason(cb, ch, finishReason);
  if (!streamErr && phase == streamPhase::Answer) cb.OnContentComplete(ch, answer);

  if (streamErr) {
    std::vector<llm::Message> seen = *logical;
    if (!answer.empty() || !reasoning.empty() || !fragments.empty()) {
      llm::Message partial;
      partial.Role = llm::Role::Assistant;
      partial.Content = llm::MakeContent<llm::TextContent>(answer);
      partial.ToolCalls = fragments;
      partial.ReasoningContent = reasoning;
      seen.push_back(std::move(partial));
    }
    auto r = applyAfterProviderResponse(ctx, interceptors, view, std::move(seen), streamErr);
    if (r.Err) return {{}, r.Err};
    r = applyAfterChatModel(ctx, interceptors, view, std::move(r.Messages), streamErr);
    return {{}, r.Err ? r.Err : streamErr};
  }

  std::vector<llm::ToolCall> calls = a.toolCallsProcessor_->Process(ctx, fragments);
  if (finishReason == llm::FinishReasonToolCalls && calls.empty()) {
    constexpr std::string_view emptyCalls = "finish_reason is toocalls, but toolcalls is empty";
    pkg::logs::WithContext(ctx)->Error(std::string(emptyCalls));
    base::Error modelErr =
        toolModelError("EmptyToolCalls", "toolcalls is empty", base::New(std::string(emptyCalls)));
    auto r = applyAfterChatModel(ctx, interceptors, view, *logical, modelErr);
    return {{}, r.Err ? r.Err : modelErr};
  }

  // The conversation, the answer and a result for each of its calls. The conversation is taken
  // as it is unless someone else still holds it; the context's readers then find none.
  std::vector<llm::Message> result;
  logical.reset();
  if (owned.use_count() == 1) {
    result = std::move(*owned);
  } else {
    result.reserve(owned->size() + 1 + calls.size());
    llm::AppendCopies(result, *owned);
  }
  owned.reset();
  result.reserve(result.size() + 1 + calls.size());
  llm::Message assistant;
  assistant.Role = llm::Role::Assistant;
  assistant.Content = llm::MakeContent<llm::TextContent>(std::move(answer));
  assistant.ToolCalls = std::move(calls);
  assistant.ReasoningContent = std::move(reasoning);
  assistant.EncryptedContent = std::move(encrypted);
  assistant.PreviousResponseID = responseID;
  assistant.Usage = view.CurrentTurnInfo().Usage;
  result.push_back(std::move(assistant));
  auto post = a.postProcess(ctx, std::move(result));
  if (post.Err) {
    auto r = applyAfterProviderResponse(ctx, interceptors, view, std::move(post.Messages), post.Err);
    base::Error err = r.Err ? r.Err : post.Err;
    auto r2 = applyAfterChatModel(ctx, interceptors, view, std::move(r.Messages), err);
    return {{}, r2.Err ? r2.Err : err};
  }
  if (!post.Messages.empty()) {
    for (const auto& i : interceptors) i->OnMessageEnd(ctx, view, post.Messages.back());
  }
  auto r = applyAfterProviderResponse(ctx, interceptors, view, std::move(post.Messages), {});
  if (r.Err) return {{}, r.Err};
  r = applyAfterChatModel(ctx, interceptors, view, std::move(r.Messages), {});
  if (r.Err) return {{}, r.Err};
  result = std::move(r.Messages);

  if (result.empty() || result.back().ToolCalls.empty()) return {std::move(result), ErrAgentTurnFinish};

  // The batch works on the assistant message's own calls: rewrites by the tool-call execution show
  // in the returned list.
  std::vector<llm::ToolCall>& batchCalls = result.back().ToolCalls;
  const size_t n = batchCalls.size();
  ToolCallBatchCallback* batchCb = cb.ToolCallBatches();
  base::Time batchStart{};
  if (batchCb) {
    batchStart = a.clock_->Now();
    batchCb->OnToolCallsGenerated(ch, batchCalls);
  }
  // An answer cut at its length limit may have cut its calls too: none of them runs (each is
  // reported skipped), and the model is told why in their results.
  const bool cutByLength = finishReason == llm::FinishReasonLength;
  if (cutByLength) {
    pkg::logs::WithContext(ctx)
        ->WithFields({"finish_reason", finishReason, "tool_calls", static_cast<int64_t>(n)})
        ->Warn("tool calls of an answer cut at its length limit not run");
  }
  std::vector<bool> parallel(n);
  for (size_t i = 0; i < n && !cutByLength; ++i) parallel[i] = parallelSafe(a, ctx, batchCalls[i]);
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
  toolBatch batch;
  batch.results.resize(n);
  batch.errors.resize(n);
  batch.started.assign(n, false);
  {
    // Each call goes to the pool, and this task then joins them in order, running itself each
    // one no pool thread has started yet: a turn never waits for a call queued behind it, and a
    // call it waits for only waits for earlier ones, which are done or running by then. Once
    // every call is joined none runs any more; a pool task still queued for one that the turn
    // ran itself finds it taken and ends, and nothing waits for it.
    std::vector<std::unique_ptr<base::BesideTask<bool>>> calls;
    calls.reserve(n);
    for (size_t i = 0; i < n && !cutByLength; ++i) {
      calls.push_back(std::make_unique<base::BesideTask<bool>>([&, i] {
        bool holdsShared = false, holdsExclusive = false;
        auto runCall = [&] {
          if (parallel[i]) {
            batch.exclusive.lock_shared();
            holdsShared = true;
          } else {
            base::Signal wake;
            auto s1 = waitFor[i].OnFire([wake] { wake.Fire(); });
            auto s2 = ctx.Done().OnFire([wake] { wake.Fire(); });
            wake.Wait();
            // A stopped turn starts no waiting call, even when its turn came at the same time:
            // an earlier call that gave up on the context fires its done signal too.
            if (ctx.Done().Fired() || !waitFor[i].Fired()) return;
            batch.exclusive.lock();
            holdsExclusive = true;
          }
          {
            std::lock_guard l(batch.mu);
            if (batch.wrapUp) return;
            batch.started[i] = true;
          }
          ToolOutput out = callTool(a, ctx, batchCalls[i], ch, view);
          std::lock_guard l(batch.mu);
          if (base::Is(out.Err, ErrAgentTurnFinish)) batch.wrapUp = true;
          batch.results[i] = std::move(out.Content);
          batch.errors[i] = std::move(out.Err);
        };
        std::exception_ptr thrown;
        try {
          runCall();
        } catch (...) {
          thrown = std::current_exception();
        }
        if (holdsShared) batch.exclusive.unlock_shared();
        if (holdsExclusive) batch.exclusive.unlock();
        if (!parallel[i]) doneSig[i].Fire();
        if (thrown) {
          pkg::logs::WithContext(ctx)
              ->WithFields({"tool_name", batchCalls[i].Function.Name})
              ->Errorf("tool call panic recovered: %v", thrownValue(thrown));
          std::lock_guard l(batch.mu);
          batch.results[i] =
              llm::MakeContent<llm::TextContent>(base::Sprintf(toolPanicText, batchCalls[i].Function.Name));
          batch.errors[i] = {};
        }
        return true;
      }));
    }
    for (auto& call : calls) (void)call->Join();
  }

  std::vector<llm::Message> toolMessages;
  toolMessages.reserve(n);
  base::Error interrupt;
  bool finish = false;
  std::lock_guard l(batch.mu);
  for (size_t i = 0; i < n; ++i) {
    const llm::ToolCall& call = batchCalls[i];
    llm::Message m;
    m.Role = llm::Role::Tool;
    m.Name = call.Function.Name;
    m.ToolCallID = call.ID;
    if (batch.started[i]) {
      const base::Error& err = batch.errors[i];
      if (const auto* ie = base::As<InterruptError>(err)) {
        if (!interrupt) {
          InterruptError filled = *ie;
          if (filled.ToolCallID.empty()) filled.ToolCallID = call.ID;
          if (filled.ToolName.empty()) filled.ToolName = call.Function.Name;
          interrupt = NewInterruptError(std::move(filled));
        }
      } else if (base::Is(err, ErrAgentTurnFinish)) {
        finish = true;
      } else if (err) {
        return {{}, err};
      }
      m.Content = isNilMessageContent(batch.results[i])
                      ? llm::MakeContent<llm::TextContent>(std::string(toolNoContentText))
                      : batch.results[i];
    } else {
      auto skipped = llm::MakeContent<llm::TextContent>(
          std::string(cutByLength ? toolCutByLengthText : toolSkippedText));
      if (batchCb) {
        cb.OnToolCallEnd(ch, ToolResult{.Call = call,
                                        .Status = std::string(ToolStatusSkipped),
                                        .Content = skipped,
                                        .StartedAt = batchStart,
                                        .EndedAt = a.clock_->Now()});
      }
      m.Content = std::move(skipped);
    }
    toolMessages.push_back(std::move(m));
  }
  for (auto& m : toolMessages) result.push_back(std::move(m));
  if (interrupt) return {std::move(result), interrupt};
  if (finish) return {std::move(result), ErrAgentTurnFinish};
  return {std::move(result), {}};
}

}  // namespace internal

}  // namespace rer_over::ollmagent::agents
