// Bridge from metadata keys to the tracing API's span context and process-wide propagator.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "nex/fulllink/internal/traceapi/traceapi.h"

namespace nex::fulllink::internal::trace {

class ValueReader {
 public:
  // The span id / trace id of the context's span, when valid.
  std::pair<std::string, bool> GetSpanID(const base::Context* ctx) const;
  std::pair<std::string, bool> GetTraceID(const base::Context* ctx) const;
  // GetValue answers a lower-cased tracing key from the span context.
  std::pair<std::string, bool> GetValue(const base::Context* ctx, std::string_view key) const;
};

class Extractor {
 public:
  // ExtractFromCarrier returns the context the process-wide propagator extracts; without a context
  // or a carrier, the context unchanged.
  base::Context ExtractFromCarrier(const base::Context& ctx, const traceapi::TextMapCarrier* carrier) const;
};

class Injector {
 public:
  void InjectToCarrier(const base::Context* ctx, traceapi::TextMapCarrier* carrier) const;
};

const ValueReader& Reader();
const Extractor& DefaultExtractor();
const Injector& DefaultInjector();

}  // namespace nex::fulllink::internal::trace
