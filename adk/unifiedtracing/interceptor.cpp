#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "adk/unifiedtracing/unifiedtracing.h"
#include "base/clock.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::unifiedtracing {

namespace {

namespace logs = rer_over::pkg::logs;
using steadyTime = std::chrono::steady_clock::time_point;

double secondsSince(steadyTime t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string safeModelName(agents::RunningAgent& ra) { return ra.Agent() ? ra.ModelName() : std::string(); }

std::vector<otel::Attribute> sandboxAttrs(const InvokeOpts& opts) {
  if (opts.SandboxType.empty()) return {};
  return {otel::StringAttribute("gen_ai.sandbox.type", opts.SandboxType)};
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// displaced is what a span pushed out of its slot by a second opening hook ends with: no closing
// hook will reach it, and a span never ended is never exported.
const base::Error& displacedError() {
  static const base::Error err = base::New("unifiedtracing: span displaced by a later start before it ended");
  return err;
}

double firstTokenSeconds(const agents::ChatStreamEvent& ev, agents::RunningAgent& ra,
                         std::optional<steadyTime> at) {
  double ttft = ev.TTFTSeconds;
  if (ttft <= 0 && ra.Agent()) ttft = ra.CurrentTurnInfo().TTFTSeconds;
  if (ttft <= 0 && at) ttft = secondsSince(*at);
  return ttft;
}

agents::CurrentTurnInfo turnInfo(agents::RunningAgent& ra) {
  return ra.Agent() ? ra.CurrentTurnInfo() : agents::CurrentTurnInfo{};
}

// toolCallInterceptor holds the tool hooks both interceptors share: whichever closing hook comes
// first completes the call's span, the other finds no entry.
class toolCallInterceptor : public agents::BaseInterceptor {
 public:
  agents::ToolOutput AfterToolCall(const base::Context& ctx, agents::RunningAgent&, const llm::ToolCall& call,
                                   llm::ContentPtr result, const base::Error& err) final {
    completeToolCall(ctx, result, err, call);
    return {std::move(result), err};
  }
  void OnToolExecutionEnd(const base::Context& ctx, agents::RunningAgent&, const llm::ToolCall& call,
                          const llm::ContentPtr& result, const base::Error& err) final {
    completeToolCall(ctx, result, err, call);
  }

 protected:
  virtual void completeToolCall(const base::Context& ctx, const llm::ContentPtr& content,
                                const base::Error& hookErr, const llm::ToolCall& call) = 0;
};

tracer::StartChatOpts chatStartOpts(agents::RunningAgent& ra, const InvokeOpts& opts,
                                    const std::string& name) {
  return {.Model = safeModelName(ra),
          .Provider = opts.Provider,
          .UserID = opts.UserID,
          .AgentName = name,
          .ConversationID = opts.ConversationID};
}

// toolStart is a tool span's start: its options (the arguments moved out when captured) and its
// span options (the captured arguments and the sandbox attribute).
struct toolStart {
  tracer::StartExecuteToolOpts opts;
  std::vector<tracer::SpanOption> spanOpts;
};
toolStart toolStartOf(const base::Context& ctx, agents::RunningAgent& ra, const llm::ToolCall& call,
                      const InvokeOpts& opts, const std::string& name) {
  toolStart s{.opts = {.Name = call.Function.Name,
                       .CallID = call.ID,
                       .InputJSON = call.Function.Arguments,
                       .UserID = opts.UserID,
                       .AgentName = name,
                       .ConversationID = opts.ConversationID,
                       .Model = safeModelName(ra)}};
  auto attrs = internal::captureToolInput(ctx, s.opts, opts.captureOptions(ctx));
  for (auto& a : sandboxAttrs(opts)) attrs.push_back(std::move(a));
  s.spanOpts = {tracer::WithAttributes(std::move(attrs))};
  return s;
}

// toolEnd is what a tool span ends with: the tool error, the result, its JSON before capture and
// the captured output attributes.
struct toolEnd {
  base::Error err;
  tracer::ExecuteToolResult result;
  std::string output;
  std::vector<otel::Attribute> attrs;
};
toolEnd toolEndOf(const base::Context& ctx, const tracer::Tracer& t, const llm::ContentPtr& content,
                  const base::Error& hookErr, const llm::ToolCall& call, steadyTime startedAt,
                  const InvokeOpts& opts) {
  toolEnd e{
      .err = internal::toolObservationError(hookErr, content),
      .result = {.OutputJSON = internal::contentJSON(content), .DurationSeconds = secondsSince(startedAt)}};
  e.output = e.result.OutputJSON;
  e.attrs = internal::captureToolOutput(ctx, t, call.Function.Name, e.result, opts.captureOptions(ctx));
  return e;
}

// completeChat records how the model call ended and completes its span.
void completeChat(const base::Context& ctx, agents::RunningAgent& ra, tracer::ChatSpan& chat,
                  const std::vector<llm::Message>& messages, const base::Error& err,
                  std::optional<steadyTime> at, const std::string& status, const InvokeOpts& opts) {
  chat.SetStreamComplete(status);
  auto result =
      internal::buildChatResult(safeModelName(ra), messages, err, at ? secondsSince(*at) : 0, turnInfo(ra));
  auto attrs = internal::captureChatOutput(ctx, result, opts.captureOptions(ctx));
  if (!attrs.empty()) chat.SetAttributes(std::move(attrs));
  std::vector<tracer::EndOption> end;
  if (err) end.push_back(tracer::WithError(err));
  chat.Complete(result, std::move(end));
}

class vorbInterceptor final : public toolCallInterceptor {
 public:
  vorbInterceptor(tracer::Tracer t, InvokeOpts opts)
      : tr_(std::move(t)), agentName_(opts.ResolvedAgentName()), opts_(std::move(opts)) {}

  agents::MessagesResult BeforeChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                         std::vector<llm::Message> messages) override {
    auto [spanCtx, span] = tr_.StartChat(ctx, chatStartOpts(ra, opts_, agentName_),
                                         {tracer::WithAttributes(sandboxAttrs(opts_))});
    tracer::ChatSpanPtr old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(chat_, span);
      startAt_ = std::chrono::steady_clock::now();
    }
    if (old) {
      old->SetError(displacedError());
      old->End();
    }
    return {std::move(messages), {}};
  }

  agents::MessagesResult BeforeProviderRequest(const base::Context& ctx, agents::RunningAgent&,
                                               std::vector<llm::Message> messages) override {
    std::lock_guard l(mu_);
    if (!chat_) return {std::move(messages), {}};
    conventions::InputMessages mapped = ToInputMessages(messages);
    if (auto capture = opts_.captureOptions(ctx)) {
      std::vector<otel::Attribute> attrs;
      if (capture->CaptureInput && !mapped.empty())
        attrs = contentcapture::InputMessagesAttributes(ctx, mapped, *capture);
      if (!attrs.empty()) chat_->SetAttributes(std::move(attrs));
      return {std::move(messages), {}};
    }
    std::string userID = opts_.UserID.empty() ? tracer::SpanContextFromContext(ctx).UserID : opts_.UserID;
    if (tr_.AsyncQueue()) {
      chat_->AddPendingInputMessages(std::move(mapped), userID, tr_.PipelineStage(), nullptr);
    } else if (auto attrs = ::unified_tracing::sdk::pipeline::EncodeInputMessages(
                   tr_.Pipeline().get(), mapped, userID, tr_.PipelineStage(), nullptr);
               !attrs) {
      logs::WithContext(ctx)->Warnf("BeforeProviderRequest input capture failed: %v", attrs.error());
    } else {
      chat_->SetAttributes(std::move(*attrs));
    }
    return {std::move(messages), {}};
  }

  void OnFirstToken(const base::Context&, agents::RunningAgent& ra,
                    const agents::ChatStreamEvent& ev) override {
    tracer::ChatSpanPtr chat;
    std::optional<steadyTime> at;
    {
      std::lock_guard l(mu_);
      chat = chat_;
      at = startAt_;
    }
    if (chat) chat->SetTTFT(firstTokenSeconds(ev, ra, at));
  }

  agents::MessagesResult AfterChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                        std::vector<llm::Message> messages, const base::Error& err) override {
    tracer::ChatSpanPtr chat;
    std::optional<steadyTime> at;
    {
      std::lock_guard l(mu_);
      chat = std::exchange(chat_, nullptr);
      at = std::exchange(startAt_, std::nullopt);
    }
    if (!chat) return {std::move(messages), err};
    completeChat(ctx, ra, *chat, messages, err, at,
                 !err                            ? "completed"
                 : base::Is(err, base::Canceled) ? "cancelled"
                                                 : "error",
                 opts_);
    return {std::move(messages), err};
  }

