// The metric schema: each metric the server may report, with its kind, its label names in the
// order callers pass the values, and the values each label allows. A recorder that checks its
// samples (the reporter) drops every sample the schema does not accept, silently.
//
//   const Schema schema = AppServerSchema();
//   Accepts(schema, MetricType::Counter, "app_server_rpc_requests_total", 1, {"initialize", "success", "none"});
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::core::telemetry {

enum class MetricType { Counter, Gauge, Histogram };
// MetricTypeName: "counter", "gauge", "histogram".
std::string_view MetricTypeName(MetricType t);

using Label = std::string;

// Definition declares one metric. A label without an entry in Values, or with an empty set,
// accepts any value (the empty text included).
struct Definition {
  MetricType Type = MetricType::Counter;
  std::vector<Label> Labels;
  std::map<Label, std::set<std::string, std::less<>>, std::less<>> Values;
};

// Schema maps a metric name to its definition; built once at start and only read afterwards.
using Schema = std::map<std::string, Definition, std::less<>>;

// Accepts tells whether a sample passes the schema, testing in this order: the value suits the
// kind (a counter increment finite and above 0, a gauge finite, a histogram sample finite and not
// negative), the name is declared, with this kind, with as many labels as given, and each value
// is in its label's set (exact, case-sensitive). A value outside a set is never mapped to "other".
bool Accepts(const Schema& schema, MetricType kind, std::string_view name, double value,
             const std::vector<std::string>& labels);

// AppServerSchema builds the server's schema: 35 metrics, counters and histograms (no gauge). Each
// call builds fresh maps; the RPC error names are read from the server error catalog.
Schema AppServerSchema();

// KnownRPCMethods are the RPC methods that may stand as a `method` label: the metered methods of the
// protocol's table (protocol::ClientRequestMethodRows) and "other", which any other method is
// recorded as (an unmetered method, a notification, a method no table names).
const std::vector<std::string>& KnownRPCMethods();
bool IsKnownRPCMethod(std::string_view method);

// ToolTypeByName maps a lower-case tool name to its `tool_type` label: the tool types named after
// their tools, "bash_exec" to "bash", and "web_search" and the main agent's "web" tool to "web".
// Connector categories ("mcp.wind", ...) are not tool names: none for them.
std::optional<std::string_view> ToolTypeByName(std::string_view lowerName);

// The metric names of the server host and the RPC responses.
inline constexpr std::string_view MetricProcessStartsTotal = "app_server_process_starts_total";
inline constexpr std::string_view MetricRPCRequestsTotal = "app_server_rpc_requests_total";
inline constexpr std::string_view MetricRPCDurationSeconds = "app_server_rpc_duration_seconds";
inline constexpr std::string_view MetricRPCErrorsTotal = "app_server_rpc_errors_total";
inline constexpr std::string_view MetricRPCSendDurationSeconds = "app_server_rpc_send_duration_seconds";

// The model-call and tool-call metrics of the span metrics collector.
inline constexpr std::string_view MetricLLMRequestsTotal = "app_server_llm_requests_total";
inline constexpr std::string_view MetricLLMDurationSeconds = "app_server_llm_duration_seconds";
inline constexpr std::string_view MetricLLMTTFTSeconds = "app_server_llm_ttft_seconds";
inline constexpr std::string_view MetricLLMTokensTotal = "app_server_llm_tokens_total";
inline constexpr std::string_view MetricToolCallsTotal = "app_server_tool_calls_total";
inline constexpr std::string_view MetricToolDurationSeconds = "app_server_tool_duration_seconds";

}  // namespace quillo::core::telemetry
