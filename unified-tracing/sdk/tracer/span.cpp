#include <mutex>

#include "base/fmt.h"
#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/tracer/genai.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace unified_tracing::sdk::tracer {

Span::Span(otel::SpanPtr span, tracer::Tracer tracer) : span_(std::move(span)), tracer_(std::move(tracer)) {}

Span::~Span() = default;

bool Span::hasSampling() const { return tracer_ && static_cast<bool>(tracer_.TraceSampling()); }

void Span::End(std::vector<otel::SpanEndOption> opts) {
  if (!span_) return;
  span_->End(std::move(opts));
  log::FrameworkLogger()->Debugable([&] {
    const otel::SpanContext sc = span_->SpanContext();
    return base::Sprintf("tracer: span ended traceID=%s spanID=%s", sc.traceID.String(), sc.spanID.String());
  });
}

void Span::AddEvent(const std::string& name, std::vector<otel::EventOption> opts) {
  if (span_) span_->AddEvent(name, std::move(opts));
}

void Span::AddLink(const otel::Link& link) {
  if (span_) span_->AddLink(link);
}

bool Span::IsRecording() const { return span_ && span_->IsRecording(); }

void Span::RecordError(const base::Error& err, std::vector<otel::EventOption> opts) {
  if (span_ && err) span_->RecordError(err, std::move(opts));
}

otel::SpanContext Span::SpanContext() const { return span_ ? span_->SpanContext() : otel::SpanContext{}; }

void Span::SetStatus(otel::StatusCode code, const std::string& description) {
  if (!span_) return;
  if (hasSampling() && (code == otel::StatusCode::Error || sampling::containsCancelToken(description))) {
    samplingSpanExempt_.store(true);
  }
  span_->SetStatus(code, description);
}

void Span::SetName(const std::string& name) {
  if (span_) span_->SetName(name);
}

void Span::SetAttributes(std::vector<otel::Attribute> attrs) {
  if (!span_ || attrs.empty()) return;
  latchSamplingSignals(attrs);
  span_->SetAttributes(std::move(attrs));
}

std::shared_ptr<otel::TracerProvider> Span::TracerProvider() const {
  return span_ ? span_->TracerProvider() : nullptr;
}

void Span::SetOk() { SetStatus(otel::StatusCode::Ok, ""); }

void Span::SetError(const base::Error& err, std::vector<std::string> errorTypes) { setError(err, false, errorTypes); }

void Span::setError(const base::Error& err, bool stackTrace, const std::vector<std::string>& errorTypes) {
  if (!span_ || !err) return;
  samplingSpanExempt_.store(true);
  // Straight to the underlying span: an error never needs the cancellation test.
  span_->SetStatus(otel::StatusCode::Error, err.Text());
  std::vector<otel::EventOption> opts;
  if (stackTrace) opts.push_back(otel::WithStackTrace(true));
  span_->RecordError(err, std::move(opts));
  if (!errorTypes.empty() && !errorTypes.front().empty()) {
    span_->SetAttributes({otel::StringAttribute("error.type", errorTypes.front())});
  }
}

void Span::Event(const std::string& name, std::vector<otel::Attribute> attrs) {
  std::vector<otel::EventOption> opts;
  if (!attrs.empty()) opts.push_back(otel::WithEventAttributes(std::move(attrs)));
  AddEvent(name, std::move(opts));
}

std::string Span::otelTraceID() const {
  if (!span_) return {};
  const otel::TraceID id = span_->SpanContext().traceID;
  return id.IsValid() ? id.String() : std::string();
}

void Span::SetParentSpan(otel::SpanPtr parent) { parentSpan_ = std::move(parent); }

base::Context Span::RestoreParent(const base::Context& ctx) const {
  if (parentSpan_ && parentSpan_->SpanContext().IsValid()) return otel::ContextWithSpan(ctx, parentSpan_);
  return otel::ContextWithSpan(ctx, otel::NewNonRecordingSpan({}));
}

