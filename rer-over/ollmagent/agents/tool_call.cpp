// One tool call (lookup, argument decoding and repair, interceptors, the tool, reports) and the
// shrinking of the history before a model call.
#include <chrono>
#include <exception>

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

ToolOutput callTool(FunctionCallAgent& a, const base::Context& ctx, llm::ToolCall& call, Channel& ch,
                    RunningAgent& view) {
  const base::Time start = a.clock_->Now();
  std::string reportName = call.Function.Name;
  const llm::Parameters params = a.Parameters();
  const llm::ChatModelPtr model = a.Model();

  auto [kitCtx, kitSpan] = tracing::GlobalTracer()->StartSpan(
      ctx, call.Function.Name, std::string(tracing::SpanKindToolCall),
      {tracing::WithAttributes("tool.name", call.Function.Name, "tool.args", call.Function.Arguments)});
  base::Context toolCtx = tracing::InjectAttributes(kitCtx, "tool.name", call.Function.Name, "tool.args",
                                                    call.Function.Arguments);
  sdktracer::ExecuteToolSpanPtr execSpan;
  if (a.observerIsNoop()) {
    auto [c, s] = sdktracer::Tracer().StartExecuteTool(
        toolCtx, {.Name = call.Function.Name,
                  .CallID = call.ID,
                  .InputJSON = llm::RedactString(toolCtx, call.Function.Arguments),
                  .UserID = params.UserID,
                  .AgentName = params.Agent,
                  .ConversationID = params.SessionID,
                  .Model = model ? model->Name() : std::string()});
    toolCtx = c;
    execSpan = s;
  }
  toolCtx = a.observer_->OnToolStart(
      toolCtx, {.Name = call.Function.Name, .CallID = call.ID, .Args = call.Function.Arguments});

  base::Context chanCtx = call.ID.empty() ? toolCtx : withToolCallID(toolCtx, call.ID);
  std::unique_ptr<Channel> wrapper = NewSpanAwareChannel(ch, chanCtx);

  ToolStatus status(ToolStatusSucceeded);
  base::Error spanErr;
  bool repaired = false;
  bool endHookDue = false;
  ToolOutput out;

  auto body = [&]() -> ToolOutput {
    a.callback_->OnToolCallStart(*wrapper, call);
    ToolPtr tool = a.lookupTool(call.Function.Name);
    if (!tool) {
      reportName = "unknown";
      status = ToolStatusFailed;
      pkg::logs::WithContext(toolCtx)->WithFields({"tool_name", call.Function.Name})->Error("ToolNotFound");
      spanErr = toolModelError("ToolNotFound", "tool not found", ErrToolNotFound);
      return {llm::MakeContent<llm::TextContent>(base::Sprintf(toolNotFoundText, call.Function.Name)), {}};
    }
    ToolArguments args;
    if (base::Error decodeErr = decodeArguments(call.Function.Arguments, args)) {
      const std::string raw = call.Function.Arguments;
      auto fixed = RepairJSON(raw);
      if (fixed && !decodeArguments(*fixed, args)) {
        repaired = true;
        pkg::logs::WithContext(toolCtx)
            ->WithFields({"tool_name", call.Function.Name, "raw_arguments", llm::RedactString(toolCtx, raw),
                          "fixed_arguments", llm::RedactString(toolCtx, *fixed)})
            ->Warn("ToolArgumentsRepaired");
        call.Function.Arguments = *fixed;
      } else {
        status = ToolStatusFailed;
        spanErr = toolModelError("ToolInvalidArgument", "tool invalid argument", ErrToolInvalidArgument);
        const std::string redacted = llm::RedactString(toolCtx, raw);
        pkg::logs::WithContext(toolCtx)
            ->WithError(decodeErr)
            ->WithFields({"tool_name", call.Function.Name, "raw_arguments", redacted})
            ->Error("ToolArgumentsIllegal");
        call.Function.Arguments = "{}";
        return {llm::MakeContent<llm::TextContent>(base::Sprintf(toolArgumentsIllegalText, redacted)), {}};
      }
    }
    for (const auto& i : a.interceptors_) i->OnToolExecutionStart(toolCtx, view, call);
    endHookDue = true;
    const std::string argsBefore = call.Function.Arguments;
    auto rewrite = applyBeforeToolCall(toolCtx, a.interceptors_, view, call);
    if (rewrite.Err) {
      if (const auto* blocked = base::As<ToolBlockedError>(rewrite.Err)) {
        status = ToolStatusFailed;
        spanErr = rewrite.Err;
        if (!isNilMessageContent(blocked->Content)) return {blocked->Content, {}};
        return {llm::MakeContent<llm::TextContent>(blocked->Reason), {}};
      }
      return {nullptr, rewrite.Err};
    }
    if (rewrite.Call.ID != call.ID || rewrite.Call.Function.Name != call.Function.Name) {
      return {nullptr, base::New("BeforeToolCall cannot change tool identity")};
    }
    call = std::move(rewrite.Call);
    if (decodeArguments(call.Function.Arguments, args)) {
      status = ToolStatusFailed;
      spanErr = toolModelError("ToolInvalidArgument", "tool invalid argument", ErrToolInvalidArgument);
      call.Function.Arguments = "{}";
      return {llm::MakeContent<llm::TextContent>(
                  base::Sprintf(toolArgumentsIllegalText, llm::RedactString(toolCtx, argsBefore))),
              {}};
    }
    ToolOutput result = tool->Call(*wrapper, args);
    if (result.Content)
      result.Content = llm::RedactContent(toolCtx, llm::RedactorFromContext(toolCtx), result.Content);
    auto after =
        applyAfterToolCall(toolCtx, a.interceptors_, view, std::move(result.Content), call, result.Err);
    if (!after.Err || base::Is(after.Err, ErrAgentTurnFinish)) {
      if (isNilMessageContent(after.Content)) after.Content = llm::MakeContent<llm::TextContent>("success");
      return after;
    }
    if (base::As<InterruptError>(after.Err)) {
      // The record is shared and immutable as an error value; a filled copy replaces it.
      InterruptError filled = *base::As<InterruptError>(after.Err);
      if (filled.ToolCallID.empty()) filled.ToolCallID = call.ID;
      if (filled.ToolName.empty()) filled.ToolName = call.Function.Name;
      return {nullptr, NewInterruptError(std::move(filled))};
    }
    return {nullptr, after.Err};
  };

  std::exception_ptr thrown;
  try {
    out = body();
  } catch (...) {
    thrown = std::current_exception();
  }

  // End report.
  base::Error reported;
  if (thrown) {
    reported = base::Errorf("%w: %v", ErrPanic, thrownValue(thrown));
    status = ToolStatusFailed;
  } else if (base::Is(out.Err, ErrAgentTurnFinish) || base::As<InterruptError>(out.Err)) {
    status = ToolStatusAborted;
  } else if (out.Err) {
    status = ToolStatusFailed;
  }
  if (!reported) reported = out.Err ? out.Err : spanErr;
  a.callback_->OnToolCallEnd(*wrapper, ToolResult{.Call = call,
                                                  .Status = status,
                                                  .Content = out.Content,
                                                  .Err = reported,
                                                  .StartedAt = start,
                                                  .EndedAt = a.clock_->Now()});

  // Observation.
  if (!spanErr && !base::Is(out.Err, ErrAgentTurnFinish)) spanErr = out.Err;
  if (!spanErr && thrown) spanErr = reported;
  const auto* toolErr = std::get_if<llm::ToolFailureContent>(out.Content.get());
  if (!spanErr && toolErr) spanErr = toolErr->ToolError();
  if (endHookDue) {
    const base::Error endErr = spanErr ? spanErr : out.Err;
    for (const auto& i : a.interceptors_) i->OnToolExecutionEnd(toolCtx, view, call, out.Content, endErr);
  }
  const std::string output = out.Content ? out.Content->Text() : std::string();
  const base::Time end = a.clock_->Now();
  a.observer_->OnToolEnd(toolCtx,
                         {.Name = reportName,
                          .Output = output,
                          .Duration = std::chrono::duration_cast<base::Duration>(end - start)},
                         spanErr);
  if (spanErr) kitSpan->RecordError(spanErr);
  if (execSpan) {
    std::vector<sdktracer::EndOption> opts;
    if (spanErr) opts.push_back(sdktracer::WithError(spanErr));
    execSpan->Complete({.OutputJSON = output, .DurationSeconds = secondsBetween(start, end)},
                       std::move(opts));
  }
  kitSpan->End();
  a.tracer_->CollectMCPToolsDuration(reportName, params.ProductName, params.IntentionCode, spanErr,
                                     secondsBetween(start, end));
  if (toolErr) out.Content = llm::MakeContent<llm::TextContent>(out.Content->Text());
  if (repaired) {
    a.tracer_->CollectToolArgsRepair(
        reportName, !spanErr || base::Is(spanErr, ErrAgentTurnFinish) ? "call_success" : "call_failed");
  }
  if (thrown) std::rethrow_exception(thrown);
  return out;
}

}  // namespace internal

}  // namespace rer_over::ollmagent::agents
