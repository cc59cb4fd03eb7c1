#include "quillo/core/telemetry/outbound.h"

#include <chrono>

#include "adk/sandbox/telemetry/telemetry.h"
#include "base/context.h"
#include "quillo/core/telemetry/schema.h"
#include "quillo/internal/errors/errors.h"

namespace quillo::core::telemetry {

std::shared_ptr<Recorder> OrNoop(std::shared_ptr<Recorder> r) {
  static const auto noop = std::make_shared<NoopRecorder>();
  return r ? std::move(r) : noop;
}

std::pair<std::string, std::string> HTTPStatusLabels(int status) {
  return adk::sandbox::telemetry::HTTPStatusLabels(status);
}

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void RecordOutbound(Recorder* r, std::string_view target, std::string_view uri, std::string_view method,
                    base::Duration duration, int status, const base::Error& err) {
  if (!r) return;
  SDKRecorder sink(r);
  adk::sandbox::telemetry::RecordOutbound(&sink, target, uri, method, duration, status, err);
}

void RecordOutboundRetry(Recorder* r, std::string_view target, std::string_view uri, std::string_view method,
                         const base::Error& err) {
  if (!r) return;
  r->AddCounter(MetricOutboundRetriesTotal, 1,
                {std::string(target), std::string(uri), std::string(method),
                 adk::sandbox::telemetry::outboundErrorKind(err)});
}

void RecordRPCResponse(Recorder* r, std::string_view method, std::string_view transport,
                       base::Duration requestDuration, base::Duration sendDuration,
                       const ::quillo::internal::errors::RPCError* err, bool writeFailed) {
  if (!r) return;
  const std::string m = IsKnownRPCMethod(method) ? std::string(method) : std::string("other");
  const std::vector<std::string> labels = {m, err ? "failure" : "success", err ? "rpc" : "none"};
  r->AddCounter(MetricRPCRequestsTotal, 1, labels);
  r->ObserveHistogram(MetricRPCDurationSeconds, Seconds(requestDuration), labels);
  if (err) r->AddCounter(MetricRPCErrorsTotal, 1, {m, ::quillo::internal::errors::RPCErrorName(err)});
  r->ObserveHistogram(MetricRPCSendDurationSeconds, Seconds(sendDuration),
                      {m, std::string(transport), writeFailed ? "failure" : "success"});
}

}  // namespace quillo::core::telemetry
