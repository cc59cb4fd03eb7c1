// The entry point of GenAI tracing. A Tracer wraps one tracer of the tracing API and carries what a
// span needs besides it, each optional: the content processor and its stage, the asynchronous
// sanitise queue, the metrics recorder with its labels and chat-round tracker, a source of the
// sampling configuration and the service name. Span is the base span every typed span embeds: it
// defers content attributes to the queue and ends only when all of them are applied, latches the
// signals and ids that decide whether its content survives sampling, and keeps its parent so a
// caller can make it current again.
//
//   auto t = tracer::NewTracer(provider);
//   auto [ctx2, span] = t.Start(ctx, "agent_turn 0");
//   ...
//   span->End();
//
// A missing tracer (a default-made Tracer) is valid: its spans do not record. Tracing never
// returns an error to the traced code; problems are logged as warnings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/conventions/conventions.h"
#include "unified-tracing/sdk/meter/meter.h"
#include "unified-tracing/sdk/otel/otel.h"
#include "unified-tracing/sdk/pipeline/pipeline.h"
#include "unified-tracing/sdk/sampling/sampling.h"
#include "unified-tracing/sdk/tracer/records.h"

namespace unified_tracing::sdk::tracer {

// SpanContext is the business context typed spans hand to their children in a context value.
struct SpanContext {
  std::string Model;
  std::string Provider;
  std::string UserID;
  std::string CorpID;
  std::string AgentName;
  std::string ConversationID;
  bool Empty() const;
  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};
// SpanContextFromContext is the record the context carries, or the all-empty one.
SpanContext SpanContextFromContext(const base::Context& ctx);
// ContextWithSpanContext carries sc in the context; an all-empty record leaves it as it is.
base::Context ContextWithSpanContext(const base::Context& ctx, SpanContext sc);
// mergeSpanContext: each field of the options' record that is not empty, else the parent's.
SpanContext mergeSpanContext(const SpanContext& parent, const SpanContext& opts);

// The pending-compaction marker: how many chat rounds ran before the conversation was compacted.
// The next chat start reads it, marks its span compacted and clears it for its children.
base::Context ContextWithPendingCompaction(const base::Context& ctx, int64_t rounds);
std::optional<int64_t> pendingCompactionFromContext(const base::Context& ctx);
base::Context clearPendingCompaction(const base::Context& ctx);

// WithForcedTraceID carries a trace id chosen by the caller (32 lower-case hexadecimal digits, not
// all zero) for the traced agent invocation; a malformed one is "tracer: forced trace id: %w" and the
// context comes back unchanged.
std::pair<base::Context, base::Error> WithForcedTraceID(const base::Context& ctx, std::string_view traceID);
std::optional<otel::TraceID> ForcedTraceIDFromContext(const base::Context& ctx);

// SamplingSource returns the sampling configuration of the moment, or none.
using SamplingSource = std::function<std::shared_ptr<const sampling::Config>()>;

class Span;
using SpanPtr = std::shared_ptr<Span>;
class ChatSpan;
class ExecuteToolSpan;
class RetrievalSpan;
class InvokeAgentSpan;
class CreateAgentSpan;
class EmbeddingsSpan;
using ChatSpanPtr = std::shared_ptr<ChatSpan>;
using ExecuteToolSpanPtr = std::shared_ptr<ExecuteToolSpan>;
using RetrievalSpanPtr = std::shared_ptr<RetrievalSpan>;
using InvokeAgentSpanPtr = std::shared_ptr<InvokeAgentSpan>;
using CreateAgentSpanPtr = std::shared_ptr<CreateAgentSpan>;
using EmbeddingsSpanPtr = std::shared_ptr<EmbeddingsSpan>;

// Start options, applied in order to a fresh spanConfig; a null option is skipped.
struct spanConfig {
  otel::SpanKind kind = otel::SpanKind::Unspecified;
  std::vector<otel::Attribute> attributes;
  std::vector<otel::Link> links;
  base::Time startTime{};  // zero: now
  SpanPtr parent;          // an explicit parent
};
using SpanOption = std::function<void(spanConfig&)>;
SpanOption WithAttributes(std::vector<otel::Attribute> attrs);
SpanOption WithSpanKind(otel::SpanKind kind);
SpanOption WithLinks(std::vector<otel::Link> links);
SpanOption WithStartTime(base::Time t);
// WithParent makes parent the new span's parent, whatever the context's current span is.
SpanOption WithParent(SpanPtr parent);
spanConfig applySpanOptions(const std::vector<SpanOption>& opts);
bool hasExplicitParent(const std::vector<SpanOption>& opts);

// End options of the typed spans' completions, applied in order to a fresh endConfig.
struct endConfig {
  base::Error err;
  std::string errorType;
  base::Time timestamp{};  // zero: none
  bool stackTrace = false;
  std::vector<otel::SpanEndOption> rawOpts;
};
using EndOption = std::function<void(endConfig&)>;
// WithError ends the span failed with err; when the first error type is not empty it becomes the
// span's "error.type".
EndOption WithError(base::Error err, std::vector<std::string> errorTypes = {});
EndOption WithEndTime(base::Time t);
// WithStackTrace records the end error's event with a stack trace.
EndOption WithStackTrace();
EndOption WithRawEndOptions(std::vector<otel::SpanEndOption> opts);
endConfig applyEndOptions(const std::vector<EndOption>& opts);

struct tracerBuilder {
  std::string name = "unified-tracing.tracer";
  std::string version;
  pipeline::ProcessorPtr pipeline;
  pipeline::Stage stage = pipeline::StageNone;
  meter::RecorderPtr recorder;
  meter::Labels labels;
  pipeline::AsyncQueuePtr asyncQueue;
  meter::ChatRoundTrackerPtr chatRoundTracker;
  SamplingSource traceSampling;
  std::string serviceName;
  bool asyncExplicit = false;
};
using TracerOption = std::function<void(tracerBuilder&)>;
// WithPipeline sets the content processor and the stage: the one given, else the processor's
// default stage.
TracerOption WithPipeline(pipeline::ProcessorPtr processor, std::optional<pipeline::Stage> stage = std::nullopt);
// WithoutAsyncSanitize: no queue, and NewTracer makes none.
TracerOption WithoutAsyncSanitize();
TracerOption WithAsyncQueue(pipeline::AsyncQueuePtr queue);
TracerOption WithName(std::string name);
TracerOption WithVersion(std::string version);
TracerOption WithRecorder(meter::RecorderPtr recorder, meter::Labels labels = {});
TracerOption WithChatRoundTracker(meter::ChatRoundTrackerPtr tracker);
TracerOption WithTraceSampling(SamplingSource source);
TracerOption WithServiceName(std::string name);

namespace internal {
// typedSpanOptions are a typed start's span options: kind internal, its start attributes, then the
// caller's options in order.
std::vector<SpanOption> typedSpanOptions(std::vector<otel::Attribute> attrs, std::vector<SpanOption> caller);
// addText appends a text attribute when the value is not empty.
void addText(std::vector<otel::Attribute>& attrs, const char* key, const std::string& value);
// wantsDefaultQueue: a processor is set, no queue was given nor switched off, and
// ZEB_SDK_PROCESSOR_ENABLED is not exactly "off".
bool wantsDefaultQueue(const tracerBuilder& b);
}  // namespace internal

// Tracer is a handle on an immutable tracer, shared by every thread. A default-made Tracer is the
// missing tracer: Start gives spans that do not record, the accessors zero values.
class Tracer {
 public:
  Tracer() = default;
  explicit operator bool() const { return s_ != nullptr; }
  friend bool operator==(const Tracer& a, const Tracer& b) { return a.s_ == b.s_; }

