#include "quillo/core/telemetry/outbound.h"

#include <chrono>

#include "base/context.h"

namespace quillo::core::telemetry {

std::shared_ptr<Recorder> OrNoop(std::shared_ptr<Recorder> r) {
  static const auto noop = std::make_shared<NoopRecorder>();
  return r ? std::move(r) : noop;
}

std::string OutboundErrorKind(const base::Error& err) {
  if (!err) return "none";
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  if (const auto* net = base::As<base::NetError>(err)) return net->Timeout() ? "timeout" : "network";
  return "other";
}

void RecordOutbound(Recorder* r, std::string_view service, std::string_view operation, std::string_view method,
                    base::Duration duration, int status, const base::Error& err) {
  if (!r) return;
  const bool known = status >= 100 && status <= 599;
  const std::string code = known ? std::to_string(status) : "0";
  const std::string klass = known ? std::to_string(status / 100) + "xx" : "0";
  std::string outcome = "failure", kind;
  if (!err && (status == 0 || (status >= 200 && status < 300))) {
    outcome = "success";
    kind = "none";
  } else if (!err && status >= 100) {
    kind = "http";
  } else {
    kind = err ? OutboundErrorKind(err) : "other";
  }
  const std::string svc(service), op(operation), m(method);
  r->AddCounter(MetricOutboundRequestsTotal, 1, {svc, op, m, outcome, code, klass, kind});
  r->ObserveHistogram(MetricOutboundDurationSeconds, std::chrono::duration<double>(duration).count(),
                      {svc, op, m, outcome, klass});
}

void RecordOutboundRetry(Recorder* r, std::string_view service, std::string_view operation, std::string_view method,
                         const base::Error& err) {
  if (!r) return;
  r->AddCounter(MetricOutboundRetriesTotal, 1,
                {std::string(service), std::string(operation), std::string(method), OutboundErrorKind(err)});
}

}  // namespace quillo::core::telemetry
