#include "unified-tracing/sdk/tracer/tracer.h"

#include <cstdlib>

#include "base/fmt.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::tracer {
namespace {

const base::ContextKey<tracer::SpanContext> spanCtxKey("tracer.spancontext");
const base::ContextKey<Tracer> tracerCtxKey("tracer.tracer");

// pendingCompaction travels by reference; a null reference is the cleared marker.
struct pendingCompaction {
  int64_t rounds = 0;
};
const base::ContextKey<std::shared_ptr<const pendingCompaction>> pendingCompactionCtxKey("tracer.pendingcompaction");
const base::ContextKey<otel::TraceID> forcedTraceIDContextKey("tracer.forcedtraceid");

}  // namespace

bool SpanContext::Empty() const {
  return Model.empty() && Provider.empty() && UserID.empty() && CorpID.empty() && AgentName.empty() &&
         ConversationID.empty();
}

tracer::SpanContext SpanContextFromContext(const base::Context& ctx) {
  if (const auto* sc = ctx.Value(spanCtxKey)) return *sc;
  return {};
}

base::Context ContextWithSpanContext(const base::Context& ctx, tracer::SpanContext sc) {
  if (sc.Empty()) return ctx;
  return base::WithValue(ctx, spanCtxKey, std::move(sc));
}

SpanContext mergeSpanContext(const SpanContext& parent, const SpanContext& o) {
  auto pick = [](const std::string& a, const std::string& b) { return a.empty() ? b : a; };
  return {.Model = pick(o.Model, parent.Model),
          .Provider = pick(o.Provider, parent.Provider),
          .UserID = pick(o.UserID, parent.UserID),
          .CorpID = pick(o.CorpID, parent.CorpID),
          .AgentName = pick(o.AgentName, parent.AgentName),
          .ConversationID = pick(o.ConversationID, parent.ConversationID)};
}

base::Context ContextWithPendingCompaction(const base::Context& ctx, int64_t rounds) {
  if (rounds <= 0) return ctx;
  return base::WithValue(ctx, pendingCompactionCtxKey,
                         std::shared_ptr<const pendingCompaction>(std::make_shared<pendingCompaction>(pendingCompaction{rounds})));
}

std::optional<int64_t> pendingCompactionFromContext(const base::Context& ctx) {
  const auto* p = ctx.Value(pendingCompactionCtxKey);
  if (!p || !*p || (*p)->rounds <= 0) return std::nullopt;
  return (*p)->rounds;
}

base::Context clearPendingCompaction(const base::Context& ctx) {
  return base::WithValue(ctx, pendingCompactionCtxKey, std::shared_ptr<const pendingCompaction>());
}

std::pair<base::Context, base::Error> WithForcedTraceID(const base::Context& ctx, std::string_view traceID) {
  auto id = otel::TraceIDFromHex(traceID);
  if (!id) return {ctx, base::Errorf("tracer: forced trace id: %w", id.error())};
  return {base::WithValue(ctx, forcedTraceIDContextKey, *id), {}};
}

std::optional<otel::TraceID> ForcedTraceIDFromContext(const base::Context& ctx) {
  const auto* id = ctx.Value(forcedTraceIDContextKey);
  if (!id || !id->IsValid()) return std::nullopt;
  return *id;
}

SpanOption WithAttributes(std::vector<otel::Attribute> attrs) {
  return [attrs = std::move(attrs)](spanConfig& c) {
    c.attributes.insert(c.attributes.end(), attrs.begin(), attrs.end());
  };
}

SpanOption WithSpanKind(otel::SpanKind kind) {
  return [kind](spanConfig& c) { c.kind = kind; };
}

SpanOption WithLinks(std::vector<otel::Link> links) {
  return [links = std::move(links)](spanConfig& c) { c.links.insert(c.links.end(), links.begin(), links.end()); };
}

SpanOption WithStartTime(base::Time t) {
  return [t](spanConfig& c) { c.startTime = t; };
}

SpanOption WithParent(SpanPtr parent) {
  return [parent = std::move(parent)](spanConfig& c) { c.parent = parent; };
}

