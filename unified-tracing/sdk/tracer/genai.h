// The typed GenAI spans: a model call (chat), a tool call (execute_tool), a retrieval, an agent's
// invocation and creation, and an embeddings call. Each is a base Span (tracer.h) with the
// attributes, content and metrics of its kind; all follow one start sequence: the business
// SpanContext of the context merged with the options' values (a non-empty option wins), start
// attributes beginning with "gen_ai.operation.name", span kind internal, a name of the operation
// and its qualifier.
//
//   auto [ctx2, chat] = tracer.StartChat(ctx, {.Model = "m1", .InputMessages = msgs});
//   if (chat) chat->Complete({.OutputMessages = out, .InputTokens = 10});
//
// Content (system instructions, tool definitions, messages, tool input and output) goes through the
// tracer's content processor with its stage, or waits on the span for its async queue; with
// ZEB_SDK_PROCESSOR_ENABLED "off" it is written as plain JSON instead.
#pragma once

#include <atomic>
#include <mutex>

#include "unified-tracing/sdk/tracer/tracer.h"

namespace unified_tracing::sdk::tracer {

class ChatSpan final : public Span {
 public:
  ChatSpan(otel::SpanPtr raw, tracer::Tracer t) : Span(std::move(raw), std::move(t)) {}

  // Complete records the response, usage, cost, finish reasons and output messages, the chat
  // metrics and the registry notes, and ends the span (after its queued content, with a queue).
  void Complete(const ChatResult& result, std::vector<EndOption> opts = {});
  // SetTTFT records the time to the first token (values above 0).
  void SetTTFT(double seconds);
  // SetStreamComplete records how the stream ended (a non-empty status).
  void SetStreamComplete(const std::string& status);
  // SetStreamInfo records both at once; its time does not feed the time-per-token fallback.
  void SetStreamInfo(const std::string& status, double seconds);
  // End ends the span without a result.
  void End(std::vector<otel::SpanEndOption> opts = {}) override;

 private:
  friend class tracer::Tracer;
  meter::Labels metricLabels() const;
  void decActiveRequests();
  void recordChatMetrics(const base::Error& err, const ChatResult& r);

  pipeline::ProcessorPtr pipeline_;
  pipeline::Stage stage_ = pipeline::StageNone;
  std::string userID_;
  meter::RecorderPtr recorder_;
  meter::Labels labels_;
  // metricCtx_ is the context the span was started in (with its business record), not the one
  // that carries the span: that one would hold the span itself.
  base::Context metricCtx_;
  meter::ChatRoundTrackerPtr chatRoundTracker_;
  std::atomic<double> ttft_{0};
  std::once_flag activeDecOnce_;
};

class ExecuteToolSpan final : public Span {
 public:
  ExecuteToolSpan(otel::SpanPtr raw, tracer::Tracer t) : Span(std::move(raw), std::move(t)) {}

  // Complete records the output's token estimate, the output, the result message and the tool
  // metrics, and ends the span.
  void Complete(const ExecuteToolResult& result, std::vector<EndOption> opts = {});

 private:
  friend class tracer::Tracer;
  meter::Labels metricLabels() const;
  void recordToolMetrics(int64_t estimate, const base::Error& err, const ExecuteToolResult& r);

  pipeline::ProcessorPtr pipeline_;
  pipeline::Stage stage_ = pipeline::StageNone;
  std::string userID_;
  std::string toolName_;
  meter::RecorderPtr recorder_;
  meter::Labels labels_;
  base::Context metricCtx_;  // as the chat span's
};

class RetrievalSpan final : public Span {
 public:
  RetrievalSpan(otel::SpanPtr raw, tracer::Tracer t) : Span(std::move(raw), std::move(t)) {}
  void Complete(std::vector<EndOption> opts = {});
  // CompleteWithResult records the documents (as plain JSON) and ends the span.
  void CompleteWithResult(const RetrievalResult& result, std::vector<EndOption> opts = {});
};

class InvokeAgentSpan final : public Span {
 public:
  InvokeAgentSpan(otel::SpanPtr raw, tracer::Tracer t) : Span(std::move(raw), std::move(t)) {}
  void Complete(std::vector<EndOption> opts = {});
};

class CreateAgentSpan final : public Span {
 public:
  CreateAgentSpan(otel::SpanPtr raw, tracer::Tracer t) : Span(std::move(raw), std::move(t)) {}
  void Complete(std::vector<EndOption> opts = {});
};

class EmbeddingsSpan final : public Span {
 public:
  EmbeddingsSpan(otel::SpanPtr raw, tracer::Tracer t) : Span(std::move(raw), std::move(t)) {}
  void Complete(const EmbeddingsResult& result, std::vector<EndOption> opts = {});
};

}  // namespace unified_tracing::sdk::tracer
