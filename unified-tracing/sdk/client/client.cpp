#include "unified-tracing/sdk/client/client.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/detached.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "unified-tracing/sdk/client/otlp/otlp.h"

namespace unified_tracing::sdk::client {

namespace sdktrace = ::unified_tracing::sdk::otel::sdktrace;

namespace {

constexpr const char* kTracePrefix = "[TRACELOG] ";
constexpr const char* kSDKLanguage = "cpp";
constexpr const char* kSDKVersion = "1.1.0";

// floatText is a float's text form: the fewest digits that read back, plain for a decimal
// exponent from -4 to 5, else d.ddde±XX.
std::string floatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const size_t e = s.find('e');
  const int exp = std::atoi(s.c_str() + e + 1);
  if (exp >= -4 && exp <= 5) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return s;  // to_chars writes at least two exponent digits with their sign
}

template <class T, class F>
std::string bracketed(const std::vector<T>& vs, F each) {
  std::string out = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ' ';
    out += each(vs[i]);
  }
  return out + "]";
}

std::map<std::string, std::string> attrMap(const std::vector<otel::Attribute>& attrs) {
  std::map<std::string, std::string> m;
  for (const auto& a : attrs) m[a.Key] = internal::attributeText(a.Value);
  return m;
}

// envResourceAttrs reads OTEL_RESOURCE_ATTRIBUTES ("k=v,k2=v2", values %-encoded) and then
// OTEL_SERVICE_NAME, which names the service over it.
std::vector<otel::Attribute> envResourceAttrs() {
  std::vector<otel::Attribute> out;
  if (const char* raw = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); raw && *raw) {
    for (std::string_view part : base::Split(raw, ",")) {
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string key(base::TrimSpace(part.substr(0, eq)));
      auto value = base::QueryUnescape(base::TrimSpace(part.substr(eq + 1)));
      if (key.empty() || !value) continue;
      out.push_back(otel::StringAttribute(key, *value));
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) {
    out.push_back(otel::StringAttribute("service.name", name));
  }
  return out;
}

}  // namespace

