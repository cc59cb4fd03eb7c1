// One tool call (lookup, argument decoding and repair, interceptors, the tool, reports) and the
// shrinking of the history before a model call.
#include <chrono>
#include <exception>
#include <optional>

#include "base/fmt.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/agents/agent_internal.h"
#include "rer-over/ollmagent/agents/json_repair.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/ollmagent/llm/streams.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace rer_over::ollmagent::agents {

namespace {

constexpr std::string_view toolNotFoundText = "工具调用失败: 工具%s不存在";
constexpr std::string_view toolArgumentsIllegalText = "因json解析错误，工具调用失败，原始参数为: %s";

// decodeArguments decodes text (empty: no arguments) as one JSON object.
base::Error decodeArguments(std::string_view text, ToolArguments& args) {
  auto decoded = ToolArguments::Decode(text);
  if (!decoded) {
    args = ToolArguments();
    return decoded.error();
  }
  args = std::move(*decoded);
  return {};
}

double secondsBetween(base::Time from, base::Time to) {
  return std::chrono::duration<double>(to - from).count();
}

// limitOffloader cuts the history of the first model call it sees; later calls pass unchanged.
class limitOffloader final : public Offloader {
 public:
  limitOffloader(Limitations limits, llm::TokenizerPtr tokenizer)
      : limits_(limits), tokenizer_(tokenizer ? std::move(tokenizer) : llm::NewTokenizer("")) {}

  std::vector<llm::Message> Offload(const base::Context& ctx, std::vector<llm::Message> messages) override {
    if (offloaded_) return messages;
    offloaded_ = true;
    return offloadOnce(ctx, std::move(messages));
  }

 private:
  struct round {
    std::vector<llm::Message> messages;
    int64_t tokens = 0;
  };

  std::vector<llm::Message> offloadOnce(const base::Context& ctx, std::vector<llm::Message> messages) const {
    if (messages.empty()) return messages;
    auto log = pkg::logs::WithContext(ctx)->WithFields(
        {"max_rounds", limits_.GetHistoryRounds(), "input_tokens", limits_.GetInputTokens()});
    std::vector<llm::Message> system;
    std::vector<round> rounds;
    bool open = false;
    int64_t sum = 0;
    for (const auto& m : messages) {
      const std::string text = m.Text();
      const int64_t tokens = text.empty() ? 0 : tokenizer_->StringTokenLength(text);
      if (m.Role == llm::Role::System) {
        system.push_back(m);
        sum += tokens;
        continue;
      }
      if (!open || m.Role == llm::Role::User) {
        rounds.emplace_back();
        open = true;
      }
      rounds.back().messages.push_back(m);
      rounds.back().tokens += tokens;
    }
    const auto maxRounds = static_cast<size_t>(std::max<int64_t>(limits_.GetHistoryRounds(), 0));
    size_t first = 0;
    if (rounds.size() > maxRounds) {
      log->Warnf("messages rounds exceed, total round count: %d", static_cast<int64_t>(rounds.size()));
      first = rounds.size() - maxRounds;
    }
    size_t keepFrom = rounds.size();
    for (size_t i = rounds.size(); i > first; --i) {
      sum += rounds[i - 1].tokens;
      if (sum > limits_.GetInputTokens()) {
        log->Warnf("messages tokens exceed, current tokens count: %d", sum);
        break;
      }
      keepFrom = i - 1;
    }
    if (keepFrom >= rounds.size()) {
      log->Error("<ALERT> cutting history failed");
      return messages;
    }
    std::vector<llm::Message> out = std::move(system);
    for (size_t i = keepFrom; i < rounds.size(); ++i) {
      for (auto& m : rounds[i].messages) out.push_back(std::move(m));
    }
    return out;
  }

  Limitations limits_;
  llm::TokenizerPtr tokenizer_;
  bool offloaded_ = false;
};

// offloadAndDetectRewrite: the offloader's list and whether it differs from the input.
std::pair<std::vector<llm::Message>, bool> offloadAndDetectRewrite(const base::Context& ctx,
                                                                   Offloader& offloader,
                                                                   std::vector<llm::Message> messages) {
  const size_t before = messages.size();
  const std::string beforeJSON = llm::MarshalMessages(messages);
  auto out = offloader.Offload(ctx, std::move(messages));
  if (out.size() != before) return {std::move(out), true};
  const bool changed = llm::MarshalMessages(out) != beforeJSON;
  return {std::move(out), changed};
}

}  // namespace