  // Start starts a span under the explicit parent, else the context's current span, and returns
  // the context carrying it (and this tracer) and the span.
  std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, const std::string& name,
                                          std::vector<SpanOption> opts = {}) const;

  // The typed starts (genai.h). StartChat gives no span, and the caller's context, when its input
  // cannot be written in the registry form; the others always give one.
  std::pair<base::Context, ChatSpanPtr> StartChat(const base::Context& ctx, StartChatOpts opts,
                                                  std::vector<SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ExecuteToolSpanPtr> StartExecuteTool(const base::Context& ctx, StartExecuteToolOpts opts,
                                                                std::vector<SpanOption> spanOpts = {}) const;
  std::pair<base::Context, RetrievalSpanPtr> StartRetrieval(const base::Context& ctx, StartRetrievalOpts opts,
                                                            std::vector<SpanOption> spanOpts = {}) const;
  std::pair<base::Context, InvokeAgentSpanPtr> StartInvokeAgent(const base::Context& ctx, StartInvokeAgentOpts opts,
                                                                std::vector<SpanOption> spanOpts = {}) const;
  std::pair<base::Context, CreateAgentSpanPtr> StartCreateAgent(const base::Context& ctx, StartCreateAgentOpts opts,
                                                                std::vector<SpanOption> spanOpts = {}) const;
  std::pair<base::Context, EmbeddingsSpanPtr> StartEmbeddings(const base::Context& ctx, StartEmbeddingsOpts opts,
                                                              std::vector<SpanOption> spanOpts = {}) const;

  pipeline::ProcessorPtr Pipeline() const;
  pipeline::Stage PipelineStage() const;
  meter::RecorderPtr Recorder() const;
  meter::Labels RecorderLabels() const;
  meter::ChatRoundTrackerPtr ChatRoundTracker() const;
  pipeline::AsyncQueuePtr AsyncQueue() const;
  // TraceSampling is the sampling source, or none; ServiceName the service whose rate applies.
  const SamplingSource& TraceSampling() const;
  std::string ServiceName() const;
  // Inner is the underlying tracer (a no-op one without a provider); null on the missing tracer.
  otel::TracerPtr Inner() const;

 private:
  struct state {
    otel::TracerPtr inner;
    tracerBuilder b;  // as the options left it
  };
  explicit Tracer(std::shared_ptr<const state> s) : s_(std::move(s)) {}
  friend Tracer NewTracer(otel::TracerProviderPtr provider, std::vector<TracerOption> opts);

 public:
  // startTyped is Start with the span made by make (a typed span around the underlying one).
  using spanMaker = std::function<SpanPtr(otel::SpanPtr raw, const tracer::Tracer& t)>;
  std::pair<base::Context, SpanPtr> startTyped(const base::Context& ctx, const std::string& name,
                                               const std::vector<SpanOption>& opts, const spanMaker& make) const;

 private:

  std::shared_ptr<const state> s_;
};

// NewTracer makes a tracer over the provider's tracer of the builder's name (and version, when
// given), or over a no-op tracer without a provider. It never fails.
Tracer NewTracer(otel::TracerProviderPtr provider, std::vector<TracerOption> opts = {});

// One deferred content attribute.
struct pendingEncode {
  std::string Key;
  std::string RawValue;  // empty for input messages
  std::string UserID;
  pipeline::Stage Stage = pipeline::StageNone;
  conventions::InputMessages InputMsgs;  // only under "gen_ai.input.messages"
  pipeline::TrimContextPtr TrimCtx;
};

// spanEndCoordinator ends a span whose end was deferred, once its last task settled.
struct spanEndCoordinator {
  std::atomic<int32_t> remaining{0};
  std::once_flag once;
  std::function<void()> endFn;
};

// Span is the base span. It is itself a span of the tracing API, so it is what contexts carry as
// the current span. Its operations may be called from any thread, but the deferred content list
// belongs to the thread that owns the span until its end.
class Span : public otel::Span, public std::enable_shared_from_this<Span> {
 public:
  Span(otel::SpanPtr span, tracer::Tracer tracer);
  ~Span() override;