namespace internal {

std::string attributeText(const otel::AttributeValue& v) {
  struct visitor {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return floatText(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const std::vector<bool>& bs) const {
      return bracketed(bs, [](bool b) { return std::string(b ? "true" : "false"); });
    }
    std::string operator()(const std::vector<int64_t>& is) const {
      std::string out = "[";
      for (size_t i = 0; i < is.size(); ++i) out += (i ? "," : "") + std::to_string(is[i]);
      return out + "]";
    }
    std::string operator()(const std::vector<double>& ds) const {
      for (double d : ds) {
        if (!std::isfinite(d)) return "invalid: " + bracketed(ds, floatText);
      }
      std::string out = "[";
      for (size_t i = 0; i < ds.size(); ++i) {
        if (i) out += ',';
        base::json::AppendFloat(out, ds[i]);
      }
      return out + "]";
    }
    std::string operator()(const std::vector<std::string>& ss) const {
      std::string out = "[";
      for (size_t i = 0; i < ss.size(); ++i) {
        if (i) out += ',';
        base::json::AppendString(out, ss[i]);
      }
      return out + "]";
    }
  };
  return std::visit(visitor{}, v);
}

int64_t unixNanoWithClockOffsetMs(base::Time t, int64_t offsetMs) {
  const int64_t ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return (ms + offsetMs) * 1'000'000;
}

queue::EncodedSpanRecord recordFromReadOnly(const sdktrace::ReadOnlySpan& s, int64_t offsetMs) {
  queue::EncodedSpanRecord r;
  r.TraceIDHex = s.SpanContext.traceID.String();
  r.SpanIDHex = s.SpanContext.spanID.String();
  if (s.Parent.spanID.IsValid()) r.ParentIDHex = s.Parent.spanID.String();
  r.Name = s.Name;
  r.Kind = static_cast<int32_t>(s.Kind);
  r.StartUnixNano = unixNanoWithClockOffsetMs(s.StartTime, offsetMs);
  r.EndUnixNano = unixNanoWithClockOffsetMs(s.EndTime, offsetMs);
  r.StatusCode = static_cast<int32_t>(s.Status.Code);
  r.StatusMessage = s.Status.Description;
  r.Attributes = attrMap(s.Attributes);
  if (s.Resource) r.ResourceAttrs = attrMap(s.Resource->Attributes());
  r.ScopeName = s.Scope.Name;
  r.ScopeVersion = s.Scope.Version;
  r.BytesCompressed = otlp::EstimateBytes(r);
  return r;
}

std::shared_ptr<const sdktrace::Resource> clientResource(const clientIdentity& ident) {
  std::vector<otel::Attribute> attrs = envResourceAttrs();  // a later value of a key wins
  attrs.push_back(otel::StringAttribute("telemetry.sdk.language", kSDKLanguage));
  attrs.push_back(otel::StringAttribute("telemetry.sdk.version", kSDKVersion));
  const std::pair<const char*, const std::string*> own[] = {
      {"service.name", &ident.serviceName},
      {"service.version", &ident.serviceVersion},
      {"os.type", &ident.osType},
      {"os.version", &ident.osVersion},
      {"app.channel.id", &ident.appChannel},
  };
  for (const auto& [key, value] : own) {
    const std::string_view v = base::TrimSpace(*value);
    if (!v.empty()) attrs.push_back(otel::StringAttribute(key, std::string(v)));
  }
  return sdktrace::NewResource(std::move(attrs));
}

void cacheProcessor::OnStart(const base::Context& parent,
                             const std::shared_ptr<sdktrace::ReadWriteSpan>& span) {
  if (!log_ || !span || stopped_.load()) return;
  const otel::SpanContext sc = span->SpanContext();
  log_->WithContext(parent)->Info(base::Sprintf("%sspan_start trace_id=%s span_id=%s name=%s", kTracePrefix,
                                                sc.traceID.String(), sc.spanID.String(), span->Name()));
}

void cacheProcessor::OnEnd(const sdktrace::ReadOnlySpan& span) {
  if (!prov_ || stopped_.load()) return;
  if (log_) {
    log_->Info(base::Sprintf("%sspan_end trace_id=%s span_id=%s name=%s", kTracePrefix,
                             span.SpanContext.traceID.String(), span.SpanContext.spanID.String(), span.Name));
  }
  const int64_t offset = clockOffsetMs_ ? clockOffsetMs_() : 0;
  prov_->Enqueue(recordFromReadOnly(span, offset));
}

base::Error cacheProcessor::Shutdown(const base::Context&) {
  stopped_.store(true);
  return {};
}

}  // namespace internal

void ClientSpan::End(std::vector<otel::SpanEndOption> opts) const {
  if (Span) Span->End(std::move(opts));
}

void ClientChatSpan::Complete(const tracer::ChatResult& result, std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(result, std::move(opts));
}

void ClientChatSpan::End(std::vector<otel::SpanEndOption> opts) const {
  if (Span) Span->End(std::move(opts));
}

void ClientExecuteToolSpan::Complete(const tracer::ExecuteToolResult& result,
                                     std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(result, std::move(opts));
}

void ClientRetrievalSpan::Complete(std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(std::move(opts));
}

void ClientRetrievalSpan::CompleteWithResult(const tracer::RetrievalResult& result,
                                             std::vector<tracer::EndOption> opts) const {
  if (Span) Span->CompleteWithResult(result, std::move(opts));
}

void ClientInvokeAgentSpan::Complete(std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(std::move(opts));
}

void ClientCreateAgentSpan::Complete(std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(std::move(opts));
}

void ClientEmbeddingsSpan::Complete(const tracer::EmbeddingsResult& result,
                                    std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(result, std::move(opts));
}

ClientOption WithConfig(config::ClientConfig cfg) {
  return [cfg = std::move(cfg)](clientBuilder& b) { b.cfg = cfg; };
}

ClientOption WithClockOffsetMs(ClockOffsetMs offset) {
  return [offset = std::move(offset)](clientBuilder& b) { b.clockOffsetMs = offset; };
}

