// RecordingTracer is the GenAI tracer tests install to read back the spans code started: their
// names, typed options, attributes, status, errors, results and how they ended.
//
//   auto rec = std::make_shared<sdktracer::RecordingTracer>();
//   sdktracer::SetTracer(rec);
//   ... code under test ...
//   auto spans = rec->Spans();
//   sdktracer::SetTracer(nullptr);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rer-over/ollmagent/sdktracer/genai.h"

namespace rer_over::ollmagent::sdktracer {

// RecordedSpan is what a RecordingTracer kept of one span.
struct RecordedSpan {
  // Name as the exported span would carry it: the name given to Start; "invoke_agent",
  // "create_agent" and "execute_tool" each followed by a blank and the name when one is given;
  // "chat" followed by a blank and the model when one is given.
  std::string Name;
  // Operation is "invoke_agent", "create_agent", "chat" or "execute_tool"; empty for Start.
  std::string Operation;
  sdktracer::SpanContext SpanContext;
  sdktracer::SpanContext Parent;  // the span the start context carried; invalid for a root
  // The options record of a typed start.
  std::variant<std::monostate, InvokeAgentOptions, CreateAgentOptions, ChatOptions, ExecuteToolOptions>
      Options;
  // Start options' attributes, then those of SetAttributes, in call order.
  std::vector<Attribute> Attributes;
  StatusCode Status = StatusCode::Unset;
  std::string StatusDescription;
  std::vector<base::Error> Errors;  // RecordError calls and end errors, in order
  std::string ErrorType;            // the error type of the ending call's WithError
  std::optional<double> TTFT;       // chat spans: the last SetTTFT above 0
  std::string StreamStatus;         // chat spans: the last non-empty SetStreamComplete
  std::optional<sdktracer::ChatResult> ChatResult;
  std::optional<sdktracer::ExecuteToolResult> ToolResult;
  bool Ended = false;
  base::Error EndError;  // the WithError error of the ending call
};

// RecordingTracer records every span it starts; a span takes nothing after its first End or
// Complete. Ids are sequential numbers; a span started under a context that carries a span of
// the same tracer is its child and keeps its trace id. Safe from any thread.
class RecordingTracer final : public GenAITracer {
 public:
  // pipeline is what Pipeline() reports.
  explicit RecordingTracer(PipelineInfo pipeline = {});

  // Spans returns a copy of the spans started so far, in start order.
  std::vector<RecordedSpan> Spans() const;

  std::pair<base::Context, SpanPtr> Start(const base::Context& ctx, std::string name,
                                          std::vector<StartOption> opts = {}) const override;
  std::pair<base::Context, InvokeAgentSpanPtr> StartInvokeAgent(const base::Context& ctx,
                                                                InvokeAgentOptions opts) const override;
  std::pair<base::Context, CreateAgentSpanPtr> StartCreateAgent(const base::Context& ctx,
                                                                std::vector<StartOption> startOpts,
                                                                CreateAgentOptions opts) const override;
  std::pair<base::Context, ChatSpanPtr> StartChat(const base::Context& ctx,
                                                  std::vector<StartOption> startOpts,
                                                  ChatOptions opts) const override;
  std::pair<base::Context, ExecuteToolSpanPtr> StartExecuteTool(const base::Context& ctx,
                                                                ExecuteToolOptions opts) const override;
  PipelineInfo Pipeline() const override { return pipeline_; }

  struct state;

 private:
  PipelineInfo pipeline_;
  std::shared_ptr<state> state_;
};

}  // namespace rer_over::ollmagent::sdktracer