  agents::ToolCallRewrite BeforeToolCall(const base::Context& ctx, agents::RunningAgent& ra,
                                         llm::ToolCall call) override {
    auto start = toolStartOf(ctx, ra, call, opts_, agentName_);
    auto [spanCtx, span] = tr_.StartExecuteTool(ctx, std::move(start.opts), std::move(start.spanOpts));
    tracer::ExecuteToolSpanPtr old;
    {
      std::lock_guard l(mu_);
      auto& slot = tools_[call.ID];
      old = std::exchange(slot.span, span);
      slot.startedAt = std::chrono::steady_clock::now();
    }
    if (old) old->Complete({}, {tracer::WithError(displacedError())});
    return {std::move(call), {}};
  }

 private:
  struct toolState {
    tracer::ExecuteToolSpanPtr span;
    steadyTime startedAt;
  };

  void completeToolCall(const base::Context& ctx, const llm::ContentPtr& content, const base::Error& hookErr,
                        const llm::ToolCall& call) override {
    toolState st;
    {
      std::lock_guard l(mu_);
      auto it = tools_.find(call.ID);
      if (it == tools_.end()) return;
      st = std::move(it->second);
      tools_.erase(it);
    }
    if (!st.span) return;
    auto e = toolEndOf(ctx, tr_, content, hookErr, call, st.startedAt, opts_);
    if (!e.attrs.empty()) st.span->SetAttributes(std::move(e.attrs));
    std::vector<tracer::EndOption> end;
    if (e.err) end.push_back(tracer::WithError(e.err));
    st.span->Complete(e.result, std::move(end));
  }

