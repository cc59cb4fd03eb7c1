// The metrics recorder interface of the app-server and the names of the metrics the request
// processor writes. The periodic reporter that implements Recorder lives beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillo::core::telemetry {

// Recorder takes metric observations; implementations accept concurrent calls. Label values are
// passed in the order the schema declares the metric's labels.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) = 0;
  virtual void ObserveHistogram(std::string_view name, double value,
                                const std::vector<std::string>& labels) = 0;
  virtual void SetGauge(std::string_view name, double value, const std::vector<std::string>& labels) = 0;
};

// NoopRecorder ignores every call; the default wherever no recorder was installed.
class NoopRecorder final : public Recorder {
 public:
  void AddCounter(std::string_view, double, const std::vector<std::string>&) override {}
  void ObserveHistogram(std::string_view, double, const std::vector<std::string>&) override {}
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
};

// Run metrics of the app-server schema.
// Counter, label mode: "normal", "expert", "other".
inline constexpr std::string_view MetricRunsStartedTotal = "app_server_runs_started_total";
// Counter, labels outcome and error_kind.
inline constexpr std::string_view MetricRunsTotal = "app_server_runs_total";
// Histogram (seconds), labels outcome and error_kind.
inline constexpr std::string_view MetricRunDurationSeconds = "app_server_run_duration_seconds";

// Store metrics of the app-server schema.
// Counter, labels operation ("upload", "delete", "recovery") and reason (invalid_argument,
// duplicate_append, invalid_cursor, corrupt_data, backend_unavailable, permission_denied, timeout,
// canceled, conflict, session_not_existed, storage, network, other).
inline constexpr std::string_view MetricStoreSyncFailuresTotal = "app_server_store_sync_failures_total";

// Sandbox metrics of the app-server schema.
// Counter, labels operation ("sandbox.install"), outcome and error_name ("none", "canceled",
// "permission", "unavailable", "unknown").
inline constexpr std::string_view MetricSandboxOperationsTotal = "app_server_sandbox_operations_total";

// Local operator metrics of the app-server schema, labels operation_type, outcome ("success",
// "failure") and error_kind ("none", "canceled", "timeout", "resource", "dependency", "execution",
// "permission", "not_found", "io", "business", "other").
// Counter.
inline constexpr std::string_view MetricLocalOperationsTotal = "app_server_local_operations_total";
// Histogram (seconds).
inline constexpr std::string_view MetricLocalOperationDurationSeconds = "app_server_local_operation_duration_seconds";

// Label values.
inline constexpr std::string_view RunModeNormal = "normal";
inline constexpr std::string_view RunModeExpert = "expert";
inline constexpr std::string_view RunModeOther = "other";

inline constexpr std::string_view OutcomeSuccess = "success";
inline constexpr std::string_view OutcomeFailure = "failure";
inline constexpr std::string_view OutcomeCanceled = "canceled";
inline constexpr std::string_view OutcomePending = "pending";

}  // namespace quillo::core::telemetry
