// Agent-run tracing. An agent run becomes one invoke-agent span (WrapAgent, WrapAgentClient) that
// first announces its trace to the run's consumers with a "trace.init" event; the interceptors
// turn the loop's hooks into chat and tool spans (and, on the client, one "agent_turn N" span per
// turn above them); ObserveSummaryGenerate wraps compaction's summary call in a chat span. Content
// goes through the SDK's own pipeline, or, when the options carry capture options, through
// contentcapture.
//
//   auto ic = unifiedtracing::NewClientInterceptor(ct, opts);
//   auto traced = unifiedtracing::WrapAgentClient(agent, ct, opts);
//   traced->Run(ch);  // ch gets trace.init first
//
// Tracing never changes what flows through the loop: every hook hands its inputs back unchanged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adk/unifiedtracing/contentcapture/contentcapture.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/agents/channel.h"
#include "rer-over/ollmagent/agents/interceptor.h"
#include "rer-over/ollmagent/llm/message.h"
#include "unified-tracing/sdk/client/client.h"
#include "unified-tracing/sdk/tracer/genai.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace adk::unifiedtracing {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;
namespace tracer = ::unified_tracing::sdk::tracer;
namespace client = ::unified_tracing::sdk::client;
namespace conventions = ::unified_tracing::sdk::conventions;
namespace otel = ::unified_tracing::sdk::otel;
using contentcapture::SpanCaptureOptions;

inline constexpr std::string_view DefaultAgentName = "react-agent";

// InvokeOpts are the options every tracing piece of an agent shares.
struct InvokeOpts {
  std::string SandboxType;  // "", "cloud" or "local"
  std::string AgentName;    // empty: "react-agent"
  std::string AgentID;
  std::string Role;
  std::string Model;
  std::string Provider;
  std::string UserID;
  std::string ConversationID;
  std::string TraceID;                                // a trace id to force: 32 lower-case hexadecimal digits
  std::shared_ptr<const SpanCaptureOptions> Capture;  // none: content goes through the SDK's pipeline

  base::Error Validate() const;
  std::string ResolvedAgentName() const;
  // captureOptions is a copy of Capture whose empty user id is UserID, else the user id of the
  // context's span record; none without Capture.
  std::optional<SpanCaptureOptions> captureOptions(const base::Context& ctx) const;
  tracer::StartInvokeAgentOpts toStartOpts() const;
};

// CompactAgentName names the compaction's interceptor and summary spans: name (or "react-agent")
// followed by "/compact".
std::string CompactAgentName(const std::string& agentName);

// WithTraceID forces the trace id for the invocation; empty leaves ctx as it is. A malformed id
// gives ctx unchanged and "unifiedtracing: trace ID: %w".
std::pair<base::Context, base::Error> WithTraceID(const base::Context& ctx, const std::string& traceID);

// WrapAgent makes every run of agent one invoke-agent span of t; the agent itself when agent or t
// is missing. WrapAgentClient does the same over a client tracer.
std::shared_ptr<agents::Agent> WrapAgent(std::shared_ptr<agents::Agent> agent, tracer::Tracer t,
                                         InvokeOpts opts);
std::shared_ptr<agents::Agent> WrapAgentClient(std::shared_ptr<agents::Agent> agent,
                                               client::ClientTracerPtr ct, InvokeOpts opts);

// The interceptors: server-side over a tracer, client-side over a client tracer (with turn spans).
agents::InterceptorPtr NewInterceptorWithOptions(tracer::Tracer t, InvokeOpts opts);
agents::InterceptorPtr NewClientInterceptor(client::ClientTracerPtr ct, InvokeOpts opts);
// ContextWithActiveTurn: ctx with the client interceptor's open turn span current; ctx itself for
// a server interceptor or between turns.
base::Context ContextWithActiveTurn(const base::Context& ctx, const agents::InterceptorPtr& ic);

// SummaryOutput is one summary generation's result.
struct SummaryOutput {
  std::string Summary;
  llm::Usage Usage;
};
using SummaryGenerate = std::function<base::Result<SummaryOutput>(const base::Context&)>;
// ObserveSummaryGenerate runs generate inside a chat span of t (untraced without a tracer) and
// returns what it returned. opts may be null.
base::Result<SummaryOutput> ObserveSummaryGenerate(const base::Context& ctx, const tracer::Tracer& t,
                                                   const std::string& agentName, const std::string& modelName,
                                                   const SummaryGenerate& generate,
                                                   const std::vector<llm::Message>& messages,
                                                   const InvokeOpts* opts = nullptr);
base::Result<SummaryOutput> ObserveSummaryGenerateClient(
    const base::Context& ctx, const client::ClientTracerPtr& ct, const std::string& agentName,
    const std::string& modelName, const SummaryGenerate& generate, const std::vector<llm::Message>& messages,
    const InvokeOpts* opts = nullptr);

// Message conversion: the loop's messages in the spans' message form.
conventions::InputMessages ToInputMessages(const std::vector<llm::Message>& messages);

namespace internal {
conventions::OutputMessages toOutputMessages(const std::vector<llm::Message>& messages);
std::vector<conventions::Part> messageParts(const llm::Message& m);
std::vector<conventions::Part> contentParts(const llm::ContentPtr& c);
std::vector<conventions::Part> imageParts(const std::string& text);
// toolContentParts gives the parts of a tool result and whether it holds an image.
std::pair<std::vector<conventions::Part>, bool> toolContentParts(const llm::ContentPtr& c);
conventions::Part traceToolImage(const std::string& ref, const std::string& key, const std::string& detail);
// contentJSON is a tool result as JSON text ("" without content).
std::string contentJSON(const llm::ContentPtr& c);
tracer::ChatResult buildChatResult(const std::string& modelName, const std::vector<llm::Message>& messages,
                                   const base::Error& err, double durationSeconds,
                                   const agents::CurrentTurnInfo& turn);
std::vector<std::string> mapFinishReasons(const std::string& reason);
// The capture splits: without capture options they do nothing; with them they move the content
// out of the record and return its captured attributes.
std::vector<otel::Attribute> captureChatInput(const base::Context& ctx, tracer::StartChatOpts& opts,
                                              const std::optional<SpanCaptureOptions>& capture);
std::vector<otel::Attribute> captureChatOutput(const base::Context& ctx, tracer::ChatResult& result,
                                               const std::optional<SpanCaptureOptions>& capture);
std::vector<otel::Attribute> captureToolInput(const base::Context& ctx, tracer::StartExecuteToolOpts& opts,
                                              const std::optional<SpanCaptureOptions>& capture);
std::vector<otel::Attribute> captureToolOutput(const base::Context& ctx, const tracer::Tracer& t,
                                               const std::string& toolName, tracer::ExecuteToolResult& result,
                                               const std::optional<SpanCaptureOptions>& capture);
// Client tool status: "approval_denied", "timeout", "error" or "" (none).
std::string classifyClientToolStatusFromErr(const base::Error& err);
std::string classifyClientToolStatusFromOutput(const std::string& output);
// toolObservationError: err unless it is the turn-finish sentinel, else the result's own error.
base::Error toolObservationError(const base::Error& err, const llm::ContentPtr& content);
}  // namespace internal

}  // namespace adk::unifiedtracing