  tracer::Tracer tr_;
  std::string agentName_;
  InvokeOpts opts_;
  std::mutex mu_;
  tracer::ChatSpanPtr chat_;
  std::optional<steadyTime> startAt_;
  std::map<std::string, toolState> tools_;
};

// tally prints counts as "map[k:n k2:m]", keys sorted.
std::string tally(const std::map<std::string, int64_t>& counts) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, n] : counts) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + std::to_string(n);
  }
  return out + "]";
}

void countAs(std::map<std::string, int64_t>& counts, const std::string& type) { ++counts[type]; }

void countContent(std::map<std::string, int64_t>& counts, const llm::ContentPtr& c) {
  if (!c) return;
  const llm::MessageContent* p = c.get();
  if (std::get_if<llm::TextContent>(p)) {
    countAs(counts, "TextContent");
  } else if (std::get_if<llm::ImageContent>(p)) {
    countAs(counts, "ImageContent");
  } else if (std::get_if<llm::ImageDetailContent>(p)) {
    countAs(counts, "ImageDetailContent");
  } else if (std::get_if<llm::ImageRefContent>(p)) {
    countAs(counts, "ImageRefContent");
  } else if (std::get_if<llm::DocumentContent>(p)) {
    countAs(counts, "DocumentContent");
  } else if (const auto* m = std::get_if<llm::MultimodalContent>(p)) {
    countAs(counts, "MultimodalContent");
    for (const auto& e : m->Parts) countContent(counts, e);
  } else {
    countAs(counts, "MessageContent");
  }
}

std::string partType(const conventions::Part& p) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<T, conventions::GenericPart>) {
          return "generic";
        } else {
          return v.Type;
        }
      },
      p);
}

std::string valueText(const otel::AttributeValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string out;
          base::json::AppendFloat(out, x);
          return out;
        } else {
          return "[" + std::to_string(x.size()) + "]";
        }
      },
      v);
}

