// The run loop: preparation, model turns until an exit, steering input between turns, and the
// notices every way out sends.
#include <execinfo.h>

#include <exception>
#include <memory>
#include <optional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agent_internal.h"
#include "rer-over/ollmagent/llm/message_copy.h"
#include "rer-over/ollmagent/llm/metrics/metrics.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/aerror/aerror.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::agents {

namespace {

constexpr size_t panicStackBytes = 1024000;
// turnRoom is the room a turn's list is made with beyond the conversation: the answer and a few
// tool results.
constexpr size_t turnRoom = 8;

// currentStack is the calling task's stack, cut at panicStackBytes; the flag says it was cut.
std::pair<std::string, bool> currentStack() {
  void* frames[128];
  const int n = backtrace(frames, 128);
  std::string out;
  if (char** names = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += names[i];
      out += '\n';
    }
    free(names);  // NOLINT: backtrace_symbols allocates with malloc
  }
  if (out.size() >= panicStackBytes) {
    out.resize(panicStackBytes);
    return {out, true};
  }
  return {out, false};
}

}  // namespace

struct FunctionCallAgent::runState {
  Channel* caller = nullptr;
  base::Context ctx;
  std::unique_ptr<Channel> wrapper;
  std::unique_ptr<RunningAgent> view;
  std::vector<llm::Message> working;
  // lent: working was handed to the first model call as it is; the keeper makes it again.
  ReducedListKeeper* lent = nullptr;
  // reducedBy: the keeper of the reducer that made working, which takes it at the run's end.
  ReducedListKeeper* reducedBy = nullptr;
  size_t startMark = 0;
  bool markSet = false;
  bool agentStartPassed = false;
  base::Error endErr;
  tracing::SpanPtr kitRunSpan;
  sdktracer::InvokeAgentSpanPtr invokeSpan;
  std::string modelName, vendor;
  // The turn loop's state. keeper: the first model call may take the reduced list itself.
  ReducedListKeeper* keeper = nullptr;
  int turn = 0;
  int retryCount = 0;
  base::Error pending;  // the error of the turn being retried, told to the observer as the next starts
  bool retrying = false;
  std::string previousModel;
};

// turnState is one turn of the loop: its number, its context and spans, and what it gave.
struct FunctionCallAgent::turnState {
  int n = 0;
  base::Context ctx;
  tracing::SpanPtr kitSpan;
  sdktracer::SpanPtr span;
  internal::TurnResult result;
};

