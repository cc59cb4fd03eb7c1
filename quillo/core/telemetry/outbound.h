// Metrics of the app-server's outbound requests: one counter and one duration sample per request,
// one counter per retry.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/telemetry/sdk_recorder.h"

namespace quillo::core::telemetry {

// Counter, labels service, operation, method, outcome, status_code, status_class, error_kind.
inline constexpr std::string_view MetricOutboundRequestsTotal = "app_server_outbound_requests_total";
// Histogram (seconds), labels service, operation, method, outcome, status_class.
inline constexpr std::string_view MetricOutboundDurationSeconds = "app_server_outbound_duration_seconds";
// Counter, labels service, operation, method, error_kind.
inline constexpr std::string_view MetricOutboundRetriesTotal = "app_server_outbound_retries_total";

// OrNoop returns r, or a shared no-op recorder when r is null.
std::shared_ptr<Recorder> OrNoop(std::shared_ptr<Recorder> r);

// OutboundErrorKind: "timeout" for a deadline or a network time-out, "network" for another
// network error, "other" for anything else ("none" for no error).
std::string OutboundErrorKind(const base::Error& err);

// RecordOutbound records one request with the sandbox packages' RecordOutbound (one
// implementation for both): status is the HTTP status, 0 when no response came. The outcome is
// "success" (error kind "none") without an error and with status 0 or 2xx, "failure" with kind
// "http" without an error and any other status, else "failure" with the error's kind. Nothing
// without a recorder.
void RecordOutbound(Recorder* r, std::string_view service, std::string_view operation, std::string_view method,
                    base::Duration duration, int status, const base::Error& err);
// RecordOutboundRetry counts one retry of a request that failed with err.
void RecordOutboundRetry(Recorder* r, std::string_view service, std::string_view operation, std::string_view method,
                         const base::Error& err);

}  // namespace quillo::core::telemetry