  // The span operations, forwarded to the underlying span.
  void End(std::vector<otel::SpanEndOption> opts = {}) override;
  void AddEvent(const std::string& name, std::vector<otel::EventOption> opts = {}) override;
  void AddLink(const otel::Link& link) override;
  bool IsRecording() const override;
  void RecordError(const base::Error& err, std::vector<otel::EventOption> opts = {}) override;
  otel::SpanContext SpanContext() const override;
  // SetStatus: with a sampling source, an error status, or any status whose description names a
  // cancellation, keeps the span's content whatever the sample rate.
  void SetStatus(otel::StatusCode code, const std::string& description) override;
  void SetName(const std::string& name) override;
  // SetAttributes latches the sampling signals of the attributes, then sets them.
  void SetAttributes(std::vector<otel::Attribute> attrs) override;
  std::shared_ptr<otel::TracerProvider> TracerProvider() const override;

  void SetOk();
  // SetError gives the span the error status with the error's text, records the error and sets
  // "error.type" when the first error type is not empty; the span keeps its content.
  void SetError(const base::Error& err, std::vector<std::string> errorTypes = {});
  void Event(const std::string& name, std::vector<otel::Attribute> attrs = {});

  // Typed setters: one attribute through SetAttributes (so the sampling signals see it).
  void SetString(const std::string& key, const std::string& value);
  void SetInt(const std::string& key, int value);
  void SetInt64(const std::string& key, int64_t value);
  void SetFloat64(const std::string& key, double value);
  void SetBool(const std::string& key, bool value);
  // SetUserID sets "metadata.user_id"; nothing for an empty id.
  void SetUserID(const std::string& userID);