OffloaderPtr NewLimitOffloader(Limitations limits, llm::TokenizerPtr tokenizer) {
  return std::make_shared<limitOffloader>(limits, std::move(tokenizer));
}

namespace internal {

bool isNilMessageContent(const llm::ContentPtr& c) { return c == nullptr; }

std::vector<llm::Message> offloadMessages(FunctionCallAgent& a, const base::Context& ctx,
                                          std::vector<llm::Message> messages, Channel& ch) {
  OffloaderPtr offloader = a.offloader_;
  if (!offloader) return messages;
  if (auto* co = offloader->ChannelTaker()) co->WithChannel(ch);
  const size_t before = messages.size();
  // Whether the offloader rewrote the list matters only to a controller that follows rewrites:
  // without one, the list is not encoded twice to find out.
  std::vector<llm::Message> out;
  if (auto* pc = a.cacheController_ ? a.cacheController_->PrefixCache() : nullptr) {
    auto [offloaded, changed] = offloadAndDetectRewrite(ctx, *offloader, std::move(messages));
    if (changed) pc->NotifyContextRewritten(ctx, "compact");
    out = std::move(offloaded);
  } else {
    out = offloader->Offload(ctx, std::move(messages));
  }
  if (out.size() < before) {
    a.observer_->OnContextCompact(
        ctx, {.RoundsBefore = static_cast<int64_t>(before), .RoundsAfter = static_cast<int64_t>(out.size())});
  }
  return out;
}

base::Error interruptFor(const InterruptError& asked, const llm::ToolCall& call) {
  // The record is shared and immutable as an error value; a filled copy replaces it.
  InterruptError filled = asked;
  if (filled.ToolCallID.empty()) filled.ToolCallID = call.ID;
  if (filled.ToolName.empty()) filled.ToolName = call.Function.Name;
  return NewInterruptError(std::move(filled));
}

// toolCallRun is one call of callTool, step by step: it opens the call's spans, runs the call
// (lookup, arguments, before-hooks, the tool, after-hooks), reports its end and records what it
// observed.
class toolCallRun {
 public:
  toolCallRun(FunctionCallAgent& a, const base::Context& ctx, llm::ToolCall& call, Channel& ch,
              RunningAgent& view)
      : a_(a),
        call_(call),
        view_(view),
        start_(a.clock_->Now()),
        reportName_(call.Function.Name),
        params_(a.names()) {
    openSpans(ctx, ch);
  }

  // invoke runs the call: a result for the model, or the error that ends it.
  ToolOutput invoke() {
    a_.callback_->OnToolCallStart(*wrapper_, call_);
    ToolPtr tool = a_.lookupTool(call_.Function.Name);
    if (!tool) return unknownTool();
    ToolArguments args;
    if (auto failed = readArguments(args)) return std::move(*failed);
    for (const auto& i : a_.interceptors_) i->OnToolExecutionStart(toolCtx_, view_, call_);
    endHookDue_ = true;
    if (auto stopped = beforeToolCall(args)) return std::move(*stopped);
    ToolOutput result = tool->Call(*wrapper_, args);
    if (result.Content) {
      result.Content = llm::RedactContent(toolCtx_, llm::RedactorFromContext(toolCtx_), result.Content);
    }
    return afterToolCall(std::move(result));
  }

  // reportEnd tells the callback how the call ended and returns the error it reported.
  base::Error reportEnd(const ToolOutput& out, std::exception_ptr thrown) {
    base::Error reported;
    if (thrown) {
      reported = base::Errorf("%w: %v", ErrPanic, thrownValue(thrown));
      status_ = ToolStatusFailed;
    } else if (base::Is(out.Err, ErrAgentTurnFinish) || base::As<InterruptError>(out.Err)) {
      status_ = ToolStatusAborted;
    } else if (out.Err) {
      status_ = ToolStatusFailed;
    }
    if (!reported) reported = out.Err ? out.Err : spanErr_;
    a_.callback_->OnToolCallEnd(*wrapper_, ToolResult{.Call = call_,
                                                      .Status = status_,
                                                      .Content = out.Content,
                                                      .Err = reported,
                                                      .StartedAt = start_,
                                                      .EndedAt = a_.clock_->Now()});
    return reported;
  }

