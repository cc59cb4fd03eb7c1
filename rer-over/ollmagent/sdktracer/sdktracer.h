// The process-wide GenAI span tracer the agent runtime starts its exported spans through: the
// invoke-agent span of a run, its turn spans, one tool span per tool call, and the chat and
// create-agent spans of the model middleware (oteltracing). It is a tracer of the tracing SDK
// (unified-tracing/sdk/tracer): until SetTracer installs one, Tracer() is one without provider,
// whose spans never record, with no content processor and the empty stage set.
//
//   auto [ctx2, span] = sdktracer::Tracer().StartChat(ctx, {.Model = model, .Provider = provider});
//   ...
//   if (span) span->Complete(result);
//
// The names below alias the SDK's, so callers read as before.
#pragma once

#include "unified-tracing/sdk/otel/otel.h"
#include "unified-tracing/sdk/tracer/genai.h"
#include "unified-tracing/sdk/tracer/tracer.h"

namespace rer_over::ollmagent::sdktracer {

namespace otel = ::unified_tracing::sdk::otel;
namespace sdk = ::unified_tracing::sdk::tracer;
using otel::Attribute;
using otel::AttributeValue;
using otel::BoolAttribute;
using otel::Float64Attribute;
using otel::Int64Attribute;
using otel::SpanContext;
using otel::StatusCode;
using otel::StringAttribute;
using otel::StringSliceAttribute;
using sdk::ChatResult;
using sdk::ChatSpanPtr;
using sdk::CreateAgentSpanPtr;
using sdk::EndOption;
using sdk::ExecuteToolResult;
using sdk::ExecuteToolSpanPtr;
using sdk::InvokeAgentSpanPtr;
using sdk::SpanPtr;
using sdk::StartChatOpts;
using sdk::StartCreateAgentOpts;
using sdk::StartExecuteToolOpts;
using sdk::StartInvokeAgentOpts;
using sdk::WithAttributes;
using sdk::WithError;

// Tracer returns the installed tracer, else the default. Safe from any thread.
sdk::Tracer Tracer();
// SetTracer installs the tracer for the whole process; the missing tracer restores the default.
// Safe from any thread.
void SetTracer(sdk::Tracer tracer);

}  // namespace rer_over::ollmagent::sdktracer