class clientInterceptor final : public toolCallInterceptor {
 public:
  clientInterceptor(client::ClientTracerPtr ct, InvokeOpts opts)
      : ct_(std::move(ct)), name_(opts.ResolvedAgentName()), opts_(std::move(opts)) {}

  void OnTurnStart(const base::Context& ctx, agents::RunningAgent&, int turn) override {
    if (!ct_) return;
    auto [turnCtx, span] =
        ct_->Start(ctx, base::Sprintf("agent_turn %d", turn), {tracer::WithAttributes(identityAttrs())});
    if (!span) return;
    client::ClientSpanPtr old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(turnSpan_, span);
      turnCtx_ = turnCtx;
    }
    if (old && old->Span) {
      old->Span->SetError(displacedError());
      old->End();
    }
  }

  void OnTurnEnd(const base::Context&, agents::RunningAgent&, int, const base::Error& err) override {
    client::ClientSpanPtr span;
    {
      std::lock_guard l(mu_);
      span = std::exchange(turnSpan_, nullptr);
      turnCtx_.reset();
    }
    if (!span || !span->Span) return;
    if (err) span->Span->SetError(err);
    span->End();
  }

  agents::MessagesResult BeforeChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                         std::vector<llm::Message> messages) override {
    const base::Context active = activeTurnContext(ctx);
    client::ClientChatSpanPtr span;
    if (ct_) {
      span = ct_->StartChat(active, chatStartOpts(ra, opts_, name_),
                            {tracer::WithAttributes(sandboxAttrs(opts_))})
                 .second;
    }
    client::ClientChatSpanPtr old;
    {
      std::lock_guard l(mu_);
      old = std::exchange(chat_, span);
      logInputDiagnostics(active, "before_chat_model", chat_, messages, nullptr, nullptr);
      startAt_ = std::chrono::steady_clock::now();
    }
    if (old && old->Span) {
      old->Span->SetError(displacedError());
      old->Span->End();
    }
    return {std::move(messages), {}};
  }

  agents::MessagesResult BeforeProviderRequest(const base::Context& hookCtx, agents::RunningAgent&,
                                               std::vector<llm::Message> messages) override {
    std::lock_guard l(mu_);
    const base::Context ctx = turnSpan_ ? *turnCtx_ : hookCtx;
    if (!chat_) {
      logInputDiagnostics(ctx, "provider_no_span", chat_, messages, nullptr, nullptr);
      return {std::move(messages), {}};
    }
    conventions::InputMessages mapped = ToInputMessages(messages);
    logInputDiagnostics(ctx, "provider_mapped", chat_, messages, &mapped, nullptr);
    if (!chat_->Span) return {std::move(messages), {}};
    if (auto capture = opts_.captureOptions(ctx)) {
      std::vector<otel::Attribute> attrs;
      if (capture->CaptureInput && !mapped.empty())
        attrs = contentcapture::InputMessagesAttributes(ctx, mapped, *capture);
      logInputDiagnostics(ctx, capture->CaptureInput ? "capture_written" : "capture_disabled", chat_,
                          messages, &mapped, &attrs);
      if (!attrs.empty()) chat_->Span->SetAttributes(std::move(attrs));
      return {std::move(messages), {}};
    }
    const tracer::Tracer& t = ct_->Tracer();
    std::string userID = opts_.UserID.empty() ? tracer::SpanContextFromContext(ctx).UserID : opts_.UserID;
    if (t.AsyncQueue()) {
      chat_->Span->AddPendingInputMessages(mapped, userID, t.PipelineStage(), nullptr);
      logInputDiagnostics(ctx, "sdk_queued", chat_, messages, &mapped, nullptr);
    } else if (auto attrs = ::unified_tracing::sdk::pipeline::EncodeInputMessages(
                   t.Pipeline().get(), mapped, userID, t.PipelineStage(), nullptr);
               !attrs) {
      logs::WithContext(ctx)->Warnf("BeforeProviderRequest input capture failed: %v", attrs.error());
    } else {
      logInputDiagnostics(ctx, "sdk_written", chat_, messages, &mapped, &*attrs);
      chat_->Span->SetAttributes(std::move(*attrs));
    }
    return {std::move(messages), {}};
  }

  void OnFirstToken(const base::Context&, agents::RunningAgent& ra,
                    const agents::ChatStreamEvent& ev) override {
    client::ClientChatSpanPtr chat;
    std::optional<steadyTime> at;
    {
      std::lock_guard l(mu_);
      chat = chat_;
      at = startAt_;
    }
    if (chat && chat->Span) chat->Span->SetTTFT(firstTokenSeconds(ev, ra, at));
  }

  agents::MessagesResult AfterChatModel(const base::Context& ctx, agents::RunningAgent& ra,
                                        std::vector<llm::Message> messages, const base::Error& err) override {
    client::ClientChatSpanPtr chat;
    std::optional<steadyTime> at;
    {
      std::lock_guard l(mu_);
      chat = std::exchange(chat_, nullptr);
      at = std::exchange(startAt_, std::nullopt);
    }
    if (!chat || !chat->Span) return {std::move(messages), err};
    std::string status = "completed";
    if (err) status = base::Contains(lower(err.Text()), "cancel") ? "cancelled" : "error";
    completeChat(ctx, ra, *chat->Span, messages, err, at, status, opts_);
    return {std::move(messages), err};
  }

  agents::ToolCallRewrite BeforeToolCall(const base::Context& hookCtx, agents::RunningAgent& ra,
                                         llm::ToolCall call) override {
    const base::Context ctx = activeTurnContext(hookCtx);
    auto start = toolStartOf(ctx, ra, call, opts_, name_);
    client::ClientExecuteToolSpanPtr span;
    if (ct_) span = ct_->StartExecuteTool(ctx, std::move(start.opts), std::move(start.spanOpts)).second;
    client::ClientExecuteToolSpanPtr old;
    {
      std::lock_guard l(mu_);
      auto& slot = tools_[call.ID];
      old = std::exchange(slot.span, span);
      slot.startedAt = std::chrono::steady_clock::now();
    }
    if (old) old->Complete({}, {tracer::WithError(displacedError())});
    return {std::move(call), {}};
  }

  // activeTurn: the open turn's SDK span, or null.
  tracer::SpanPtr activeTurn() {
    std::lock_guard l(mu_);
    return turnSpan_ ? turnSpan_->Span : nullptr;
  }

 private:
  struct toolState {
    client::ClientExecuteToolSpanPtr span;
    steadyTime startedAt;
  };

  base::Context activeTurnContext(const base::Context& ctx) {
    std::lock_guard l(mu_);
    return turnSpan_ && turnCtx_ ? *turnCtx_ : ctx;
  }

  std::vector<otel::Attribute> identityAttrs() const {
    std::vector<otel::Attribute> out = sandboxAttrs(opts_);
    out.push_back(otel::StringAttribute("gen_ai.agent.name", name_));
    if (!opts_.UserID.empty()) out.push_back(otel::StringAttribute("metadata.user_id", opts_.UserID));
    if (!opts_.ConversationID.empty())
      out.push_back(otel::StringAttribute("gen_ai.conversation.id", opts_.ConversationID));
    return out;
  }

  void completeToolCall(const base::Context& ctx, const llm::ContentPtr& content, const base::Error& hookErr,
                        const llm::ToolCall& call) override {
    toolState st;
    {
      std::lock_guard l(mu_);
      auto it = tools_.find(call.ID);
      if (it == tools_.end()) return;
      st = std::move(it->second);
      tools_.erase(it);
    }
    if (!st.span || !st.span->Span) return;
    const tracer::Tracer& t = ct_->Tracer();
    auto e = toolEndOf(ctx, t, content, hookErr, call, st.startedAt, opts_);
    const std::string status = e.err ? internal::classifyClientToolStatusFromErr(e.err)
                                     : internal::classifyClientToolStatusFromOutput(e.output);
    if (!e.attrs.empty()) st.span->Span->SetAttributes(std::move(e.attrs));
    std::vector<tracer::EndOption> end;
    if (!status.empty()) end.push_back(client::WithToolStatus(status, e.err));
    if (e.err) end.push_back(tracer::WithError(e.err));
    st.span->Complete(e.result, std::move(end));
  }

  // logInputDiagnostics writes one "[trace_input_diag]" line; called with mu_ held.
  void logInputDiagnostics(const base::Context& ctx, const std::string& stage,
                           const client::ClientChatSpanPtr& chat, const std::vector<llm::Message>& messages,
                           const conventions::InputMessages* mapped,
                           const std::vector<otel::Attribute>* attrs) const {
    std::string traceID, spanID;
    if (chat) {
      const otel::SpanContext sc = chat->Span ? chat->Span->SpanContext() : otel::SpanContext{};
      traceID = sc.traceID.String();
      spanID = sc.spanID.String();
    }
    std::map<std::string, int64_t> types, parts, lengths;
    for (const auto& m : messages) countContent(types, m.Content);
    if (mapped) {
      for (const auto& m : *mapped) {
        if (!m.Parts) continue;
        for (const auto& p : *m.Parts) ++parts[partType(p)];
      }
    }
    if (attrs) {
      for (const auto& a : *attrs) lengths[a.Key] = static_cast<int64_t>(valueText(a.Value).size());
    }
    logs::WithContext(ctx)->Infof(
        "[trace_input_diag] backend=client stage=%s trace_id=%s chat_span_id=%s chat_present=%t "
        "message_count=%d "
        "content_types=%v mapped_parts=%v attribute_lengths=%v",
        stage, traceID, spanID, chat != nullptr, static_cast<int64_t>(messages.size()), tally(types),
        tally(parts), tally(lengths));
  }

  client::ClientTracerPtr ct_;
  std::string name_;
  InvokeOpts opts_;
  std::mutex mu_;
  client::ClientChatSpanPtr chat_;
  std::optional<steadyTime> startAt_;
  std::map<std::string, toolState> tools_;
  client::ClientSpanPtr turnSpan_;
  std::optional<base::Context> turnCtx_;
};