  // observe tells the interceptors, the observer, the spans and the metrics how the call ended; a
  // tool's failure content reaches the model as its text.
  void observe(ToolOutput& out, bool thrown, const base::Error& reported) {
    if (!spanErr_ && !base::Is(out.Err, ErrAgentTurnFinish)) spanErr_ = out.Err;
    if (!spanErr_ && thrown) spanErr_ = reported;
    const auto* toolErr = std::get_if<llm::ToolFailureContent>(out.Content.get());
    if (!spanErr_ && toolErr) spanErr_ = toolErr->ToolError();
    if (endHookDue_) {
      const base::Error endErr = spanErr_ ? spanErr_ : out.Err;
      for (const auto& i : a_.interceptors_)
        i->OnToolExecutionEnd(toolCtx_, view_, call_, out.Content, endErr);
    }
    const std::string output = out.Content ? out.Content->Text() : std::string();
    const base::Time end = a_.clock_->Now();
    a_.observer_->OnToolEnd(toolCtx_,
                            {.Name = reportName_,
                             .Output = output,
                             .Duration = std::chrono::duration_cast<base::Duration>(end - start_)},
                            spanErr_);
    if (spanErr_) kitSpan_->RecordError(spanErr_);
    if (execSpan_) {
      std::vector<sdktracer::EndOption> opts;
      if (spanErr_) opts.push_back(sdktracer::WithError(spanErr_));
      execSpan_->Complete({.OutputJSON = output, .DurationSeconds = secondsBetween(start_, end)},
                          std::move(opts));
    }
    kitSpan_->End();
    a_.tracer_->CollectMCPToolsDuration(reportName_, params_.ProductName, params_.IntentionCode, spanErr_,
                                        secondsBetween(start_, end));
    if (toolErr) out.Content = llm::MakeContent<llm::TextContent>(out.Content->Text());
    if (repaired_) {
      a_.tracer_->CollectToolArgsRepair(
          reportName_, !spanErr_ || base::Is(spanErr_, ErrAgentTurnFinish) ? "call_success" : "call_failed");
    }
  }

 private:
  // openSpans starts the call's tracing span (and the execute-tool span when no observer
  // records it), tells the observer the call starts and wraps the channel in the call's context.
  void openSpans(const base::Context& ctx, Channel& ch) {
    const llm::ChatModelPtr model = a_.Model();
    auto [kitCtx, kitSpan] = tracing::GlobalTracer()->StartSpan(
        ctx, call_.Function.Name, std::string(tracing::SpanKindToolCall),
        {tracing::WithAttributes("tool.name", call_.Function.Name, "tool.args", call_.Function.Arguments)});
    kitSpan_ = std::move(kitSpan);
    toolCtx_ = tracing::InjectAttributes(kitCtx, "tool.name", call_.Function.Name, "tool.args",
                                         call_.Function.Arguments);
    if (a_.observerIsNoop()) {
      auto [c, s] = sdktracer::Tracer().StartExecuteTool(
          toolCtx_, {.Name = call_.Function.Name,
                     .CallID = call_.ID,
                     .InputJSON = llm::RedactString(toolCtx_, call_.Function.Arguments),
                     .UserID = params_.UserID,
                     .AgentName = params_.Agent,
                     .ConversationID = params_.SessionID,
                     .Model = model ? model->Name() : std::string()});
      toolCtx_ = c;
      execSpan_ = s;
    }
    toolCtx_ = a_.observer_->OnToolStart(
        toolCtx_, {.Name = call_.Function.Name, .CallID = call_.ID, .Args = call_.Function.Arguments});
    base::Context chanCtx = call_.ID.empty() ? toolCtx_ : withToolCallID(toolCtx_, call_.ID);
    wrapper_ = NewSpanAwareChannel(ch, chanCtx);
  }

  // unknownTool is the result of a call to a tool the agent does not have.
  ToolOutput unknownTool() {
    reportName_ = "unknown";
    status_ = ToolStatusFailed;
    pkg::logs::WithContext(toolCtx_)->WithFields({"tool_name", call_.Function.Name})->Error("ToolNotFound");
    spanErr_ = toolModelError("ToolNotFound", "tool not found", ErrToolNotFound);
    return {llm::MakeContent<llm::TextContent>(base::Sprintf(toolNotFoundText, call_.Function.Name)), {}};
  }

