#include <functional>
#include <utility>

#include "adk/unifiedtracing/unifiedtracing.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::unifiedtracing {

namespace {

namespace v3 = rer_over::ollmagent::agui::v3;

std::vector<otel::Attribute> invokeSandboxAttrs(const InvokeOpts& opts) {
  if (opts.SandboxType.empty()) return {};
  return {otel::StringAttribute("gen_ai.sandbox.type", opts.SandboxType)};
}

// prepareInvokeContext validates the options and forces the run's trace: a forced id of the
// context wins over the options'; a current span of another trace gives way to one that only holds
// the forced trace id, so the invocation span starts in that trace without a parent.
std::pair<base::Context, base::Error> prepareInvokeContext(const base::Context& ctx, const InvokeOpts& opts) {
  if (auto err = opts.Validate()) return {ctx, err};
  base::Context out = ctx;
  auto forced = tracer::ForcedTraceIDFromContext(out);
  if (!forced) {
    auto [withID, err] = WithTraceID(out, opts.TraceID);
    if (err) return {withID, err};
    out = withID;
    forced = tracer::ForcedTraceIDFromContext(out);
  }
  if (forced && otel::SpanContextFromContext(out).traceID != *forced) {
    otel::SpanContext only;
    only.traceID = *forced;
    out = otel::ContextWithSpanContext(out, only);
  }
  return {out, {}};
}

// sendTraceInit announces the invocation span's trace on ch; nothing for a span context without
// valid ids (a tracer that records nothing).
void sendTraceInit(agents::Channel& ch, const base::Context& spanCtx, const InvokeOpts& opts) {
  const otel::SpanContext sc = otel::SpanContextFromContext(spanCtx);
  if (!sc.traceID.IsValid() || !sc.spanID.IsValid()) return;
  auto ev = std::make_shared<v3::TraceInit>();
  ev->TraceID = sc.traceID.String();
  ev->SpanID = sc.spanID.String();
  ev->ConversationID = opts.ConversationID;
  ev->UserID = opts.UserID;
  ev->AgentName = opts.ResolvedAgentName();
  ch.Send(agents::UIEvent(std::move(ev)));
}

// runInvocation runs inner inside the invocation span that start opens: start gets the prepared
// context and gives the span's context and the completion of the span (null without a span).
using invocationStart =
    std::function<std::pair<base::Context, std::function<void(std::vector<tracer::EndOption>)>>(
        const base::Context&)>;
base::Error runInvocation(agents::Agent& inner, agents::Channel& ch, const InvokeOpts& opts,
                          const invocationStart& start) {
  auto [ctx, err] = prepareInvokeContext(ch.Context(), opts);
  if (err) return err;
  auto [spanCtx, complete] = start(ctx);
  auto wrapped = agents::NewSpanAwareChannel(ch, spanCtx);
  sendTraceInit(*wrapped, spanCtx, opts);
  base::Error runErr = inner.Run(*wrapped);
  if (complete) {
    std::vector<tracer::EndOption> end;
    if (runErr) end.push_back(tracer::WithError(runErr));
    complete(std::move(end));
  }
  return runErr;
}

class invokeAgent final : public agents::Agent {
 public:
  invokeAgent(std::shared_ptr<agents::Agent> inner, tracer::Tracer t, InvokeOpts opts)
      : inner_(std::move(inner)), tr_(std::move(t)), opts_(std::move(opts)) {}

  base::Error Run(agents::Channel& ch) override {
    return runInvocation(*inner_, ch, opts_, [this](const base::Context& prepared) {
      const base::Context ctx = tracer::ContextWithTracer(prepared, tr_);
      auto [spanCtx, span] =
          tr_.StartInvokeAgent(ctx, opts_.toStartOpts(), {tracer::WithAttributes(invokeSandboxAttrs(opts_))});
      std::function<void(std::vector<tracer::EndOption>)> complete;
      if (span) complete = [span](std::vector<tracer::EndOption> end) { span->Complete(std::move(end)); };
      return std::pair{spanCtx, complete};
    });
  }

 private:
  std::shared_ptr<agents::Agent> inner_;
  tracer::Tracer tr_;
  InvokeOpts opts_;
};

class invokeAgentClient final : public agents::Agent {
 public:
  invokeAgentClient(std::shared_ptr<agents::Agent> inner, client::ClientTracerPtr ct, InvokeOpts opts)
      : inner_(std::move(inner)), ct_(std::move(ct)), opts_(std::move(opts)) {}

  base::Error Run(agents::Channel& ch) override {
    return runInvocation(*inner_, ch, opts_, [this](const base::Context& ctx) {
      auto [spanCtx, span] = ct_->StartInvokeAgent(ctx, opts_.toStartOpts(),
                                                   {tracer::WithAttributes(invokeSandboxAttrs(opts_))});
      std::function<void(std::vector<tracer::EndOption>)> complete;
      if (span && span->Span)
        complete = [span](std::vector<tracer::EndOption> end) { span->Complete(std::move(end)); };
      return std::pair{spanCtx, complete};
    });
  }

 private:
  std::shared_ptr<agents::Agent> inner_;
  client::ClientTracerPtr ct_;
  InvokeOpts opts_;
};

}  // namespace

base::Error InvokeOpts::Validate() const {
  if (!SandboxType.empty() && SandboxType != "cloud" && SandboxType != "local") {
    return base::New("unifiedtracing: sandbox type must be cloud or local");
  }
  if (Capture) {
    if (auto err = Capture->Validate()) return base::Errorf("unifiedtracing: capture: %w", err);
  }
  return {};
}

std::string InvokeOpts::ResolvedAgentName() const {
  return AgentName.empty() ? std::string(DefaultAgentName) : AgentName;
}

std::optional<SpanCaptureOptions> InvokeOpts::captureOptions(const base::Context& ctx) const {
  if (!Capture) return std::nullopt;
  SpanCaptureOptions out = *Capture;
  if (out.UserID.empty()) out.UserID = UserID;
  if (out.UserID.empty()) out.UserID = tracer::SpanContextFromContext(ctx).UserID;
  return out;
}

tracer::StartInvokeAgentOpts InvokeOpts::toStartOpts() const {
  return {.Name = ResolvedAgentName(),
          .AgentID = AgentID,
          .Role = Role,
          .Model = Model,
          .Provider = Provider,
          .UserID = UserID,
          .ConversationID = ConversationID};
}

std::string CompactAgentName(const std::string& agentName) {
  return (agentName.empty() ? std::string(DefaultAgentName) : agentName) + "/compact";
}

std::pair<base::Context, base::Error> WithTraceID(const base::Context& ctx, const std::string& traceID) {
  if (traceID.empty()) return {ctx, {}};
  auto [out, err] = tracer::WithForcedTraceID(ctx, traceID);
  if (err) return {out, base::Errorf("unifiedtracing: trace ID: %w", err)};
  return {out, {}};
}

std::shared_ptr<agents::Agent> WrapAgent(std::shared_ptr<agents::Agent> agent, tracer::Tracer t,
                                         InvokeOpts opts) {
  if (!agent || !t) return agent;
  return std::make_shared<invokeAgent>(std::move(agent), std::move(t), std::move(opts));
}

std::shared_ptr<agents::Agent> WrapAgentClient(std::shared_ptr<agents::Agent> agent,
                                               client::ClientTracerPtr ct, InvokeOpts opts) {
  if (!agent || !ct) return agent;
  return std::make_shared<invokeAgentClient>(std::move(agent), std::move(ct), std::move(opts));
}

}  // namespace adk::unifiedtracing
