#include "adk/extagent/agentmetrics/agentmetrics.h"

#include <vector>

#include "adk/sandbox/errs/errs.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/qvoclients/errors/errors.h"

namespace adk::extagent::agentmetrics {

namespace {

// The registry's default latency buckets, in seconds.
const std::vector<double> defaultLatencyBuckets = {1, 2.5, 5, 10, 15, 30, 60, 120, 180, 240, 360, 480, 600};
const std::vector<std::string> turnLabels = {"mode", "model", "thinking", "result"};

// The handles are made while the program starts, before any backend is installed; installing one
// later switches them over.
const Metrics packageMetrics = internal::Register(api::internal::Default());

std::string modelErrorType(const rer_over::ollmagent::llm::Error& e) {
  if (!e.Code.empty()) return e.Code;
  if (e.HTTPCode == 429) return "LLMRateLimited";
  if (e.HTTPCode >= 400 && e.HTTPCode <= 499) return "LLMClientError";
  if (e.HTTPCode >= 500) return "LLMServerError";
  return "LLMError";
}

}  // namespace

std::string errorType(const base::Error& err) {
  if (!err) return "ok";
  if (const auto* coded = base::As<adk::sandbox::errs::Error>(err))
    return std::string(adk::sandbox::errs::String(coded->Code));
  if (const auto* model = base::As<rer_over::ollmagent::llm::Error>(err)) return modelErrorType(*model);
  const auto view = rer_over::qvoclients::errors::ParseError(err);
  for (const std::string* v : {&view.BizStatus, &view.ErrNo, &view.HTTPStatus}) {
    if (v->empty()) continue;
    if (*v != "OK") return *v;
    break;
  }
  return "InternalError";
}

void CollectToolResult(std::string_view tool, const base::Error& err) {
  Handles().CollectToolResult(tool, err);
}

void CollectDataSourceLatency(std::string_view source, std::string_view status, base::Duration d) {
  Handles().CollectDataSourceLatency(source, status, d);
}

void Metrics::CollectToolResult(std::string_view tool, const base::Error& err) const {
  ToolResultType->Collect({std::string(tool), errorType(err)});
}

void Metrics::CollectDataSourceLatency(std::string_view source, std::string_view status,
                                       base::Duration d) const {
  DataSourceLatency->Collect(d, {std::string(source), std::string(status)});
}

const Metrics& Handles() { return packageMetrics; }

namespace internal {

Metrics Register(api::internal::Registry& registry) {
  Metrics m;
  m.DataSourceLatency = registry.RegisterLatency("quillo_agents_cc_ds_latency_seconds", {"source", "status"},
                                                 defaultLatencyBuckets);
  m.ToolResultType =
      registry.RegisterCounter("quillo_agents_cc_tool_result_type_total", {"tool", "error_type"});
  m.TurnDuration = registry.RegisterLatencyRaw("quillo_agents_cc_turn_duration_seconds", turnLabels,
                                               {0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 40, 60});
  m.TurnFirstFeedback = registry.RegisterLatencyRaw("quillo_agents_cc_turn_first_feedback_seconds",
                                                    turnLabels, {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 40});
  m.TurnToolCallCount = registry.RegisterCounter("quillo_agents_cc_turn_tool_call_count", turnLabels);
  return m;
}

}  // namespace internal

}  // namespace adk::extagent::agentmetrics