std::vector<otel::SpanEndOption> Span::applyEndConfig(const std::vector<EndOption>& opts) {
  endConfig c = applyEndOptions(opts);
  if (c.err) {
    setError(c.err, c.stackTrace, {c.errorType});
  } else {
    SetStatus(otel::StatusCode::Ok, "");
  }
  std::vector<otel::SpanEndOption> out;
  if (c.timestamp != base::Time{}) out.push_back(otel::WithEndTime(c.timestamp));
  out.insert(out.end(), c.rawOpts.begin(), c.rawOpts.end());
  return out;
}

std::string Span::CaptureUserID() const {
  auto id = captureUserID_.load();
  return id ? *id : std::string();
}

std::string Span::CaptureCorpID() const {
  auto id = captureCorpID_.load();
  return id ? *id : std::string();
}

void Span::latchSamplingSignals(const std::vector<otel::Attribute>& attrs) {
  if (!span_ || !hasSampling()) return;
  for (const auto& a : attrs) {
    const auto* s = std::get_if<std::string>(&a.Value);
    if (a.Key == "metadata.user_id" && s && !s->empty()) captureUserID_.store(std::make_shared<const std::string>(*s));
    if (a.Key == "metadata.corp_id" && s && !s->empty()) captureCorpID_.store(std::make_shared<const std::string>(*s));
    if (sampling::AttributeExemptsPayload(a.Key, a.Value)) samplingSpanExempt_.store(true);
  }
}

void Span::inheritCaptureID(std::atomic<std::shared_ptr<const std::string>> Span::*slot,
                            std::string tracer::SpanContext::*field, const base::Context& ctx,
                            const otel::SpanPtr& parent) {
  auto& id = this->*slot;
  if (auto held = id.load(); (held && !held->empty()) || !hasSampling()) return;
  if (std::string fromRecord = SpanContextFromContext(ctx).*field; !fromRecord.empty()) {
    id.store(std::make_shared<const std::string>(std::move(fromRecord)));
    return;
  }
  if (auto p = std::dynamic_pointer_cast<Span>(parent)) {
    if (auto fromParent = (p.get()->*slot).load(); fromParent && !fromParent->empty()) id.store(fromParent);
  }
}

void Span::inheritCaptureUserID(const base::Context& ctx, const otel::SpanPtr& parent) {
  inheritCaptureID(&Span::captureUserID_, &tracer::SpanContext::UserID, ctx, parent);
}

void Span::inheritCaptureCorpID(const base::Context& ctx, const otel::SpanPtr& parent) {
  inheritCaptureID(&Span::captureCorpID_, &tracer::SpanContext::CorpID, ctx, parent);
}

void Span::AddPendingEncode(std::string key, std::string rawValue, std::string userID, pipeline::Stage stage) {
  if (!span_ || !tracer_) return;
  pendingEncodes_.push_back(
      {.Key = std::move(key), .RawValue = std::move(rawValue), .UserID = std::move(userID), .Stage = stage});
}

void Span::AddPendingInputMessages(conventions::InputMessages msgs, std::string userID, pipeline::Stage stage,
                                   pipeline::TrimContextPtr trimCtx) {
  if (!span_ || !tracer_ || msgs.empty()) return;
  pendingEncodes_.push_back({.Key = "gen_ai.input.messages",
                             .UserID = std::move(userID),
                             .Stage = stage,
                             .InputMsgs = std::move(msgs),
                             .TrimCtx = std::move(trimCtx)});
}

void Span::EndOrEnqueuePending(const pipeline::AsyncQueuePtr& queue, base::Time endTime,
                               std::vector<otel::SpanEndOption> opts) {
  if (!span_) return;
  if (!queue) {
    pendingEncodes_.clear();
    span_->End(std::move(opts));
    return;
  }
  if (!pendingEncodes_.empty()) {
    enqueueOrDropPending(queue, endTime, std::move(opts));
    return;
  }
  span_->End(std::move(opts));
}