namespace {

// spanTracerOver is the SDK tracer of a client tracer provider: the pipeline at sanitize|compress
// (never encrypt), run on the content queue's workers when the span ends, so that the thread of the
// run that ends it only hands the content over (a model input of megabytes takes as long to
// sanitize and compress as the turn's own work).
tracer::Tracer spanTracerOver(const std::shared_ptr<sdktrace::TracerProvider>& tp, const pipeline::ProcessorPtr& pl,
                              const pipeline::AsyncQueuePtr& queue) {
  return tracer::NewTracer(tp, {tracer::WithPipeline(pl, pipeline::StageSanitize | pipeline::StageCompress),
                                queue ? tracer::WithAsyncQueue(queue) : tracer::WithoutAsyncSanitize()});
}

std::shared_ptr<sdktrace::TracerProvider> tracerProviderOver(std::shared_ptr<internal::cacheProcessor> proc,
                                                             const internal::clientIdentity& ident,
                                                             const base::Clock* clock) {
  return sdktrace::NewTracerProvider(
      {.Processors = {std::move(proc)}, .Resource = internal::clientResource(ident), .Clock = clock});
}

}  // namespace

base::Result<ClientTracerPtr> NewClientTracer(const base::Context& lifetime, std::vector<ClientOption> opts) {
  clientBuilder b;
  for (const auto& o : opts) {
    if (o) o(b);
  }
  if (!b.pipeline) b.pipeline = pipeline::NewProcessorFromEnv();
  auto prov = provider::New(lifetime, b.cfg);
  if (!prov) return std::unexpected(prov.error());

  auto ct = std::make_shared<ClientTracer>();
  ct->log_ = b.cfg.Logger ? b.cfg.Logger : queue::DefaultLogger();
  ct->provider_ = std::move(*prov);
  ct->ident_ = {b.cfg.ServiceName, b.cfg.ServiceVersion, b.cfg.OSType, b.cfg.OSVersion, b.cfg.AppChannel};
  ct->clock_ = b.cfg.Clock;
  ct->clockOffsetMs_ = std::move(b.clockOffsetMs);
  ct->pl_ = std::move(b.pipeline);
  ct->queue_ = pipeline::NewAsyncQueue(ct->pl_, pipeline::DefaultAsyncSanitizeConfig());
  auto proc = std::make_shared<internal::cacheProcessor>(ct->provider_, ct->clockOffsetMs_, ct->log_);
  ct->tp_ = tracerProviderOver(std::move(proc), ct->ident_, ct->clock_);
  ct->inner_ = spanTracerOver(ct->tp_, ct->pl_, ct->queue_);
  ct->provOwned_ = true;
  ct->provider_->Start();
  return ct;
}

ClientTracerPtr ClientTracer::newView(const std::string& serviceName) const {
  auto v = std::make_shared<ClientTracer>();
  v->provider_ = provider_;
  v->pl_ = pl_;
  v->queue_ = queue_;
  v->clockOffsetMs_ = clockOffsetMs_;
  v->log_ = log_;
  v->clock_ = clock_;
  v->ident_ = ident_;
  v->ident_.serviceName = serviceName;
  auto proc = std::make_shared<internal::cacheProcessor>(provider_, clockOffsetMs_, log_);
  v->tp_ = tracerProviderOver(std::move(proc), v->ident_, clock_);
  v->inner_ = spanTracerOver(v->tp_, pl_, queue_);
  return v;
}

base::Result<std::vector<ClientTracerPtr>> ClientTracer::NewViews(
    const std::vector<std::string>& serviceNames) {
  if (!provider_) return std::unexpected(base::New("client: NewViews on an uninitialized ClientTracer"));
  std::vector<ClientTracerPtr> made;
  for (size_t i = 0; i < serviceNames.size(); ++i) {
    const std::string_view name = base::TrimSpace(serviceNames[i]);
    if (name.empty()) {
      for (const auto& v : made) (void)v->Shutdown(base::Detached());
      return std::unexpected(
          base::Errorf("client: NewViews: service name at index %d is empty", static_cast<int64_t>(i)));
    }
    made.push_back(newView(std::string(name)));
  }
  if (!made.empty()) {
    std::lock_guard l(viewsMu_);
    views_.insert(views_.end(), made.begin(), made.end());
  }
  return made;
}

