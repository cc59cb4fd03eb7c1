// The trace export client's tracer. A ClientTracer wraps the SDK's tracer around a tracer
// provider whose only span processor turns every ended span into an EncodedSpanRecord (times cut
// to whole milliseconds and moved by the server-clock offset) and hands it to the export provider,
// which uploads the records in sealed batches. It adds the client's service identity as the spans'
// resource, the content pipeline at stage sanitize|compress run on the calling task, the provider's
// life cycle (its scheduler starts here; final flushes; shutdown), views (tracers of another
// service name sharing one provider) and the tool-status end options.
//
//   auto ct = client::NewClientTracer(lifetime, {client::WithConfig(cfg),
//   client::WithClockOffsetMs(offset)}); auto [ctx2, turn] = (*ct)->Start(ctx, "agent_turn 1"); auto [ctx3,
//   chat] = (*ct)->StartChat(ctx2, {.Model = "m1"}); if (chat) chat->Complete({.ResponseModel = "m1"});
//   turn->End();
//   (*ct)->FlushFinalBlocking(ctx);
//   (*ct)->Shutdown(ctx);
//
// A client tracer without an SDK tracer (a default-made one) starts nothing: every start gives the
// context unchanged and no span. One made from a bare SDK tracer exports nothing itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/client/config/config.h"
#include "unified-tracing/sdk/client/provider/provider.h"
#include "unified-tracing/sdk/client/queue/queue.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"
#include "unified-tracing/sdk/pipeline/processor.h"
#include "unified-tracing/sdk/tracer/genai.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace unified_tracing::sdk::client {

namespace tracer = ::unified_tracing::sdk::tracer;

class ClientTracer;

// The client spans hold the SDK span of their kind (null when the SDK made none), through which
// every span operation is reached, and the tracer that started them. Their own End and Complete
// forward to the SDK span and do nothing without one.
struct ClientSpan {
  tracer::SpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void End(std::vector<otel::SpanEndOption> opts = {}) const;
};
struct ClientChatSpan {
  tracer::ChatSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(const tracer::ChatResult& result, std::vector<tracer::EndOption> opts = {}) const;
  void End(std::vector<otel::SpanEndOption> opts = {}) const;
};
struct ClientExecuteToolSpan {
  tracer::ExecuteToolSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(const tracer::ExecuteToolResult& result, std::vector<tracer::EndOption> opts = {}) const;
};
struct ClientRetrievalSpan {
  tracer::RetrievalSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(std::vector<tracer::EndOption> opts = {}) const;
  void CompleteWithResult(const tracer::RetrievalResult& result,
                          std::vector<tracer::EndOption> opts = {}) const;
};
struct ClientInvokeAgentSpan {
  tracer::InvokeAgentSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(std::vector<tracer::EndOption> opts = {}) const;
};
struct ClientCreateAgentSpan {
  tracer::CreateAgentSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(std::vector<tracer::EndOption> opts = {}) const;
};
struct ClientEmbeddingsSpan {
  tracer::EmbeddingsSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(const tracer::EmbeddingsResult& result, std::vector<tracer::EndOption> opts = {}) const;
};
using ClientSpanPtr = std::shared_ptr<ClientSpan>;
using ClientChatSpanPtr = std::shared_ptr<ClientChatSpan>;
using ClientExecuteToolSpanPtr = std::shared_ptr<ClientExecuteToolSpan>;
using ClientRetrievalSpanPtr = std::shared_ptr<ClientRetrievalSpan>;
using ClientInvokeAgentSpanPtr = std::shared_ptr<ClientInvokeAgentSpan>;
using ClientCreateAgentSpanPtr = std::shared_ptr<ClientCreateAgentSpan>;
using ClientEmbeddingsSpanPtr = std::shared_ptr<ClientEmbeddingsSpan>;

// ClockOffsetMs is the server clock's offset against the local clock, in milliseconds; called from
// every task that ends a span.
using ClockOffsetMs = std::function<int64_t()>;

struct clientBuilder {
  config::ClientConfig cfg = config::Defaults();
  pipeline::ProcessorPtr pipeline;  // none: NewProcessorFromEnv
  ClockOffsetMs clockOffsetMs;
};
using ClientOption = std::function<void(clientBuilder&)>;
// WithConfig replaces the configuration whole.
ClientOption WithConfig(config::ClientConfig cfg);
ClientOption WithClockOffsetMs(ClockOffsetMs offset);

namespace internal {
struct clientIdentity {
  std::string serviceName, serviceVersion, osType, osVersion, appChannel;
};
class cacheProcessor;
}  // namespace internal

class ClientTracer;
using ClientTracerPtr = std::shared_ptr<ClientTracer>;

// ClientTracer is shared by every thread of the runs it traces; make it with make_shared (or
// NewClientTracer), so the spans it hands out can keep it.
class ClientTracer : public std::enable_shared_from_this<ClientTracer> {
 public:
  ClientTracer() = default;
  // A tracer over a bare SDK tracer: it starts spans there and exports nothing itself.
  explicit ClientTracer(tracer::Tracer t) : inner_(std::move(t)) {}
  virtual ~ClientTracer() = default;

  // Tracer is the SDK tracer (the missing one when there is none).
  const tracer::Tracer& Tracer() const { return inner_; }
  // Provider is the export provider (null for a tracer that exports nothing).
  const provider::ProviderPtr& Provider() const { return provider_; }