std::optional<std::vector<pendingEncode>> Span::keepPendingEncodes() {
  if (!span_ || !span_->IsRecording()) return std::nullopt;
  if (!hasSampling()) return std::move(pendingEncodes_);
  const std::shared_ptr<const sampling::Config> cfg = tracer_.TraceSampling()();
  std::string userID = CaptureUserID();
  for (size_t i = 0; userID.empty() && i < pendingEncodes_.size(); ++i) userID = pendingEncodes_[i].UserID;
  const std::string traceID = span_->SpanContext().traceID.String();
  if (samplingSpanExempt_.load() || sampling::GrayNamespaceExempt()) return std::move(pendingEncodes_);
  if (cfg && cfg->ColdStorageEnabled) return std::move(pendingEncodes_);
  if (sampling::KeepFullForHot(traceID, tracer_.ServiceName(), userID, CaptureCorpID(), cfg.get())) {
    return std::move(pendingEncodes_);
  }
  return std::nullopt;
}

void Span::enqueueOrDropPending(const pipeline::AsyncQueuePtr& queue, base::Time endTime,
                                std::vector<otel::SpanEndOption> opts) {
  if (!span_) return;
  std::optional<std::vector<pendingEncode>> kept = keepPendingEncodes();
  pendingEncodes_.clear();
  if (!kept || kept->empty()) {
    span_->End(std::move(opts));  // the dropped content never reaches the span
    return;
  }
  auto coord = std::make_shared<spanEndCoordinator>();
  coord->endFn = [raw = span_, opts = std::move(opts)] { raw->End(opts); };
  coord->remaining.store(static_cast<int32_t>(kept->size()));
  endCoord_ = coord;  // before any task can settle it

  const pipeline::AsyncSanitizeConfig cfg = queue->Config();
  for (auto& e : *kept) {
    std::unique_ptr<pipeline::SanitizeTask> task = queue->AcquireTask();
    if (!task) task = std::make_unique<pipeline::SanitizeTask>();
    task->Key = e.Key;
    task->UserID = std::move(e.UserID);
    task->Stage = e.Stage;
    task->EndTime = endTime;
    task->Apply = [raw = span_, coord](std::vector<otel::Attribute> attrs) {
      if (!attrs.empty()) raw->SetAttributes(std::move(attrs));
      settle(coord);
    };
    int64_t size = 0;
    if (!e.InputMsgs.empty()) {
      size = pipeline::EstimateInputMsgsBytes(e.InputMsgs);
      task->InputMsgs = std::move(e.InputMsgs);
      task->TrimCtx = std::move(e.TrimCtx);
    } else {
      size = static_cast<int64_t>(e.RawValue.size());
      task->RawValue = std::move(e.RawValue);
    }
    task->Lane = size > cfg.FastLane.MaxTaskBytes && size <= cfg.SlowLane.MaxTaskBytes ? pipeline::Lane::Slow
                                                                                         : pipeline::Lane::Fast;
    if (queue->Submit(task)) {
      if (task) queue->ReleaseTask(std::move(task));
      span_->SetAttributes({cfg.Placeholder(e.Key)});
      settle(coord);
    }
  }
}

void Span::SetString(const std::string& key, const std::string& value) {
  SetAttributes({otel::StringAttribute(key, value)});
}
void Span::SetInt(const std::string& key, int value) { SetAttributes({otel::Int64Attribute(key, value)}); }
void Span::SetInt64(const std::string& key, int64_t value) { SetAttributes({otel::Int64Attribute(key, value)}); }
void Span::SetFloat64(const std::string& key, double value) { SetAttributes({otel::Float64Attribute(key, value)}); }
void Span::SetBool(const std::string& key, bool value) { SetAttributes({otel::BoolAttribute(key, value)}); }

void Span::SetUserID(const std::string& userID) {
  if (!span_ || userID.empty()) return;
  SetAttributes({otel::StringAttribute("metadata.user_id", userID)});
}