bool looksLikeClientApprovalDenied(const std::string& lowered) {
  return base::Contains(lowered, "approval_denied") || base::Contains(lowered, "approval denied") ||
         base::Contains(lowered, "not approved");
}

}  // namespace

agents::InterceptorPtr NewInterceptorWithOptions(tracer::Tracer t, InvokeOpts opts) {
  return std::make_shared<vorbInterceptor>(std::move(t), std::move(opts));
}

agents::InterceptorPtr NewClientInterceptor(client::ClientTracerPtr ct, InvokeOpts opts) {
  return std::make_shared<clientInterceptor>(std::move(ct), std::move(opts));
}

base::Context ContextWithActiveTurn(const base::Context& ctx, const agents::InterceptorPtr& ic) {
  auto* c = dynamic_cast<clientInterceptor*>(ic.get());
  if (!c) return ctx;
  auto span = c->activeTurn();
  return span ? tracer::ContextWithSpan(ctx, span) : ctx;
}

namespace internal {

std::string classifyClientToolStatusFromErr(const base::Error& err) {
  if (!err) return "";
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  const std::string t = lower(err.Text());
  if (looksLikeClientApprovalDenied(t)) return "approval_denied";
  if (base::Contains(t, "timeout") || base::Contains(t, "deadline")) return "timeout";
  return "error";
}

std::string classifyClientToolStatusFromOutput(const std::string& output) {
  if (output.empty()) return "";
  if (auto members = base::json::Members(output)) {
    for (const auto& m : *members) {
      const std::string_view v = base::json::KindName(m.value) == "bool" ? m.value : std::string_view();
      if (m.key == "granted" && base::Contains(v, "false")) return "approval_denied";
    }
    for (const auto& m : *members) {
      if (m.key != "status" || base::json::KindName(m.value) != "string") continue;
      if (auto text = base::json::Unquote(m.value); text && lower(*text) == "timeout") return "timeout";
    }
  }
  if (looksLikeClientApprovalDenied(lower(output))) return "approval_denied";
  return "";
}

}  // namespace internal

}  // namespace adk::unifiedtracing
