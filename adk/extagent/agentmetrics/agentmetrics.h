// The agent kit's metrics, declared in the process-wide metrics registry while the program starts:
// the latency of the data sources tools call, the results of tools by error type, and the turn
// metrics (duration, time to first feedback, tool calls per turn; declared, recorded by nobody yet).
// Where the values go is the registry's backend; recording never fails.
//
//   agentmetrics::CollectToolResult("url_fetch", err);                    // error_type "ok" without err
//   agentmetrics::CollectDataSourceLatency("macro", "success", elapsed);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/pkg/metrics/api/metrics.h"

namespace adk::extagent::agentmetrics {

namespace api = rer_over::pkg::metrics::api;

// CollectToolResult counts one result of the tool under the error's result type (errorType).
void CollectToolResult(std::string_view tool, const base::Error& err);
// CollectDataSourceLatency records one call of a data source under its status.
void CollectDataSourceLatency(std::string_view source, std::string_view status, base::Duration d);

// errorType names an error's result type: "ok" for none; the code name of a coded agent error in
// its chain; else the code of a model error in its chain, or for one without a code its HTTP class
// ("LLMRateLimited", "LLMClientError", "LLMServerError", "LLMError"); else the backend view's
// status, error number or HTTP status (the first that is set, unless it is "OK"); else
// "InternalError".
std::string errorType(const base::Error& err);

// Metrics are the handles of the five metrics, in the order they are registered.
struct Metrics {
  std::shared_ptr<const api::LatencyMetric> DataSourceLatency;  // quillo_agents_cc_ds_latency_seconds
  std::shared_ptr<const api::CounterMetric> ToolResultType;     // quillo_agents_cc_tool_result_type_total
  std::shared_ptr<const api::LatencyRawMetric> TurnDuration;    // quillo_agents_cc_turn_duration_seconds
  std::shared_ptr<const api::LatencyRawMetric>
      TurnFirstFeedback;  // quillo_agents_cc_turn_first_feedback_seconds
  std::shared_ptr<const api::CounterMetric> TurnToolCallCount;  // quillo_agents_cc_turn_tool_call_count

  void CollectToolResult(std::string_view tool, const base::Error& err) const;
  void CollectDataSourceLatency(std::string_view source, std::string_view status, base::Duration d) const;
};

// Handles are the package's own, registered in the process-wide registry while the program starts
// (a program that names them has them from its start).
const Metrics& Handles();

namespace internal {
// Register declares the five metrics in a registry.
Metrics Register(api::internal::Registry& registry);
}  // namespace internal

}  // namespace adk::extagent::agentmetrics