  // readArguments decodes the call's arguments into args, repairing broken JSON where it can (the
  // call then carries the repaired text); arguments beyond repair give the result that says so.
  std::optional<ToolOutput> readArguments(ToolArguments& args) {
    base::Error decodeErr = decodeArguments(call_.Function.Arguments, args);
    if (!decodeErr) return std::nullopt;
    const std::string raw = call_.Function.Arguments;
    auto fixed = RepairJSON(raw);
    if (fixed && !decodeArguments(*fixed, args)) {
      repaired_ = true;
      pkg::logs::WithContext(toolCtx_)
          ->WithFields({"tool_name", call_.Function.Name, "raw_arguments", llm::RedactString(toolCtx_, raw),
                        "fixed_arguments", llm::RedactString(toolCtx_, *fixed)})
          ->Warn("ToolArgumentsRepaired");
      call_.Function.Arguments = *fixed;
      return std::nullopt;
    }
    status_ = ToolStatusFailed;
    spanErr_ = toolModelError("ToolInvalidArgument", "tool invalid argument", ErrToolInvalidArgument);
    const std::string redacted = llm::RedactString(toolCtx_, raw);
    pkg::logs::WithContext(toolCtx_)
        ->WithError(decodeErr)
        ->WithFields({"tool_name", call_.Function.Name, "raw_arguments", redacted})
        ->Error("ToolArgumentsIllegal");
    call_.Function.Arguments = "{}";
    return ToolOutput{llm::MakeContent<llm::TextContent>(base::Sprintf(toolArgumentsIllegalText, redacted)),
                      {}};
  }

  // beforeToolCall runs the before-hooks, which may rewrite the call's arguments (args then holds
  // the rewritten ones) or block it; a blocked call or broken rewrite gives its result.
  std::optional<ToolOutput> beforeToolCall(ToolArguments& args) {
    const std::string argsBefore = call_.Function.Arguments;
    auto rewrite = applyBeforeToolCall(toolCtx_, a_.interceptors_, view_, call_);
    if (rewrite.Err) {
      if (const auto* blocked = base::As<ToolBlockedError>(rewrite.Err)) {
        status_ = ToolStatusFailed;
        spanErr_ = rewrite.Err;
        if (!isNilMessageContent(blocked->Content)) return ToolOutput{blocked->Content, {}};
        return ToolOutput{llm::MakeContent<llm::TextContent>(blocked->Reason), {}};
      }
      return ToolOutput{nullptr, rewrite.Err};
    }
    if (rewrite.Call.ID != call_.ID || rewrite.Call.Function.Name != call_.Function.Name) {
      return ToolOutput{nullptr, base::New("BeforeToolCall cannot change tool identity")};
    }
    call_ = std::move(rewrite.Call);
    if (decodeArguments(call_.Function.Arguments, args)) {
      status_ = ToolStatusFailed;
      spanErr_ = toolModelError("ToolInvalidArgument", "tool invalid argument", ErrToolInvalidArgument);
      call_.Function.Arguments = "{}";
      return ToolOutput{llm::MakeContent<llm::TextContent>(
                            base::Sprintf(toolArgumentsIllegalText, llm::RedactString(toolCtx_, argsBefore))),
                        {}};
    }
    return std::nullopt;
  }

  // afterToolCall runs the after-hooks on the tool's result: the result ("success" for none), or
  // the error that ends the call, an interrupt filled with the call's id and name.
  ToolOutput afterToolCall(ToolOutput result) {
    auto after =
        applyAfterToolCall(toolCtx_, a_.interceptors_, view_, std::move(result.Content), call_, result.Err);
    if (!after.Err || base::Is(after.Err, ErrAgentTurnFinish)) {
      if (isNilMessageContent(after.Content)) after.Content = llm::MakeContent<llm::TextContent>("success");
      return after;
    }
    if (const auto* ie = base::As<InterruptError>(after.Err)) return {nullptr, interruptFor(*ie, call_)};
    return {nullptr, after.Err};
  }

  FunctionCallAgent& a_;
  llm::ToolCall& call_;
  RunningAgent& view_;
  const base::Time start_;
  std::string reportName_;
  const FunctionCallAgent::runNames params_;
  tracing::SpanPtr kitSpan_;
  base::Context toolCtx_;
  sdktracer::ExecuteToolSpanPtr execSpan_;
  std::unique_ptr<Channel> wrapper_;
  ToolStatus status_{ToolStatusSucceeded};
  base::Error spanErr_;
  bool repaired_ = false;
  bool endHookDue_ = false;
};

ToolOutput callTool(FunctionCallAgent& a, const base::Context& ctx, llm::ToolCall& call, Channel& ch,
                    RunningAgent& view) {
  toolCallRun run(a, ctx, call, ch, view);
  ToolOutput out;
  std::exception_ptr thrown;
  try {
    out = run.invoke();
  } catch (...) {
    thrown = std::current_exception();
  }
  const base::Error reported = run.reportEnd(out, thrown);
  run.observe(out, thrown != nullptr, reported);
  if (thrown) std::rethrow_exception(thrown);
  return out;
}

}  // namespace internal

}  // namespace rer_over::ollmagent::agents
