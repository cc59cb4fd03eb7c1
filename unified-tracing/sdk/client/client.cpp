#include "unified-tracing/sdk/client/client.h"

namespace unified_tracing::sdk::client {

void ClientSpan::End() const {
  if (Span) Span->End();
}

void ClientChatSpan::Complete(const tracer::ChatResult& result, std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(result, std::move(opts));
}

void ClientExecuteToolSpan::Complete(const tracer::ExecuteToolResult& result,
                                     std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(result, std::move(opts));
}

void ClientInvokeAgentSpan::Complete(std::vector<tracer::EndOption> opts) const {
  if (Span) Span->Complete(std::move(opts));
}

std::shared_ptr<const ClientTracer> ClientTracer::self() const {
  // A tracer made on the stack hands out wrappers without it.
  return weak_from_this().lock();
}

std::pair<base::Context, ClientSpanPtr> ClientTracer::Start(const base::Context& ctx, const std::string& name,
                                                            std::vector<tracer::SpanOption> opts) const {
  if (!tracer_) return {ctx, nullptr};
  auto [out, span] = tracer_.Start(ctx, name, std::move(opts));
  return {out, std::make_shared<ClientSpan>(ClientSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientChatSpanPtr> ClientTracer::StartChat(
    const base::Context& ctx, tracer::StartChatOpts opts, std::vector<tracer::SpanOption> spanOpts) const {
  if (!tracer_) return {ctx, nullptr};
  auto [out, span] = tracer_.StartChat(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientChatSpan>(ClientChatSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientExecuteToolSpanPtr> ClientTracer::StartExecuteTool(
    const base::Context& ctx, tracer::StartExecuteToolOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!tracer_) return {ctx, nullptr};
  auto [out, span] = tracer_.StartExecuteTool(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientExecuteToolSpan>(ClientExecuteToolSpan{std::move(span), self()})};
}

std::pair<base::Context, ClientInvokeAgentSpanPtr> ClientTracer::StartInvokeAgent(
    const base::Context& ctx, tracer::StartInvokeAgentOpts opts,
    std::vector<tracer::SpanOption> spanOpts) const {
  if (!tracer_) return {ctx, nullptr};
  auto [out, span] = tracer_.StartInvokeAgent(ctx, std::move(opts), std::move(spanOpts));
  return {out, std::make_shared<ClientInvokeAgentSpan>(ClientInvokeAgentSpan{std::move(span), self()})};
}

tracer::EndOption WithToolStatus(const std::string& status, const base::Error& err) {
  if (status.empty()) return nullptr;
  return tracer::WithError(err ? err : base::New(status), {status});
}

}  // namespace unified_tracing::sdk::client