spanConfig applySpanOptions(const std::vector<SpanOption>& opts) {
  spanConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

bool hasExplicitParent(const std::vector<SpanOption>& opts) { return applySpanOptions(opts).parent != nullptr; }

EndOption WithError(base::Error err, std::vector<std::string> errorTypes) {
  return [err = std::move(err), errorTypes = std::move(errorTypes)](endConfig& c) {
    c.err = err;
    if (!errorTypes.empty() && !errorTypes.front().empty()) c.errorType = errorTypes.front();
  };
}

EndOption WithEndTime(base::Time t) {
  return [t](endConfig& c) { c.timestamp = t; };
}

EndOption WithStackTrace() {
  return [](endConfig& c) { c.stackTrace = true; };
}

EndOption WithRawEndOptions(std::vector<otel::SpanEndOption> opts) {
  return [opts = std::move(opts)](endConfig& c) { c.rawOpts.insert(c.rawOpts.end(), opts.begin(), opts.end()); };
}

endConfig applyEndOptions(const std::vector<EndOption>& opts) {
  endConfig c;
  for (const auto& o : opts) {
    if (o) o(c);
  }
  return c;
}

TracerOption WithPipeline(pipeline::ProcessorPtr processor, std::optional<pipeline::Stage> stage) {
  return [processor = std::move(processor), stage](tracerBuilder& b) {
    b.pipeline = processor;
    b.stage = stage ? *stage : pipeline::DefaultStage(processor.get());
  };
}

TracerOption WithoutAsyncSanitize() {
  return [](tracerBuilder& b) {
    b.asyncQueue = nullptr;
    b.asyncExplicit = true;
  };
}

TracerOption WithAsyncQueue(pipeline::AsyncQueuePtr queue) {
  return [queue = std::move(queue)](tracerBuilder& b) { b.asyncQueue = queue; };
}

TracerOption WithName(std::string name) {
  return [name = std::move(name)](tracerBuilder& b) { b.name = name; };
}

TracerOption WithVersion(std::string version) {
  return [version = std::move(version)](tracerBuilder& b) { b.version = version; };
}

TracerOption WithRecorder(meter::RecorderPtr recorder, meter::Labels labels) {
  return [recorder = std::move(recorder), labels = std::move(labels)](tracerBuilder& b) {
    b.recorder = recorder;
    b.labels = labels;
  };
}

TracerOption WithChatRoundTracker(meter::ChatRoundTrackerPtr tracker) {
  return [tracker = std::move(tracker)](tracerBuilder& b) { b.chatRoundTracker = tracker; };
}

TracerOption WithTraceSampling(SamplingSource source) {
  return [source = std::move(source)](tracerBuilder& b) { b.traceSampling = source; };
}

TracerOption WithServiceName(std::string name) {
  return [name = std::move(name)](tracerBuilder& b) { b.serviceName = name; };
}

namespace internal {

std::vector<SpanOption> typedSpanOptions(std::vector<otel::Attribute> attrs, std::vector<SpanOption> caller) {
  std::vector<SpanOption> out{tracer::WithSpanKind(otel::SpanKind::Internal), tracer::WithAttributes(std::move(attrs))};
  for (auto& o : caller) out.push_back(std::move(o));
  return out;
}

void addText(std::vector<otel::Attribute>& attrs, const char* key, const std::string& value) {
  if (!value.empty()) attrs.push_back(otel::StringAttribute(key, value));
}

bool wantsDefaultQueue(const tracerBuilder& b) {
  if (!b.pipeline || b.asyncExplicit || b.asyncQueue) return false;
  const char* v = std::getenv("ZEB_SDK_PROCESSOR_ENABLED");
  return !(v && std::string_view(v) == "off");
}

}  // namespace internal

Tracer NewTracer(otel::TracerProviderPtr provider, std::vector<TracerOption> opts) {
  tracerBuilder b;
  for (const auto& o : opts) {
    if (o) o(b);
  }
  if (internal::wantsDefaultQueue(b)) b.asyncQueue = pipeline::NewAsyncQueue(b.pipeline, pipeline::DefaultAsyncSanitizeConfig());
  auto s = std::make_shared<Tracer::state>();
  if (provider) {
    std::vector<otel::TracerOption> topts;
    if (!b.version.empty()) topts.push_back(otel::WithInstrumentationVersion(b.version));
    s->inner = provider->Tracer(b.name, std::move(topts));
  }
  if (!s->inner) s->inner = otel::NewNoopTracer();
  s->b = std::move(b);
  return Tracer(std::move(s));
}

std::pair<base::Context, SpanPtr> Tracer::Start(const base::Context& ctx, const std::string& name,
                                                std::vector<SpanOption> opts) const {
  return startTyped(ctx, name, opts, [](otel::SpanPtr raw, const tracer::Tracer& t) {
    return std::make_shared<Span>(std::move(raw), t);
  });
}

std::pair<base::Context, SpanPtr> Tracer::startTyped(const base::Context& ctx, const std::string& name,
                                                     const std::vector<SpanOption>& opts, const spanMaker& make) const {
  if (!s_) {
    auto [c, raw] = otel::NewNoopTracer()->Start(ctx, name);
    return {c, make(raw, tracer::Tracer())};
  }
  const spanConfig cfg = applySpanOptions(opts);
  base::Context parentCtx = ctx;
  if (cfg.parent && cfg.parent->Raw()) parentCtx = tracer::ContextWithSpan(ctx, cfg.parent);
  otel::SpanPtr parent = otel::SpanFromContext(parentCtx);
  const otel::SpanContext parentSC = parent->SpanContext();

  std::vector<otel::SpanStartOption> startOpts;
  if (cfg.kind != otel::SpanKind::Unspecified) startOpts.push_back(otel::WithSpanKind(cfg.kind));
  if (!cfg.attributes.empty()) startOpts.push_back(otel::WithAttributes(cfg.attributes));
  if (!cfg.links.empty()) startOpts.push_back(otel::WithLinks(cfg.links));
  if (cfg.startTime != base::Time{}) startOpts.push_back(otel::WithStartTime(cfg.startTime));
  auto [innerCtx, raw] = s_->inner->Start(parentCtx, name, std::move(startOpts));

  SpanPtr span = make(raw, *this);
  span->latchSamplingSignals(cfg.attributes);
  span->inheritCaptureUserID(innerCtx, parent);
  span->inheritCaptureCorpID(innerCtx, parent);
  if (const std::string corp = span->CaptureCorpID(); !corp.empty()) {
    span->SetAttributes({otel::StringAttribute("metadata.corp_id", corp)});
  }
  span->SetParentSpan(parent);

  base::Context out = ContextWithTracer(tracer::ContextWithSpan(innerCtx, span), *this);
  log::FrameworkLogger()->Debugable(out, [&] {
    const otel::SpanContext sc = raw->SpanContext();
    if (parentSC.IsValid()) {
      return base::Sprintf("tracer: span started span=%s traceID=%s spanID=%s parentSpanID=%s", name,
                           sc.traceID.String(), sc.spanID.String(), parentSC.spanID.String());
    }
    return base::Sprintf("tracer: span started span=%s traceID=%s spanID=%s (root)", name, sc.traceID.String(),
                         sc.spanID.String());
  });
  return {std::move(out), std::move(span)};
}

pipeline::ProcessorPtr Tracer::Pipeline() const { return s_ ? s_->b.pipeline : nullptr; }
pipeline::Stage Tracer::PipelineStage() const { return s_ ? s_->b.stage : pipeline::StageNone; }
meter::RecorderPtr Tracer::Recorder() const { return s_ ? s_->b.recorder : nullptr; }
meter::Labels Tracer::RecorderLabels() const { return s_ ? s_->b.labels : meter::Labels{}; }
meter::ChatRoundTrackerPtr Tracer::ChatRoundTracker() const { return s_ ? s_->b.chatRoundTracker : nullptr; }
pipeline::AsyncQueuePtr Tracer::AsyncQueue() const { return s_ ? s_->b.asyncQueue : nullptr; }

const SamplingSource& Tracer::TraceSampling() const {
  static const SamplingSource none;
  return s_ ? s_->b.traceSampling : none;
}

std::string Tracer::ServiceName() const { return s_ ? s_->b.serviceName : std::string(); }
otel::TracerPtr Tracer::Inner() const { return s_ ? s_->inner : nullptr; }

base::Context ContextWithSpan(const base::Context& ctx, const SpanPtr& span) {
  if (!span) return ctx;
  return otel::ContextWithSpan(ctx, span);
}

base::Context ContextWithTracer(const base::Context& ctx, const Tracer& t) {
  if (!t) return ctx;
  return base::WithValue(ctx, tracerCtxKey, t);
}

Tracer TracerFromContext(const base::Context& ctx) {
  if (const auto* t = ctx.Value(tracerCtxKey)) return *t;
  return {};
}

}  // namespace unified_tracing::sdk::tracer
