// Client tracing: the one client tracer of the process, the session credential its uploads carry
// (the token provider), and the trace ids of requests. A bound trace id is the context's current
// span context, marked remote, both for the tracing SDK's spans and for the model kit's, so that
// every span a request starts joins that trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace quillo::core::tracing {

// ClientTracer is the installed export client: the typed tracer its spans start on, its span
// cache and its final flushes. The defaults are those of a tracer without provider, which caches
// and exports nothing.
class ClientTracer {
 public:
  virtual ~ClientTracer() = default;
  // Tracer is the tracing SDK's tracer the client's spans start on (the missing tracer when the
  // client exports nothing).
  virtual rer_over::ollmagent::sdktracer::sdk::Tracer Tracer() const { return {}; }
  // HasProvider: the client has a span provider (a cache and an exporter).
  virtual bool HasProvider() const { return false; }
  // CacheLen is the number of spans cached for export.
  virtual size_t CacheLen() const { return 0; }
  // FlushFinal exports the cache once unless another flush runs (then it returns at once).
  virtual base::Error FlushFinal(const base::Context&) { return {}; }
  // FlushFinalBlocking waits for a running flush, then exports the cache once.
  virtual base::Error FlushFinalBlocking(const base::Context&) { return {}; }
  virtual base::Error Shutdown(const base::Context&) { return {}; }
};

// Tracer returns the installed client tracer, or null.
std::shared_ptr<ClientTracer> Tracer();
// Enabled: a client tracer is installed.
inline bool Enabled() { return Tracer() != nullptr; }
// SetTracer installs (or, with null, removes) the client tracer and returns the one it replaced.
std::shared_ptr<ClientTracer> SetTracer(std::shared_ptr<ClientTracer> tracer);

// TokenProvider gives the session credential of the logged-in user, or null.
using TokenProvider = std::function<rer_over::qvoclients::credentials::TokenPtr()>;
// SetTokenProvider replaces the token provider (an empty one: nobody is logged in).
void SetTokenProvider(TokenProvider provider);
// HasTokenProvider: a token provider is set.
bool HasTokenProvider();

// ValidTraceID: 32 hexadecimal digits, not all zero (either case).
bool ValidTraceID(std::string_view id);
// WithTraceID binds a trimmed, lower-cased valid trace id; an empty one leaves ctx unchanged, a
// malformed one is logged and ignored.
base::Context WithTraceID(const base::Context& ctx, std::string_view traceID);
// EnsureTraceID binds a fresh trace id unless ctx carries one.
base::Context EnsureTraceID(const base::Context& ctx);
// TraceIDFromContext: the trace id of ctx's current span context (bound or a real span's), 32
// lower-case hexadecimal digits, or "".
std::string TraceIDFromContext(const base::Context& ctx);

namespace internal {
// currentToken: the provider's token (the provider is called outside its lock), or null.
rer_over::qvoclients::credentials::TokenPtr currentToken();
// RandomSource fills its buffer with random bytes; false when it could not.
using RandomSource = std::function<bool(std::span<uint8_t>)>;
// SetRandomSourceForTesting replaces the random source (empty: the system's).
void SetRandomSourceForTesting(RandomSource source);
// newTraceID: 32 hex digits from up to 8 draws; all zeros when every draw failed or was zero.
std::string newTraceID();
}  // namespace internal

}  // namespace quillo::core::tracing
