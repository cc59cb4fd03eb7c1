// The span side of the trace export client: a ClientTracer over a tracer of the SDK, whose starts
// forward to that tracer and hand back thin wrappers of the typed spans, and the tool status a
// client-traced tool span ends with. The export client's cache and upload build on these.
//
//   auto ct = std::make_shared<client::ClientTracer>(tracer::NewTracer(provider));
//   auto [ctx2, chat] = ct->StartChat(ctx, {.Model = "m1"});
//   if (chat && chat->Span) chat->Span->SetTTFT(0.3);
//   if (chat) chat->Complete({.ResponseModel = "m1"});
//
// A client tracer without an SDK tracer (a default-made one) starts nothing: every start gives the
// context unchanged and no span.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "unified-tracing/sdk/tracer/genai.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace unified_tracing::sdk::client {

namespace tracer = ::unified_tracing::sdk::tracer;

class ClientTracer;

// The wrappers hold the SDK span of their kind (null when the SDK made none) and the tracer that
// started them. End and Complete forward to the SDK span and do nothing without one.
struct ClientSpan {
  tracer::SpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void End() const;
};
struct ClientChatSpan {
  tracer::ChatSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(const tracer::ChatResult& result, std::vector<tracer::EndOption> opts = {}) const;
};
struct ClientExecuteToolSpan {
  tracer::ExecuteToolSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(const tracer::ExecuteToolResult& result, std::vector<tracer::EndOption> opts = {}) const;
};
struct ClientInvokeAgentSpan {
  tracer::InvokeAgentSpanPtr Span;
  std::shared_ptr<const ClientTracer> Tracer;
  void Complete(std::vector<tracer::EndOption> opts = {}) const;
};
using ClientSpanPtr = std::shared_ptr<ClientSpan>;
using ClientChatSpanPtr = std::shared_ptr<ClientChatSpan>;
using ClientExecuteToolSpanPtr = std::shared_ptr<ClientExecuteToolSpan>;
using ClientInvokeAgentSpanPtr = std::shared_ptr<ClientInvokeAgentSpan>;

// ClientTracer is shared by every thread of the runs it traces; make it with make_shared, so the
// wrappers it hands out can keep it.
class ClientTracer : public std::enable_shared_from_this<ClientTracer> {
 public:
  ClientTracer() = default;
  explicit ClientTracer(tracer::Tracer t) : tracer_(std::move(t)) {}
  virtual ~ClientTracer() = default;

  // Tracer is the SDK tracer (the missing one when there is none).
  const tracer::Tracer& Tracer() const { return tracer_; }

  std::pair<base::Context, ClientSpanPtr> Start(const base::Context& ctx, const std::string& name,
                                                std::vector<tracer::SpanOption> opts = {}) const;
  std::pair<base::Context, ClientChatSpanPtr> StartChat(const base::Context& ctx, tracer::StartChatOpts opts,
                                                        std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientExecuteToolSpanPtr> StartExecuteTool(
      const base::Context& ctx, tracer::StartExecuteToolOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;
  std::pair<base::Context, ClientInvokeAgentSpanPtr> StartInvokeAgent(
      const base::Context& ctx, tracer::StartInvokeAgentOpts opts,
      std::vector<tracer::SpanOption> spanOpts = {}) const;

 private:
  std::shared_ptr<const ClientTracer> self() const;
  tracer::Tracer tracer_;
};
using ClientTracerPtr = std::shared_ptr<ClientTracer>;

// WithToolStatus ends a tool span failed with status as its error type: with err, that error; without
// one, an error whose text is the status. An empty status gives no option (a null one, which the
// completions skip).
tracer::EndOption WithToolStatus(const std::string& status, const base::Error& err);

}  // namespace unified_tracing::sdk::client
