// The metrics sink the sandbox packages write to, and the outbound-request metrics: one counter
// and one duration sample per finished request, with a fixed set of label values. The app server
// hands its own recorder in through an adapter; without one NoopRecorder stands in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace adk::sandbox::telemetry {

// Counter, labels target, uri, method, outcome, http_status, status_class, error_kind.
inline constexpr std::string_view MetricOutboundRequestsTotal = "app_server_outbound_requests_total";
// Histogram (seconds), labels target, uri, method, outcome, status_class.
inline constexpr std::string_view MetricOutboundDurationSeconds = "app_server_outbound_duration_seconds";

// Recorder takes metric samples; label values follow the order the metric's schema declares.
// Implementations accept calls from several tasks at once.
class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void AddCounter(std::string_view name, double value, const std::vector<std::string>& labels) = 0;
  virtual void ObserveHistogram(std::string_view name, double value, const std::vector<std::string>& labels) = 0;
  virtual void SetGauge(std::string_view name, double value, const std::vector<std::string>& labels) = 0;
};

// NoopRecorder drops every sample.
class NoopRecorder final : public Recorder {
 public:
  void AddCounter(std::string_view, double, const std::vector<std::string>&) override {}
  void ObserveHistogram(std::string_view, double, const std::vector<std::string>&) override {}
  void SetGauge(std::string_view, double, const std::vector<std::string>&) override {}
};

// HTTPStatusLabels: the status label and the status-class label ("404", "4xx"); a status below
// 100 or from 600 on gives "0" and "0".
std::pair<std::string, std::string> HTTPStatusLabels(int status);

// outboundErrorKind: "timeout" for a context deadline or a network time-out (wrapped or not),
// "network" for another network error, "other" for anything else, "http" for no error.
std::string outboundErrorKind(const base::Error& err);

// outboundOutcome: ("success", "none") without an error and with status 0 or 2xx; ("failure",
// "http") without an error and another status from 100 on; else ("failure", outboundErrorKind).
std::pair<std::string, std::string> outboundOutcome(int status, const base::Error& err);

// RecordOutbound records one finished request: status is 0 when no response arrived, err is
// empty on success. Nothing without a recorder.
void RecordOutbound(Recorder* r, std::string_view target, std::string_view uri, std::string_view method,
                    base::Duration duration, int status, const base::Error& err);

}  // namespace adk::sandbox::telemetry
