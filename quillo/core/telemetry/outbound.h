// Metrics of finished exchanges, labelled the same way by every caller: the server's outbound
// HTTP calls (one counter and one duration sample per call, one counter per retry) and the answers
// to the clients' JSON-RPC requests. Nothing is recorded without a recorder; whether a sample is
// kept is the recorder's business (the reporter checks it against the schema).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "quillo/core/telemetry/recorder.h"
#include "quillo/core/telemetry/sdk_recorder.h"

namespace quillo::internal::errors {
struct RPCError;
}

namespace quillo::core::telemetry {

// Counter, labels target, uri, method, outcome, http_status, status_class, error_kind.
inline constexpr std::string_view MetricOutboundRequestsTotal = "app_server_outbound_requests_total";
// Histogram (seconds), labels target, uri, method, outcome, status_class.
inline constexpr std::string_view MetricOutboundDurationSeconds = "app_server_outbound_duration_seconds";
// Counter, labels target, uri, method, reason.
inline constexpr std::string_view MetricOutboundRetriesTotal = "app_server_outbound_retries_total";

// OrNoop returns r, or a shared no-op recorder when r is null.
std::shared_ptr<Recorder> OrNoop(std::shared_ptr<Recorder> r);

// HTTPStatusLabels: the http_status and status_class labels of a status ("404", "4xx"); a
// status below 100 or above 599 gives "0" and "0".
std::pair<std::string, std::string> HTTPStatusLabels(int status);

// RecordOutbound records one call: status is the HTTP status, 0 when no response came. The
// outcome is "success" (error kind "none") without an error and with status 0 or 2xx, "failure"
// with kind "http" without an error and any other status, else "failure" with the error's kind:
// "timeout" for a deadline or a network time-out, "network" for another network error, "other"
// for anything else. The sandbox packages record through the same function.
void RecordOutbound(Recorder* r, std::string_view target, std::string_view uri, std::string_view method,
                    base::Duration duration, int status, const base::Error& err);
// RecordOutboundRetry counts one retry of a call; the reason is the kind of the error that caused
// it, "http" when there was none (a retried status).
void RecordOutboundRetry(Recorder* r, std::string_view target, std::string_view uri, std::string_view method,
                         const base::Error& err);

// RecordRPCResponse records one answered client request: method is the request's (recorded as
// "other" outside KnownRPCMethods), transport the server transport's name, requestDuration runs
// from the request's arrival until its answer is ready, sendDuration is the time the write took,
// err the answer's error object (null for a result), writeFailed whether the write failed. Three
// samples for a result, four for an error (the error counter, under RPCErrorName's name).
void RecordRPCResponse(Recorder* r, std::string_view method, std::string_view transport,
                       base::Duration requestDuration, base::Duration sendDuration,
                       const ::quillo::internal::errors::RPCError* err, bool writeFailed);

// Seconds is d in seconds, as a fraction.
double Seconds(base::Duration d);

}  // namespace quillo::core::telemetry