void Span::setSemantic(otel::Attribute a) {
  if (span_) span_->SetAttributes({std::move(a)});
}

#define QUILLO_TRACER_TEXT_SETTER(fn, key)   \
  void Span::fn(const std::string& v) {      \
    if (!v.empty()) setSemantic(otel::StringAttribute(key, v)); \
  }
#define QUILLO_TRACER_PORT_SETTER(fn, key)   \
  void Span::fn(int64_t v) {                 \
    if (v > 0) setSemantic(otel::Int64Attribute(key, v)); \
  }
QUILLO_TRACER_TEXT_SETTER(SetHTTPMethod, "http.request.method")
QUILLO_TRACER_TEXT_SETTER(SetHTTPRoute, "http.route")
QUILLO_TRACER_TEXT_SETTER(SetURLFull, "url.full")
QUILLO_TRACER_TEXT_SETTER(SetURLPath, "url.path")
QUILLO_TRACER_TEXT_SETTER(SetURLScheme, "url.scheme")
QUILLO_TRACER_TEXT_SETTER(SetUserAgent, "user_agent.original")
QUILLO_TRACER_TEXT_SETTER(SetServerAddress, "server.address")
QUILLO_TRACER_PORT_SETTER(SetServerPort, "server.port")
QUILLO_TRACER_TEXT_SETTER(SetClientAddress, "client.address")
QUILLO_TRACER_PORT_SETTER(SetClientPort, "client.port")
QUILLO_TRACER_TEXT_SETTER(SetNetworkPeerAddress, "network.peer.address")
QUILLO_TRACER_PORT_SETTER(SetNetworkPeerPort, "network.peer.port")
QUILLO_TRACER_TEXT_SETTER(SetNetworkTransport, "network.transport")
QUILLO_TRACER_TEXT_SETTER(SetNetworkProtocolName, "network.protocol.name")
QUILLO_TRACER_TEXT_SETTER(SetNetworkProtocolVersion, "network.protocol.version")
QUILLO_TRACER_TEXT_SETTER(SetRPCSystem, "rpc.system")
QUILLO_TRACER_TEXT_SETTER(SetRPCService, "rpc.service")
QUILLO_TRACER_TEXT_SETTER(SetRPCMethod, "rpc.method")
QUILLO_TRACER_TEXT_SETTER(SetDBSystem, "db.system")
QUILLO_TRACER_TEXT_SETTER(SetDBStatement, "db.statement")
QUILLO_TRACER_TEXT_SETTER(SetDBOperation, "db.operation.name")
QUILLO_TRACER_TEXT_SETTER(SetDBCollection, "db.collection.name")
QUILLO_TRACER_TEXT_SETTER(SetDBNamespace, "db.namespace")
QUILLO_TRACER_TEXT_SETTER(SetMessagingSystem, "messaging.system")
QUILLO_TRACER_TEXT_SETTER(SetMessagingOperation, "messaging.operation.type")
QUILLO_TRACER_TEXT_SETTER(SetMessagingDestination, "messaging.destination.name")
QUILLO_TRACER_TEXT_SETTER(SetCodeFunction, "code.function")
QUILLO_TRACER_TEXT_SETTER(SetCodeNamespace, "code.namespace")
QUILLO_TRACER_TEXT_SETTER(SetCodeFilepath, "code.filepath")
QUILLO_TRACER_PORT_SETTER(SetCodeLineNumber, "code.lineno")
#undef QUILLO_TRACER_TEXT_SETTER
#undef QUILLO_TRACER_PORT_SETTER

void Span::SetHTTPStatusCode(int64_t v) { setSemantic(otel::Int64Attribute("http.response.status_code", v)); }

base::Context Span::childContext(const base::Context& ctx, const std::vector<SpanOption>& opts) {
  if (hasExplicitParent(opts)) return ctx;
  return ContextWithSpan(ctx, shared_from_this());
}

