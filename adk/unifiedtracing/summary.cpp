#include <chrono>

#include "adk/unifiedtracing/unifiedtracing.h"

namespace adk::unifiedtracing {

namespace {

struct summarySpanStart {
  tracer::StartChatOpts opts;
  std::vector<otel::Attribute> attrs;
  std::optional<SpanCaptureOptions> capture;
};

summarySpanStart summaryStart(const base::Context& ctx, const std::string& agentName,
                              const std::string& modelName, const std::vector<llm::Message>& messages,
                              const InvokeOpts* opts) {
  summarySpanStart s;
  InvokeOpts none;
  const InvokeOpts& o = opts ? *opts : none;
  s.capture = o.captureOptions(ctx);
  s.opts = {.Model = modelName,
            .AgentName = agentName.empty() ? std::string(DefaultAgentName) : agentName,
            .InputMessages = ToInputMessages(messages)};
  s.attrs = internal::captureChatInput(ctx, s.opts, s.capture);
  if (!o.SandboxType.empty()) s.attrs.push_back(otel::StringAttribute("gen_ai.sandbox.type", o.SandboxType));
  return s;
}

// finishSummarySpan records the generation's outcome on the chat span and completes it.
void finishSummarySpan(const base::Context& ctx, tracer::ChatSpan& span, const std::string& modelName,
                       const base::Result<SummaryOutput>& out, double seconds,
                       const std::optional<SpanCaptureOptions>& capture) {
  const base::Error err = out ? base::Error() : out.error();
  span.SetStreamComplete(!err ? "completed" : base::Is(err, base::Canceled) ? "cancelled" : "error");
  tracer::ChatResult r{.ResponseModel = modelName, .DurationSeconds = seconds};
  if (out) {
    r.InputTokens = out->Usage.PromptTokens;
    r.OutputTokens = out->Usage.CompletionTokens;
    if (!out->Summary.empty()) {
      r.OutputMessages = {conventions::OutputMessage{
          .Role = "assistant",
          .Parts = std::vector<conventions::Part>{conventions::TextPart{.Content = out->Summary}}}};
    }
  }
  auto attrs = internal::captureChatOutput(ctx, r, capture);
  if (!attrs.empty()) span.SetAttributes(std::move(attrs));
  std::vector<tracer::EndOption> end;
  if (err) end.push_back(tracer::WithError(err));
  span.Complete(r, std::move(end));
}

double secondsFrom(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

base::Result<SummaryOutput> ObserveSummaryGenerate(const base::Context& ctx, const tracer::Tracer& t,
                                                   const std::string& agentName, const std::string& modelName,
                                                   const SummaryGenerate& generate,
                                                   const std::vector<llm::Message>& messages,
                                                   const InvokeOpts* opts) {
  if (!t) return generate(ctx);
  const auto started = std::chrono::steady_clock::now();
  auto s = summaryStart(ctx, agentName, modelName, messages, opts);
  auto [spanCtx, span] = t.StartChat(ctx, std::move(s.opts), {tracer::WithAttributes(std::move(s.attrs))});
  auto out = generate(spanCtx);
  if (span) finishSummarySpan(ctx, *span, modelName, out, secondsFrom(started), s.capture);
  return out;
}

base::Result<SummaryOutput> ObserveSummaryGenerateClient(
    const base::Context& ctx, const client::ClientTracerPtr& ct, const std::string& agentName,
    const std::string& modelName, const SummaryGenerate& generate, const std::vector<llm::Message>& messages,
    const InvokeOpts* opts) {
  if (!ct) return generate(ctx);
  const auto started = std::chrono::steady_clock::now();
  auto s = summaryStart(ctx, agentName, modelName, messages, opts);
  auto [spanCtx, span] = ct->StartChat(ctx, std::move(s.opts), {tracer::WithAttributes(std::move(s.attrs))});
  auto out = generate(spanCtx);
  if (span && span->Span)
    finishSummarySpan(ctx, *span->Span, modelName, out, secondsFrom(started), s.capture);
  return out;
}

}  // namespace adk::unifiedtracing