namespace internal {

std::vector<std::string> dynamicInputExtraText(const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const auto& raw : inputs) {
    auto members = base::json::Members(raw);
    if (!members) continue;
    std::string text;
    bool ok = true;
    for (const auto& m : *members) {
      if (m.key != "text") continue;
      const std::string_view v = base::TrimSpace(m.value);
      if (v == "null") continue;
      auto unquoted = base::json::Unquote(v);
      if (!unquoted) {
        ok = false;  // a "text" that is no string makes the input undecodable
        break;
      }
      text = std::move(*unquoted);
    }
    if (!ok) continue;
    text = std::string(base::TrimSpace(text));
    if (text.empty()) text = "请识别文件内容";
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace internal

FunctionCallAgent::appendResult FunctionCallAgent::appendDynamicInputs(const base::Context& ctx,
                                                                       std::vector<llm::Message> messages,
                                                                       Channel& ch, bool drainOrSeal) {
  DynamicInputChannel* dyn = ch.DynamicInputs();
  if (!dyn) return {std::move(messages), false, {}};
  std::vector<std::string> inputs = drainOrSeal ? dyn->DrainPendingInputsOrSeal() : dyn->DrainPendingInputs();
  if (inputs.empty()) return {std::move(messages), false, {}};
  if (!dynamicInputAppender_) return {std::move(messages), false, ErrDynamicInputWithoutAppender};
  auto appended = dynamicInputAppender_->AppendDynamicInputs(ctx, messages, inputs);
  if (!appended)
    return {std::move(messages), false, base::Errorf("append dynamic input: %w", appended.error())};
  if (auto extra = internal::dynamicInputExtraText(inputs); !extra.empty()) {
    std::lock_guard l(stateMu_);
    params_.ExtraText.insert(params_.ExtraText.end(), extra.begin(), extra.end());
  }
  return {std::move(*appended), true, {}};
}

RetryDecision FunctionCallAgent::shouldRetry(const base::Context& ctx, std::vector<llm::Message> messages,
                                             const base::Error& err) {
  if (!retrier_) return {std::move(messages), false};
  return retrier_->Retry(ctx, std::move(messages), err);
}

base::Error FunctionCallAgent::Run(Channel& ch) {
  base::Error res = run(ch);
  if (res == ErrAgentTurnFinish) return {};
  return res;
}

base::Error FunctionCallAgent::run(Channel& ch) {
  runState s;
  s.caller = &ch;
  std::vector<std::string> toolNames;
  {
    std::lock_guard l(stateMu_);
    for (auto& t : tools_) {
      if (!t.Function.Parameters.Required) t.Function.Parameters.Required.emplace();
    }
    params_.Tools = std::vector<llm::FunctionTool>();
    toolsDeclared_ = true;
    for (const auto& [name, tool] : toolsMap_) toolNames.push_back(name);
  }
  s.ctx = ch.Context();
  faultInjector_->Prepare();
  if (!toolNames.empty()) s.ctx = tracing::InjectAttributes(s.ctx, "agent.valid_tools", toolNames);
  if (!observerIsNoop()) {
    std::lock_guard l(stateMu_);
    if (!model_->ReportsToObserver()) {
      model_ =
          std::make_shared<observability::ObservingChatModel>(model_, observer_, toolCallsProcessor_, clock_);
    }
  }
  if (observer_) s.ctx = observability::WithObserver(s.ctx, observer_);
  {
    s.ctx = observer_->OnAgentRunStart(
        s.ctx,
        {.AgentName = names().Agent, .ModelName = Model()->Name(), .Tools = toolNames, .SubAgent = subAgent_});
  }

  base::Error result;
  try {
    auto [kitCtx, kitSpan] =
        tracing::GlobalTracer()->StartSpan(s.ctx, "AgentRun", std::string(tracing::SpanKindAgentRun));
    s.ctx = kitCtx;
    s.kitRunSpan = kitSpan;
    auto [agentCtx, invokeSpan] = startAgentSpan(s.ctx);
    s.ctx = agentCtx;
    s.invokeSpan = invokeSpan;
    s.wrapper = NewSpanAwareChannel(ch, s.ctx);
    s.view = std::make_unique<RunningAgent>(this, s.wrapper.get());
    if (auto* cs = retrier_ ? retrier_->ChannelTaker() : nullptr) cs->SetChannel(*s.wrapper);
    if (auto* cs = dynamicInputAppender_ ? dynamicInputAppender_->ChannelTaker() : nullptr)
      cs->SetChannel(*s.wrapper);
    if (auto* bs = retrier_ ? retrier_->BeforeRetryHook() : nullptr) {
      Channel* wrapper = s.wrapper.get();
      std::shared_ptr<Callback> cb = callback_;
      bs->SetBeforeRetry([cb, wrapper](const base::Error& err) {
        if (auto* rc = cb ? cb->Retries() : nullptr) rc->OnRetry(*wrapper, err);
      });
    }
    for (const auto& i : interceptors_) {
      if (base::Error err = i->BeforeAgentStart(s.ctx, *s.view)) {
        s.endErr = err;
        endRun(s, err, false, {});
        return err;
      }
    }
    s.agentStartPassed = true;
    result = runTurns(s);
  } catch (...) {
    const std::exception_ptr thrown = std::current_exception();
    const std::string value = internal::thrownValue(thrown);
    endRun(s, base::Errorf("%w: %v", ErrPanic, value), true, value);
    auto [stack, truncated] = currentStack();
    pkg::logs::WithContext(s.ctx)
        ->WithFields({"panic", value, "panic_type", internal::thrownTypeName(thrown), "agent",
                      names().Agent, "stack_size", static_cast<int64_t>(stack.size()), "stack_truncated",
                      truncated})
        ->Errorf("[FunctionCallAgent] recovered panic, stacktrace:\n%s", stack);
    s.endErr =
        pkg::aerror::AsError(pkg::aerror::New("AgentRunError", base::Sprintf("agent panic: %v", value)));
    observer_->OnAgentRunEnd(s.ctx, s.endErr);
    std::rethrow_exception(thrown);
  }
  endRun(s, result, false, {});
  return result;
}

void FunctionCallAgent::reclaimWorking(runState& s) {
  if (!s.lent) return;
  s.working = s.lent->LastReduced();
  s.lent = nullptr;
}

void FunctionCallAgent::endRun(runState& s, const base::Error& result, bool panicking, const std::string&) {
  reclaimWorking(s);
  if (s.markSet) {
    std::lock_guard l(stateMu_);
    appendedMessages_.clear();
    if (s.working.size() > s.startMark) {
      appendedMessages_.assign(s.working.begin() + static_cast<std::ptrdiff_t>(s.startMark), s.working.end());
    }
  }
  if (s.agentStartPassed) {
    for (const auto& i : interceptors_) i->OnAgentEnd(s.ctx, *s.view, s.endErr);
  }
  if (s.invokeSpan) {
    if (!panicking && (!result || base::Is(result, ErrAgentTurnFinish) || base::As<InterruptError>(result))) {
      s.invokeSpan->Complete();
    } else {
      s.invokeSpan->Complete({sdktracer::WithError(result)});
    }
  }
  if (s.kitRunSpan) s.kitRunSpan->End();
  if (!panicking) observer_->OnAgentRunEnd(s.ctx, s.endErr);
  // Nothing reads the list any more: its reducer may make the next run's in it.
  if (s.reducedBy && !panicking) s.reducedBy->KeepFinal(std::move(s.working));
}

base::Error FunctionCallAgent::runTurns(runState& s) {
  if (base::Error err = prepareWorking(s)) return failRun(s, err);
  while (s.turn < generateTimes_.load()) {
    if (std::optional<base::Error> end = runTurn(s)) return *end;
  }
  return stepLimitReached(s);
}

// Every exit of the run sets the end error with its result, except a normal finish and an interrupt.
base::Error FunctionCallAgent::failRun(runState& s, base::Error err) {
  s.endErr = err;
  return err;
}

base::Error FunctionCallAgent::settleRun(runState& s) {
  callback_->OnFinish(*s.wrapper);
  for (const auto& i : interceptors_) i->OnAgentSettled(s.ctx, *s.view);
  return {};
}

// prepareWorking makes the run's list: the system prompt and the stored messages, reduced, with
// the dynamic inputs added.
base::Error FunctionCallAgent::prepareWorking(runState& s) {
  Channel& wrapper = *s.wrapper;
  {
    std::vector<llm::Message> stored;
    llm::ContentPtr prompt;
    {
      std::lock_guard l(stateMu_);
      stored = messages_;
      prompt = systemPrompt_;
    }
    pkg::logs::WithContext(s.ctx)->Debug("after drop messages, length:", static_cast<int64_t>(stored.size()));
    if (prompt) {
      llm::Message sys;
      sys.Role = llm::Role::System;
      sys.Content = std::move(prompt);
      s.working.reserve(stored.size() + 1);
      s.working.push_back(std::move(sys));
      for (auto& m : stored) s.working.push_back(std::move(m));
    } else {
      s.working = std::move(stored);
    }
  }
  if (initialMessageReducer_)
    s.working = initialMessageReducer_->Reduce(s.ctx, std::move(s.working), wrapper);
  s.startMark = s.working.size();
  s.markSet = true;
  // The first model call takes the reduced list itself when its reducer can make it again and
  // nothing was added to it.
  s.keeper = initialMessageReducer_ ? initialMessageReducer_->Keeper() : nullptr;
  s.reducedBy = s.keeper;
  auto r = appendDynamicInputs(s.ctx, std::move(s.working), wrapper, false);
  s.working = std::move(r.Messages);
  if (r.Err) return r.Err;
  if (r.Appended) s.keeper = nullptr;
  auto model = Model();
  s.modelName = model->Name();
  s.vendor = model->Vender();
  return {};
}

// runTurn runs one model turn on a copy of the run's list and goes by how it ended.
std::optional<base::Error> FunctionCallAgent::runTurn(runState& s) {
  if (s.pending) noteRetry(s);
  turnState t = startTurn(s);
  // The turn works on a copy (the list stays as it is for a retry), made with room for the
  // answer and its calls' results, so that adding them moves nothing; the first takes the
  // reduced list itself when it can be made again.
  std::vector<llm::Message> given;
  if (s.keeper && t.n == 1) {
    given = std::move(s.working);
    s.working.clear();
    s.lent = s.keeper;
  } else {
    given.reserve(s.working.size() + turnRoom);
    llm::AppendCopies(given, s.working);
  }
  t.result = internal::generateOnce(*this, t.ctx, std::move(given), *s.wrapper, *s.view);

  // Only a turn that went on replaces the list; every other way needs it as it was (made again
  // when it was lent).
  if (base::Is(t.result.Err, ErrAgentTurnFinish)) return afterFinishedTurn(s, t);
  if (const auto* ie = base::As<InterruptError>(t.result.Err)) {
    reclaimWorking(s);
    endTurn(s, t, {}, false);
    InterruptError withMessages = *ie;
    withMessages.Messages = t.result.Messages;
    return NewInterruptError(std::move(withMessages));
  }
  if (t.result.Err) return afterFailedTurn(s, t);
  if (base::Error ctxErr = s.ctx.Err()) {
    reclaimWorking(s);
    endTurn(s, t, ctxErr, true);
    return failRun(s, ctxErr);
  }
  return afterTurnThatWentOn(s, t);
}

// noteRetry tells the observer the turn about to start retries the last one, and that the model
// fell back when the retry changed it.
void FunctionCallAgent::noteRetry(runState& s) {
  observer_->OnRetry(s.ctx, {.Err = s.pending});
  const std::string current = Model()->Name();
  if (!s.previousModel.empty() && s.previousModel != current) {
    observer_->OnModelFallback(s.ctx, {.ToModel = current, .Reason = internal::modelErrorCode(s.pending)});
  }
  s.pending = {};
}

// startTurn counts the turn, tells the observer and interceptors it starts and opens its spans.
FunctionCallAgent::turnState FunctionCallAgent::startTurn(runState& s) {
  turnState t;
  t.n = ++s.turn;
  pkg::logs::WithContext(s.ctx)->Debug("start generation, times:", static_cast<int64_t>(t.n));
  base::Context turnCtx = observer_->OnTurnStart(s.ctx, t.n);
  for (const auto& i : interceptors_) i->OnTurnStart(turnCtx, *s.view, t.n);
  auto [kitTurnCtx, kitTurnSpan] =
      tracing::GlobalTracer()->StartSpan(turnCtx, "AgentTurn", std::string(tracing::SpanKindAgentTurn));
  auto [sdkTurnCtx, turnSpan] = startTurnSpan(kitTurnCtx, t.n);
  t.ctx = sdkTurnCtx;
  t.kitSpan = std::move(kitTurnSpan);
  t.span = std::move(turnSpan);
  s.previousModel = Model()->Name();
  return t;
}

// endTurn ends the turn's spans and, when notify, tells the observer and interceptors it ended.
void FunctionCallAgent::endTurn(runState& s, turnState& t, const base::Error& err, bool notify) {
  t.kitSpan->End();
  endTurnSpan(t.span, err);
  if (!notify) return;
  observer_->OnTurnEnd(t.ctx, err);
  for (const auto& i : interceptors_) i->OnTurnEnd(t.ctx, *s.view, t.n, err);
}

// keepTurn ends a turn that went well and makes its list the run's.
void FunctionCallAgent::keepTurn(runState& s, turnState& t) {
  endTurn(s, t, {}, true);
  s.working = std::move(t.result.Messages);
  s.lent = nullptr;
  if (retrier_) retrier_->Reset();
}

// afterFinishedTurn settles a run whose turn finished it, unless steering input arrived for
// another turn.
std::optional<base::Error> FunctionCallAgent::afterFinishedTurn(runState& s, turnState& t) {
  keepTurn(s, t);
  Channel& wrapper = *s.wrapper;
  if (!s.working.empty() && s.working.back().Role == llm::Role::Tool) return settleRun(s);
  if (sealOnNaturalFinish_) {
    if (auto* sealer = wrapper.Sealer()) sealer->SealDynamicInputs();
    return settleRun(s);
  }
  auto r = appendDynamicInputs(s.ctx, std::move(s.working), wrapper, true);
  s.working = std::move(r.Messages);
  if (r.Err) return failRun(s, r.Err);
  if (!r.Appended) return settleRun(s);
  s.retryCount = 0;
  s.retrying = false;
  return std::nullopt;
}

// afterFailedTurn retries a failed turn when the interceptors and the retrier allow it, and
// otherwise fails the run with its error.
std::optional<base::Error> FunctionCallAgent::afterFailedTurn(runState& s, turnState& t) {
  const base::Error err = t.result.Err;
  RunningAgent& view = *s.view;
  reclaimWorking(s);
  endTurn(s, t, err, true);
  s.kitRunSpan->RecordError(err);
  RetryGate gate = internal::applyBeforeRetry(s.ctx, interceptors_, view, err);
  if (gate.Err) return failRun(s, gate.Err);
  RetryDecision d =
      shouldRetry(s.ctx, t.result.Messages.empty() ? s.working : std::move(t.result.Messages), err);
  const std::string code = internal::modelErrorCode(err);
  if (gate.Allowed && d.Retry) {
    if (!retrier_ || !retrier_->BeforeRetryHook()) {
      if (auto* rc = callback_ ? callback_->Retries() : nullptr) rc->OnRetry(*s.wrapper, err);
    }
    ++s.retryCount;
    llm::metrics::CollectLLMRetry(s.modelName, s.vendor, code, s.retryCount);
    for (const auto& i : interceptors_) i->AfterRetry(s.ctx, view, t.n, err);
    s.working = std::move(d.Messages);
    s.pending = err;
    s.retrying = true;
    return std::nullopt;
  }
  if (s.retrying && !s.ctx.Err())
    llm::metrics::CollectLLMRetryExhausted(s.modelName, s.vendor, code, s.retryCount);
  return failRun(s, err);
}

// afterTurnThatWentOn keeps the list of a turn that ran tool calls and adds the steering input
// that arrived meanwhile.
std::optional<base::Error> FunctionCallAgent::afterTurnThatWentOn(runState& s, turnState& t) {
  keepTurn(s, t);
  auto r = appendDynamicInputs(s.ctx, std::move(s.working), *s.wrapper, false);
  s.working = std::move(r.Messages);
  if (r.Err) return failRun(s, r.Err);
  s.retryCount = 0;
  s.retrying = false;
  return std::nullopt;
}

// stepLimitReached ends a run that used all its turns. A retry granted for the last allowed turn
// lands here with its error still pending: the run failed, so it ends with that error and the
// step-limit sentinel, both matchable.
base::Error FunctionCallAgent::stepLimitReached(runState& s) {
  if (s.pending) return failRun(s, base::Join(s.pending, ErrMaxGenerationExceed));
  if (onStepLimitReached_) {
    onStepLimitReached_(*s.wrapper);
    return settleRun(s);
  }
  return failRun(s, ErrMaxGenerationExceed);
}

}  // namespace rer_over::ollmagent::agents