namespace {

// detachedChild is a child start's span without a tracer: it records nothing and defers nothing.
template <class T>
std::pair<base::Context, std::shared_ptr<T>> detachedChild(const base::Context& ctx, const std::string& name) {
  auto [c, raw] = otel::NewNoopTracer()->Start(ctx, name);
  return {c, std::make_shared<T>(raw, tracer::Tracer())};
}

}  // namespace

std::pair<base::Context, SpanPtr> Span::Start(const base::Context& ctx, const std::string& name,
                                              std::vector<SpanOption> opts) {
  if (!span_ || !tracer_) return detachedChild<Span>(ctx, name);
  return tracer_.Start(childContext(ctx, opts), name, std::move(opts));
}

std::pair<base::Context, ChatSpanPtr> Span::StartChat(const base::Context& ctx, StartChatOpts opts,
                                                      std::vector<SpanOption> spanOpts) {
  if (!span_ || !tracer_) return detachedChild<ChatSpan>(ctx, conventions::ChatSpanName(opts.Model));
  return tracer_.StartChat(childContext(ctx, spanOpts), std::move(opts), std::move(spanOpts));
}

std::pair<base::Context, ExecuteToolSpanPtr> Span::StartExecuteTool(const base::Context& ctx, StartExecuteToolOpts opts,
                                                                    std::vector<SpanOption> spanOpts) {
  if (!span_ || !tracer_) return detachedChild<ExecuteToolSpan>(ctx, conventions::ExecuteToolSpanName(opts.Name));
  return tracer_.StartExecuteTool(childContext(ctx, spanOpts), std::move(opts), std::move(spanOpts));
}

std::pair<base::Context, RetrievalSpanPtr> Span::StartRetrieval(const base::Context& ctx, StartRetrievalOpts opts,
                                                                std::vector<SpanOption> spanOpts) {
  if (!span_ || !tracer_) return detachedChild<RetrievalSpan>(ctx, conventions::RetrievalSpanName(opts.DataSourceID));
  return tracer_.StartRetrieval(childContext(ctx, spanOpts), std::move(opts), std::move(spanOpts));
}

std::pair<base::Context, InvokeAgentSpanPtr> Span::StartInvokeAgent(const base::Context& ctx, StartInvokeAgentOpts opts,
                                                                    std::vector<SpanOption> spanOpts) {
  if (!span_ || !tracer_) return detachedChild<InvokeAgentSpan>(ctx, conventions::InvokeAgentSpanName(opts.Name));
  return tracer_.StartInvokeAgent(childContext(ctx, spanOpts), std::move(opts), std::move(spanOpts));
}

std::pair<base::Context, CreateAgentSpanPtr> Span::StartCreateAgent(const base::Context& ctx, StartCreateAgentOpts opts,
                                                                    std::vector<SpanOption> spanOpts) {
  if (!span_ || !tracer_) return detachedChild<CreateAgentSpan>(ctx, conventions::CreateAgentSpanName(opts.Name));
  return tracer_.StartCreateAgent(childContext(ctx, spanOpts), std::move(opts), std::move(spanOpts));
}

std::pair<base::Context, EmbeddingsSpanPtr> Span::StartEmbeddings(const base::Context& ctx, StartEmbeddingsOpts opts,
                                                                  std::vector<SpanOption> spanOpts) {
  if (!span_ || !tracer_) return detachedChild<EmbeddingsSpan>(ctx, conventions::EmbeddingsSpanName(opts.Model));
  return tracer_.StartEmbeddings(childContext(ctx, spanOpts), std::move(opts), std::move(spanOpts));
}

void Span::settle(const std::shared_ptr<spanEndCoordinator>& coord) {
  if (!coord) return;
  if (coord->remaining.fetch_sub(1) - 1 > 0) return;
  std::call_once(coord->once, [&] {
    if (coord->endFn) coord->endFn();
  });
}

}  // namespace unified_tracing::sdk::tracer
