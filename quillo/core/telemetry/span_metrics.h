// SpanMetricsCollector turns the model kit's ended spans into the server's model-call and
// tool-call metrics: every "llm_generate" span counts one model request (with its duration, time
// to first token and token counts) under its model's name, every "tool_call" span one tool call
// under its tool type. Other spans record nothing. It keeps no state and never blocks.
//
//   tracing::SetGlobalTracer(tracing::NewTracer(tracing::NewMultiCollector({
//       std::make_shared<SpanMetricsCollector>(reporter)})));
#pragma once

#include <memory>
#include <string>

#include "quillo/core/telemetry/recorder.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace quillo::core::telemetry {

class SpanMetricsCollector final : public rer_over::ollmagent::tracing::Collector {
 public:
  // A null recorder records nothing.
  explicit SpanMetricsCollector(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  // Collect records the span's samples; never an error.
  base::Error Collect(const base::Context& ctx, const rer_over::ollmagent::tracing::SpanData& span) override;
  base::Error Shutdown(const base::Context&) override { return {}; }

 private:
  std::shared_ptr<Recorder> recorder_;
};

namespace internal {
// spanModelName: "none" when the provider or the model is blank, the model for the backend's own
// provider "quillo_backend", else "custom".
std::string spanModelName(const rer_over::ollmagent::tracing::Attributes& attrs);
// spanToolType: a connector category ("mcp.mail", "mcp.wind", "mcp.ifind") as it is; else the
// first of the tool.name attribute and the span's name that is not blank, folded to lower case and
// looked up in ToolTypeByName; "other" when it is not there or both are blank.
std::string spanToolType(const rer_over::ollmagent::tracing::SpanData& span);
}  // namespace internal

}  // namespace quillo::core::telemetry
