#include "quillo/core/telemetry/outbound.h"

#include <chrono>

#include "adk/sandbox/telemetry/telemetry.h"
#include "base/context.h"

namespace quillo::core::telemetry {

std::shared_ptr<Recorder> OrNoop(std::shared_ptr<Recorder> r) {
  static const auto noop = std::make_shared<NoopRecorder>();
  return r ? std::move(r) : noop;
}

std::string OutboundErrorKind(const base::Error& err) {
  if (!err) return "none";
  return adk::sandbox::telemetry::outboundErrorKind(err);
}

void RecordOutbound(Recorder* r, std::string_view service, std::string_view operation, std::string_view method,
                    base::Duration duration, int status, const base::Error& err) {
  if (!r) return;
  SDKRecorder sink(r);
  adk::sandbox::telemetry::RecordOutbound(&sink, service, operation, method, duration, status, err);
}

void RecordOutboundRetry(Recorder* r, std::string_view service, std::string_view operation, std::string_view method,
                         const base::Error& err) {
  if (!r) return;
  r->AddCounter(MetricOutboundRetriesTotal, 1,
                {std::string(service), std::string(operation), std::string(method), OutboundErrorKind(err)});
}

}  // namespace quillo::core::telemetry
