// Client tracing, in the least form the request processor needs: the trace id a request context
// carries, and whether a client tracer is installed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"

namespace quillo::core::tracing {

// ClientTracer is the installed client tracer; its exporting lives with the tracing subsystem.
class ClientTracer {
 public:
  virtual ~ClientTracer() = default;
  // Tracer is the tracing SDK's tracer the client's spans start on (the missing tracer when the
  // client exports nothing).
  virtual rer_over::ollmagent::sdktracer::sdk::Tracer Tracer() const { return {}; }
};

// Tracer returns the installed client tracer, or null.
std::shared_ptr<ClientTracer> Tracer();
// SetTracer installs (or, with null, removes) the client tracer.
void SetTracer(std::shared_ptr<ClientTracer> tracer);

// ValidTraceID: 32 hexadecimal digits, not all zero (either case).
bool ValidTraceID(std::string_view id);
// WithTraceID binds a trimmed, lower-cased valid trace id; an empty one leaves ctx unchanged, a
// malformed one is logged and ignored.
base::Context WithTraceID(const base::Context& ctx, std::string_view traceID);
// TraceIDFromContext: the bound trace id (32 lower-case hexadecimal digits) or "".
std::string TraceIDFromContext(const base::Context& ctx);

}  // namespace quillo::core::tracing
