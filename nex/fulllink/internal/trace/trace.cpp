#include "nex/fulllink/internal/trace/trace.h"

#include "base/fmt.h"

namespace nex::fulllink::internal::trace {

std::pair<std::string, bool> ValueReader::GetSpanID(const base::Context* ctx) const {
  if (!ctx) return {{}, false};
  traceapi::SpanContext sc = traceapi::SpanContextFromContext(*ctx);
  if (!sc.spanID.IsValid()) return {{}, false};
  return {sc.spanID.String(), true};
}

std::pair<std::string, bool> ValueReader::GetTraceID(const base::Context* ctx) const {
  if (!ctx) return {{}, false};
  traceapi::SpanContext sc = traceapi::SpanContextFromContext(*ctx);
  if (!sc.traceID.IsValid()) return {{}, false};
  return {sc.traceID.String(), true};
}

std::pair<std::string, bool> ValueReader::GetValue(const base::Context* ctx, std::string_view key) const {
  if (!ctx) return {{}, false};
  if (key == "traceid" || key == "x-b3-traceid") return GetTraceID(ctx);
  if (key == "spanid" || key == "x-b3-spanid") return GetSpanID(ctx);
  traceapi::SpanContext sc = traceapi::SpanContextFromContext(*ctx);
  if (key == "traceparent") {
    if (!sc.IsValid()) return {{}, false};
    return {base::Sprintf("00-%s-%s-%02x", sc.traceID.String(), sc.spanID.String(),
                          static_cast<unsigned>(sc.traceFlags & traceapi::FlagsSampled)),
            true};
  }
  if (key == "tracestate") {
    if (!sc.IsValid() || sc.traceState.Len() == 0) return {{}, false};
    return {sc.traceState.String(), true};
  }
  if (key == "x-b3-sampled" || key == "x-b3-flags") return {sc.IsSampled() ? "1" : "0", true};
  return {{}, false};
}

base::Context Extractor::ExtractFromCarrier(const base::Context& ctx,
                                            const traceapi::TextMapCarrier* carrier) const {
  if (!carrier) return ctx;
  return traceapi::GetTextMapPropagator()->Extract(ctx, *carrier);
}

void Injector::InjectToCarrier(const base::Context* ctx, traceapi::TextMapCarrier* carrier) const {
  if (!ctx || !carrier) return;
  traceapi::GetTextMapPropagator()->Inject(*ctx, *carrier);
}

const ValueReader& Reader() {
  static const ValueReader r;
  return r;
}
const Extractor& DefaultExtractor() {
  static const Extractor e;
  return e;
}
const Injector& DefaultInjector() {
  static const Injector i;
  return i;
}

}  // namespace nex::fulllink::internal::trace