std::shared_ptr<const ClientTracer> ClientTracer::self() const {
  // A tracer made on the stack hands out spans without it.
  return weak_from_this().lock();
}

std::pair<base::Context, ClientSpanPtr> ClientTracer::Start(const base::Context& ctx, const std::string& name,
                                                            std::vector<tracer::SpanOption> opts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.Start(ctx, name, std::move(opts));
  return {out, std::make_shared<ClientSpan>(ClientSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientChatSpanPtr> ClientTracer::StartChat(
    const base::Context& ctx, tracer::StartChatOpts opts, std::vector<tracer::SpanOption> spanOpts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.StartChat(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientChatSpan>(ClientChatSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientExecuteToolSpanPtr> ClientTracer::StartExecuteTool(
    const base::Context& ctx, tracer::StartExecuteToolOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.StartExecuteTool(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientExecuteToolSpan>(ClientExecuteToolSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientRetrievalSpanPtr> ClientTracer::StartRetrieval(
    const base::Context& ctx, tracer::StartRetrievalOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.StartRetrieval(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientRetrievalSpan>(ClientRetrievalSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientInvokeAgentSpanPtr> ClientTracer::StartInvokeAgent(
    const base::Context& ctx, tracer::StartInvokeAgentOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.StartInvokeAgent(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientInvokeAgentSpan>(ClientInvokeAgentSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientCreateAgentSpanPtr> ClientTracer::StartCreateAgent(
    const base::Context& ctx, tracer::StartCreateAgentOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.StartCreateAgent(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientCreateAgentSpan>(ClientCreateAgentSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientEmbeddingsSpanPtr> ClientTracer::StartEmbeddings(
    const base::Context& ctx, tracer::StartEmbeddingsOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!inner_) return {ctx, nullptr};
  auto [out, span] = inner_.StartEmbeddings(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientEmbeddingsSpan>(ClientEmbeddingsSpan{std::move(span), self()})};
}

base::Error ClientTracer::ForceFlush(const base::Context& ctx) const {
  return tp_ ? tp_->ForceFlush(ctx) : base::Error();
}

base::Error ClientTracer::Flush(const base::Context& ctx) const {
  return provider_ ? provider_->Flush(ctx) : base::Error();
}

base::Error ClientTracer::FlushFinal(const base::Context& ctx) const {
  if (!provider_) return {};
  if (queue_) (void)queue_->Drain(ctx);  // what is left is flushed as far as ctx allows
  return provider_->FlushFinal(ctx);
}

base::Error ClientTracer::FlushFinalBlocking(const base::Context& ctx) const {
  if (!provider_) return {};
  if (queue_) (void)queue_->Drain(ctx);
  return provider_->FlushFinalBlocking(ctx);
}

base::Error ClientTracer::Shutdown(const base::Context& ctx) {
  std::vector<ClientTracerPtr> views;
  {
    std::lock_guard l(viewsMu_);
    views.swap(views_);
  }
  for (const auto& v : views) (void)v->Shutdown(base::Detached());
  base::Error provErr;
  // The spans still being encoded end first, so that the final flush holds them.
  if (provOwned_ && queue_) (void)queue_->Shutdown(ctx);
  if (provOwned_ && provider_) provErr = provider_->Shutdown(ctx);
  base::Error tpErr = tp_ ? tp_->Shutdown(ctx) : base::Error();
  return provErr ? provErr : tpErr;
}

tracer::EndOption WithToolStatus(const std::string& status, const base::Error& err) {
  if (status.empty()) return nullptr;
  return tracer::WithError(err ? err : base::New(status), {status});
}

tracer::EndOption WithTimeout(const base::Error& err) { return WithToolStatus("timeout", err); }

tracer::EndOption WithApprovalDenied(const base::Error& err) {
  return WithToolStatus("approval_denied", err);
}

}  // namespace unified_tracing::sdk::client
