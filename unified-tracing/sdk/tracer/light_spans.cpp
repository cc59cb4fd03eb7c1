#include "unified-tracing/sdk/log/log.h"
#include "unified-tracing/sdk/tracer/genai.h"

namespace unified_tracing::sdk::tracer {

namespace {

template <class T>
Tracer::spanMaker makerOf() {
  return [](otel::SpanPtr raw, const tracer::Tracer& t) { return std::make_shared<T>(std::move(raw), t); };
}

// endLight ends a light span; content deferred to the tracer's queue goes with it, as a chat's
// does, instead of being dropped.
void endLight(Span& s, const std::vector<EndOption>& opts) {
  std::vector<otel::SpanEndOption> endOpts = s.applyEndConfig(opts);
  if (!s.HasPendingAsync()) {
    s.End(std::move(endOpts));
    return;
  }
  const endConfig cfg = applyEndOptions(opts);
  const base::Time at = cfg.timestamp != base::Time{} ? cfg.timestamp : base::RealClock().Now();
  std::vector<otel::SpanEndOption> deferred{otel::WithEndTime(at)};
  deferred.insert(deferred.end(), cfg.rawOpts.begin(), cfg.rawOpts.end());
  s.EndOrEnqueuePending(s.AsyncQueue(), at, std::move(deferred));
}

}  // namespace

std::pair<base::Context, RetrievalSpanPtr> Tracer::StartRetrieval(const base::Context& ctx, StartRetrievalOpts opts,
                                                                  std::vector<SpanOption> spanOpts) const {
  const SpanContext merged = mergeSpanContext(
      SpanContextFromContext(ctx), {.UserID = opts.UserID, .AgentName = opts.AgentName, .ConversationID = opts.ConversationID});
  std::vector<otel::Attribute> attrs{otel::StringAttribute("gen_ai.operation.name", "retrieval")};
  internal::addText(attrs, "gen_ai.data_source.id", opts.DataSourceID);
  internal::addText(attrs, "metadata.user_id", merged.UserID);
  internal::addText(attrs, "gen_ai.agent.name", merged.AgentName);
  internal::addText(attrs, "gen_ai.conversation.id", merged.ConversationID);
  // No record for the children: they see the caller's.
  auto [c, s] = startTyped(ctx, conventions::RetrievalSpanName(opts.DataSourceID),
                           internal::typedSpanOptions(std::move(attrs), std::move(spanOpts)), makerOf<RetrievalSpan>());
  return {c, std::static_pointer_cast<RetrievalSpan>(s)};
}

std::pair<base::Context, InvokeAgentSpanPtr> Tracer::StartInvokeAgent(const base::Context& ctx, StartInvokeAgentOpts opts,
                                                                      std::vector<SpanOption> spanOpts) const {
  SpanContext merged = mergeSpanContext(SpanContextFromContext(ctx), {.Model = opts.Model,
                                                                      .Provider = opts.Provider,
                                                                      .UserID = opts.UserID,
                                                                      .ConversationID = opts.ConversationID});
  std::vector<otel::Attribute> attrs{otel::StringAttribute("gen_ai.operation.name", "invoke_agent")};
  internal::addText(attrs, "gen_ai.agent.name", opts.Name);
  internal::addText(attrs, "gen_ai.agent.id", opts.AgentID);
  internal::addText(attrs, "gen_ai.agent.role", opts.Role);
  internal::addText(attrs, "gen_ai.request.model", merged.Model);
  internal::addText(attrs, "gen_ai.provider.name", merged.Provider);
  internal::addText(attrs, "metadata.user_id", merged.UserID);
  internal::addText(attrs, "gen_ai.conversation.id", merged.ConversationID);
  for (auto& a : conventions::AgentTopologyAttrs(opts.Topology)) attrs.push_back(std::move(a));
  merged.AgentName = opts.Name;  // also when empty: the children's agent is this one
  auto [c, s] = startTyped(ContextWithSpanContext(ctx, merged), conventions::InvokeAgentSpanName(opts.Name),
                           internal::typedSpanOptions(std::move(attrs), std::move(spanOpts)), makerOf<InvokeAgentSpan>());
  return {c, std::static_pointer_cast<InvokeAgentSpan>(s)};
}

std::pair<base::Context, CreateAgentSpanPtr> Tracer::StartCreateAgent(const base::Context& ctx, StartCreateAgentOpts opts,
                                                                      std::vector<SpanOption> spanOpts) const {
  SpanContext merged =
      mergeSpanContext(SpanContextFromContext(ctx), {.Provider = opts.Provider, .UserID = opts.UserID});
  std::vector<otel::Attribute> attrs{otel::StringAttribute("gen_ai.operation.name", "create_agent")};
  internal::addText(attrs, "gen_ai.agent.name", opts.Name);
  internal::addText(attrs, "gen_ai.agent.id", opts.AgentID);
  internal::addText(attrs, "gen_ai.agent.role", opts.Role);
  internal::addText(attrs, "gen_ai.provider.name", merged.Provider);
  internal::addText(attrs, "metadata.user_id", merged.UserID);
  for (auto& a : conventions::AgentTopologyAttrs(opts.Topology)) attrs.push_back(std::move(a));
  merged.AgentName = opts.Name;
  auto [c, s] = startTyped(ContextWithSpanContext(ctx, merged), conventions::CreateAgentSpanName(opts.Name),
                           internal::typedSpanOptions(std::move(attrs), std::move(spanOpts)), makerOf<CreateAgentSpan>());
  return {c, std::static_pointer_cast<CreateAgentSpan>(s)};
}

std::pair<base::Context, EmbeddingsSpanPtr> Tracer::StartEmbeddings(const base::Context& ctx, StartEmbeddingsOpts opts,
                                                                    std::vector<SpanOption> spanOpts) const {
  const SpanContext merged = mergeSpanContext(SpanContextFromContext(ctx), {.Model = opts.Model,
                                                                            .Provider = opts.Provider,
                                                                            .UserID = opts.UserID,
                                                                            .AgentName = opts.AgentName,
                                                                            .ConversationID = opts.ConversationID});
  std::vector<otel::Attribute> attrs{otel::StringAttribute("gen_ai.operation.name", "embeddings")};
  internal::addText(attrs, "gen_ai.request.model", merged.Model);
  internal::addText(attrs, "gen_ai.provider.name", merged.Provider);
  internal::addText(attrs, "metadata.user_id", merged.UserID);
  internal::addText(attrs, "gen_ai.agent.name", merged.AgentName);
  internal::addText(attrs, "gen_ai.conversation.id", merged.ConversationID);
  auto [c, s] = startTyped(ContextWithSpanContext(ctx, merged), conventions::EmbeddingsSpanName(merged.Model),
                           internal::typedSpanOptions(std::move(attrs), std::move(spanOpts)), makerOf<EmbeddingsSpan>());
  return {c, std::static_pointer_cast<EmbeddingsSpan>(s)};
}

void RetrievalSpan::Complete(std::vector<EndOption> opts) {
  if (Raw()) endLight(*this, opts);
}

void RetrievalSpan::CompleteWithResult(const RetrievalResult& result, std::vector<EndOption> opts) {
  if (!Raw()) return;
  if (!result.Documents.empty()) {
    // The documents are ids and scores: plain JSON, past the content processor.
    auto json = conventions::Marshal(result.Documents);
    if (!json) {
      log::Warnf("RetrievalSpan.CompleteWithResult: failed to marshal RetrievalDocuments: %v", json.error());
    } else {
      SetAttributes({otel::StringAttribute("gen_ai.retrieval.documents", std::move(*json))});
    }
  }
  endLight(*this, opts);
}

void InvokeAgentSpan::Complete(std::vector<EndOption> opts) {
  if (Raw()) endLight(*this, opts);
}

void CreateAgentSpan::Complete(std::vector<EndOption> opts) {
  if (Raw()) endLight(*this, opts);
}

void EmbeddingsSpan::Complete(const EmbeddingsResult& r, std::vector<EndOption> opts) {
  if (!Raw()) return;
  std::vector<otel::Attribute> attrs;
  internal::addText(attrs, "gen_ai.response.model", r.ResponseModel);
  if (r.InputTokens > 0) attrs.push_back(otel::Int64Attribute("gen_ai.usage.input_tokens", r.InputTokens));
  if (r.OutputTokens > 0) attrs.push_back(otel::Int64Attribute("gen_ai.usage.output_tokens", r.OutputTokens));
  if (r.OutputImages > 0) attrs.push_back(otel::Int64Attribute("gen_ai.usage.output_images", r.OutputImages));
  if (!attrs.empty()) SetAttributes(std::move(attrs));
  endLight(*this, opts);
}

}  // namespace unified_tracing::sdk::tracer