  // Semantic setters: one attribute under the semantic-convention key, straight on the underlying
  // span (no sampling signal is latched); empty texts and ports of 0 or less are skipped.
  void SetHTTPMethod(const std::string& v);
  void SetHTTPStatusCode(int64_t v);  // 0 and negatives are set
  void SetHTTPRoute(const std::string& v);
  void SetURLFull(const std::string& v);
  void SetURLPath(const std::string& v);
  void SetURLScheme(const std::string& v);
  void SetUserAgent(const std::string& v);
  void SetServerAddress(const std::string& v);
  void SetServerPort(int64_t v);
  void SetClientAddress(const std::string& v);
  void SetClientPort(int64_t v);
  void SetNetworkPeerAddress(const std::string& v);
  void SetNetworkPeerPort(int64_t v);
  void SetNetworkTransport(const std::string& v);
  void SetNetworkProtocolName(const std::string& v);
  void SetNetworkProtocolVersion(const std::string& v);
  void SetRPCSystem(const std::string& v);
  void SetRPCService(const std::string& v);
  void SetRPCMethod(const std::string& v);
  void SetDBSystem(const std::string& v);
  void SetDBStatement(const std::string& v);
  void SetDBOperation(const std::string& v);
  void SetDBCollection(const std::string& v);
  void SetDBNamespace(const std::string& v);
  void SetMessagingSystem(const std::string& v);
  void SetMessagingOperation(const std::string& v);
  void SetMessagingDestination(const std::string& v);
  void SetCodeFunction(const std::string& v);
  void SetCodeNamespace(const std::string& v);
  void SetCodeFilepath(const std::string& v);
  void SetCodeLineNumber(int64_t v);

  // Child starts: the tracer's start with this span as the context's current span (unless the
  // options name a parent); without a tracer, a span that records nothing.
  std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, const std::string& name,
                                          std::vector<SpanOption> opts = {});
  std::pair<base::Context, ChatSpanPtr> StartChat(const base::Context& ctx, StartChatOpts opts,
                                                  std::vector<SpanOption> spanOpts = {});
  std::pair<base::Context, ExecuteToolSpanPtr> StartExecuteTool(const base::Context& ctx, StartExecuteToolOpts opts,
                                                                std::vector<SpanOption> spanOpts = {});
  std::pair<base::Context, RetrievalSpanPtr> StartRetrieval(const base::Context& ctx, StartRetrievalOpts opts,
                                                            std::vector<SpanOption> spanOpts = {});
  std::pair<base::Context, InvokeAgentSpanPtr> StartInvokeAgent(const base::Context& ctx, StartInvokeAgentOpts opts,
                                                                std::vector<SpanOption> spanOpts = {});
  std::pair<base::Context, CreateAgentSpanPtr> StartCreateAgent(const base::Context& ctx, StartCreateAgentOpts opts,
                                                                std::vector<SpanOption> spanOpts = {});
  std::pair<base::Context, EmbeddingsSpanPtr> StartEmbeddings(const base::Context& ctx, StartEmbeddingsOpts opts,
                                                              std::vector<SpanOption> spanOpts = {});

