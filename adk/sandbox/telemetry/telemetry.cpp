#include "adk/sandbox/telemetry/telemetry.h"

#include <chrono>

#include "base/context.h"

namespace adk::sandbox::telemetry {

std::pair<std::string, std::string> HTTPStatusLabels(int status) {
  if (status < 100 || status >= 600) return {"0", "0"};
  return {std::to_string(status), std::to_string(status / 100) + "xx"};
}

std::string outboundErrorKind(const base::Error& err) {
  if (!err) return "http";
  if (base::Is(err, base::DeadlineExceeded)) return "timeout";
  if (const auto* net = base::As<base::NetError>(err)) return net->Timeout() ? "timeout" : "network";
  return "other";
}

std::pair<std::string, std::string> outboundOutcome(int status, const base::Error& err) {
  if (!err && (status == 0 || (status >= 200 && status <= 299))) return {"success", "none"};
  if (!err && status >= 100) return {"failure", "http"};
  return {"failure", outboundErrorKind(err)};
}

void RecordOutbound(Recorder* r, std::string_view target, std::string_view uri, std::string_view method,
                    base::Duration duration, int status, const base::Error& err) {
  if (!r) return;
  auto [outcome, kind] = outboundOutcome(status, err);
  auto [code, klass] = HTTPStatusLabels(status);
  const std::string t(target), u(uri), m(method);
  r->AddCounter(MetricOutboundRequestsTotal, 1, {t, u, m, outcome, code, klass, kind});
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(duration);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(duration - secs);
  r->ObserveHistogram(MetricOutboundDurationSeconds, double(secs.count()) + double(nanos.count()) / 1e9,
                      {t, u, m, outcome, klass});
}

}  // namespace adk::sandbox::telemetry