  std::pair<base::Context, ClientSpanPtr> Start(const base::Context& ctx, const std::string& name,
                                                std::vector<tracer::SpanOption> opts = {}) const;
  std::pair<base::Context, ClientChatSpanPtr> StartChat(const base::Context& ctx, tracer::StartChatOpts opts,
                                                        std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientExecuteToolSpanPtr> StartExecuteTool(
      const base::Context& ctx, tracer::StartExecuteToolOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientRetrievalSpanPtr> StartRetrieval(
      const base::Context& ctx, tracer::StartRetrievalOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientInvokeAgentSpanPtr> StartInvokeAgent(
      const base::Context& ctx, tracer::StartInvokeAgentOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientCreateAgentSpanPtr> StartCreateAgent(
      const base::Context& ctx, tracer::StartCreateAgentOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientEmbeddingsSpanPtr> StartEmbeddings(
      const base::Context& ctx, tracer::StartEmbeddingsOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;

  // NewViews makes one view per service name: a tracer of that name sharing this tracer's export
  // provider. A blank name fails the call (naming its index) and keeps no view of it.
  base::Result<std::vector<ClientTracerPtr>> NewViews(const std::vector<std::string>& serviceNames);

  // ForceFlush reaches only the span processor, which holds nothing: it uploads nothing.
  base::Error ForceFlush(const base::Context& ctx) const;
  // The export provider's flushes, under ctx; a view's act on the shared provider. The final ones
  // first wait (within ctx) for the spans whose content is still being encoded.
  base::Error Flush(const base::Context& ctx) const;
  base::Error FlushFinal(const base::Context& ctx) const;
  base::Error FlushFinalBlocking(const base::Context& ctx) const;
  // Shutdown shuts the views down, then (the owner only) the content queue, which ends the spans
  // whose content it still encodes, and the export provider, whose final flush runs in the
  // background, then this tracer's provider: spans ending later are not cached.
  base::Error Shutdown(const base::Context& ctx);

 private:
  friend base::Result<ClientTracerPtr> NewClientTracer(const base::Context& lifetime,
                                                       std::vector<ClientOption> opts);
  std::shared_ptr<const ClientTracer> self() const;
  ClientTracerPtr newView(const std::string& serviceName) const;

  tracer::Tracer inner_;
  provider::ProviderPtr provider_;
  std::shared_ptr<otel::sdktrace::TracerProvider> tp_;
  bool provOwned_ = false;
  pipeline::ProcessorPtr pl_;
  // queue_ encodes the spans' content off the threads that end them (shared with the views).
  pipeline::AsyncQueuePtr queue_;
  ClockOffsetMs clockOffsetMs_;
  log::LoggerPtr log_;
  internal::clientIdentity ident_;
  const base::Clock* clock_ = nullptr;
  std::mutex viewsMu_;
  std::vector<ClientTracerPtr> views_;
};

// NewClientTracer builds the export provider (its error is returned unchanged), the span processor,
// the resource, the tracer provider and the SDK tracer, and starts the provider's scheduler, whose
// tasks run under lifetime (the owner's).
base::Result<ClientTracerPtr> NewClientTracer(const base::Context& lifetime,
                                              std::vector<ClientOption> opts = {});

// WithToolStatus ends a tool span failed with status as its error type: with err, that error; without
// one, an error whose text is the status. An empty status gives no option (a null one, which the
// completions skip). WithTimeout and WithApprovalDenied are its "timeout" and "approval_denied".
tracer::EndOption WithToolStatus(const std::string& status, const base::Error& err);
tracer::EndOption WithTimeout(const base::Error& err);
tracer::EndOption WithApprovalDenied(const base::Error& err);

namespace internal {

// cacheProcessor turns every ended span of its tracer provider into a record of the export cache
// and logs each span's start and end.
class cacheProcessor final : public otel::sdktrace::SpanProcessor {
 public:
  cacheProcessor(provider::ProviderPtr prov, ClockOffsetMs clockOffsetMs, log::LoggerPtr log)
      : prov_(std::move(prov)), clockOffsetMs_(std::move(clockOffsetMs)), log_(std::move(log)) {}
  void OnStart(const base::Context& parent,
               const std::shared_ptr<otel::sdktrace::ReadWriteSpan>& span) override;
  void OnEnd(const otel::sdktrace::ReadOnlySpan& span) override;
  base::Error Shutdown(const base::Context&) override;
  base::Error ForceFlush(const base::Context&) override { return {}; }

 private:
  provider::ProviderPtr prov_;
  ClockOffsetMs clockOffsetMs_;
  log::LoggerPtr log_;
  std::atomic<bool> stopped_{false};
};

queue::EncodedSpanRecord recordFromReadOnly(const otel::sdktrace::ReadOnlySpan& span, int64_t offsetMs);
int64_t unixNanoWithClockOffsetMs(base::Time t, int64_t offsetMs);
// attributeText is a value's text form in a record.
std::string attributeText(const otel::AttributeValue& v);
// clientResource is the identity's resource merged over the one OTEL_RESOURCE_ATTRIBUTES and
// OTEL_SERVICE_NAME describe (the identity's values win).
std::shared_ptr<const otel::sdktrace::Resource> clientResource(const clientIdentity& ident);

}  // namespace internal

}  // namespace unified_tracing::sdk::client