  tracer::Tracer Tracer() const { return tracer_; }
  const otel::SpanPtr& Raw() const { return span_; }
  // otelTraceID is the trace id as 32 lower-case hexadecimal digits; empty without an underlying
  // span or for an all-zero id.
  std::string otelTraceID() const;

  void SetParentSpan(otel::SpanPtr parent);
  // RestoreParent returns ctx with the parent current again; with no valid parent, with an empty
  // span that does not record, so that the next span started there is a root.
  base::Context RestoreParent(const base::Context& ctx) const;

  // Deferred content, encoded on the tracer's queue when the span ends. Nothing without an
  // underlying span or a tracer.
  void AddPendingEncode(std::string key, std::string rawValue, std::string userID, pipeline::Stage stage);
  // AddPendingInputMessages defers "gen_ai.input.messages"; nothing for an empty list.
  void AddPendingInputMessages(conventions::InputMessages msgs, std::string userID, pipeline::Stage stage,
                               pipeline::TrimContextPtr trimCtx);
  bool HasPendingAsync() const { return !pendingEncodes_.empty(); }
  pipeline::AsyncQueuePtr AsyncQueue() const { return tracer_.AsyncQueue(); }
  // EndOrEnqueuePending ends the span: without a queue at once, dropping the deferred content;
  // with one, once every deferred attribute is applied (or replaced by its placeholder).
  void EndOrEnqueuePending(const pipeline::AsyncQueuePtr& queue, base::Time endTime,
                           std::vector<otel::SpanEndOption> opts);
  // applyEndConfig applies the end options: the error (or an ok status) goes on the span; it
  // returns the options to end the underlying span with.
  std::vector<otel::SpanEndOption> applyEndConfig(const std::vector<EndOption>& opts);

  // The payload signals: whether the span keeps its content whatever the rate, and the ids the
  // decision uses.
  bool SamplingSpanExempt() const { return samplingSpanExempt_.load(); }
  std::string CaptureUserID() const;
  std::string CaptureCorpID() const;

 protected:
  friend class tracer::Tracer;

  void setError(const base::Error& err, bool stackTrace, const std::vector<std::string>& errorTypes);
  void setSemantic(otel::Attribute a);
  // childContext is ctx with this span current, unless the options name a parent.
  base::Context childContext(const base::Context& ctx, const std::vector<SpanOption>& opts);
  void latchSamplingSignals(const std::vector<otel::Attribute>& attrs);
  void inheritCaptureUserID(const base::Context& ctx, const otel::SpanPtr& parent);
  void inheritCaptureCorpID(const base::Context& ctx, const otel::SpanPtr& parent);
  // inheritCaptureID fills *slot, when empty, from the record's field, else from a parent Span.
  void inheritCaptureID(std::atomic<std::shared_ptr<const std::string>> Span::*slot,
                        std::string tracer::SpanContext::*field, const base::Context& ctx, const otel::SpanPtr& parent);
  // keepPendingEncodes is the payload decision: the list to encode, or none.
  std::optional<std::vector<pendingEncode>> keepPendingEncodes();
  void enqueueOrDropPending(const pipeline::AsyncQueuePtr& queue, base::Time endTime,
                            std::vector<otel::SpanEndOption> opts);
  static void settle(const std::shared_ptr<spanEndCoordinator>& coord);
  bool hasSampling() const;

 private:
  otel::SpanPtr span_;
  tracer::Tracer tracer_;
  std::vector<pendingEncode> pendingEncodes_;
  std::shared_ptr<spanEndCoordinator> endCoord_;
  otel::SpanPtr parentSpan_;
  std::atomic<bool> samplingSpanExempt_{false};
  std::atomic<std::shared_ptr<const std::string>> captureUserID_;
  std::atomic<std::shared_ptr<const std::string>> captureCorpID_;
};

// ContextWithSpan makes span the context's current span; ContextWithTracer carries the tracer
// that started it. Both leave the context as it is for a missing span or tracer.
base::Context ContextWithSpan(const base::Context& ctx, const SpanPtr& span);
base::Context ContextWithTracer(const base::Context& ctx, const Tracer& t);
// TracerFromContext is the tracer the context carries, or the missing tracer.
Tracer TracerFromContext(const base::Context& ctx);

}  // namespace unified_tracing::sdk::tracer
