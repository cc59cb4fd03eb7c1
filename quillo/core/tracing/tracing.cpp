#include "quillo/core/tracing/tracing.h"

#include <sys/random.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/strings.h"
#include "rer-over/ollmagent/tracing/tracing.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::tracing {

namespace {

namespace otel = ::rer_over::ollmagent::sdktracer::otel;
namespace kit = ::rer_over::ollmagent::tracing;

std::atomic<std::shared_ptr<ClientTracer>>& tracerSlot() {
  static std::atomic<std::shared_ptr<ClientTracer>> slot;
  return slot;
}

struct tokenProviderSlot {
  std::shared_mutex mu;
  TokenProvider provider;
};
tokenProviderSlot& tokenSlot() {
  static tokenProviderSlot slot;
  return slot;
}

struct randomSlot {
  std::mutex mu;
  internal::RandomSource source;
};
randomSlot& randomSourceSlot() {
  static randomSlot slot;
  return slot;
}

bool systemRandom(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::getrandom(buf.data() + got, buf.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// randomID draws a non-zero id in up to 8 attempts; zeros after 8 failures.
template <size_t N>
std::array<uint8_t, N> randomID() {
  internal::RandomSource source;
  {
    std::lock_guard g(randomSourceSlot().mu);
    source = randomSourceSlot().source;
  }
  std::array<uint8_t, N> id{};
  for (int attempt = 0; attempt < 8; ++attempt) {
    id.fill(0);
    const bool ok = source ? source(id) : systemRandom(id);
    if (!ok) continue;
    for (uint8_t b : id)
      if (b != 0) return id;
  }
  id.fill(0);
  return id;
}

std::string lowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// bindTraceID makes a remote parent with the trace id and a fresh span id the current span.
base::Context bindTraceID(const base::Context& ctx, const otel::TraceID& traceID) {
  otel::SpanContext sc;
  sc.traceID = traceID;
  sc.spanID.bytes = randomID<8>();
  sc.traceFlags = otel::FlagsSampled;
  sc.remote = true;
  base::Context out = otel::ContextWithSpanContext(ctx, sc);
  if (!traceID.IsValid()) return out;
  return kit::ContextWithRemoteParent(out, {.TraceID = traceID.String(), .SpanID = sc.spanID.String()});
}

}  // namespace

std::shared_ptr<ClientTracer> Tracer() { return tracerSlot().load(); }
std::shared_ptr<ClientTracer> SetTracer(std::shared_ptr<ClientTracer> tracer) {
  return tracerSlot().exchange(std::move(tracer));
}

void SetTokenProvider(TokenProvider provider) {
  std::unique_lock g(tokenSlot().mu);
  tokenSlot().provider = std::move(provider);
}

bool HasTokenProvider() {
  std::shared_lock g(tokenSlot().mu);
  return static_cast<bool>(tokenSlot().provider);
}

namespace internal {

rer_over::qvoclients::credentials::TokenPtr currentToken() {
  TokenProvider provider;
  {
    std::shared_lock g(tokenSlot().mu);
    provider = tokenSlot().provider;
  }
  return provider ? provider() : nullptr;
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard g(randomSourceSlot().mu);
  randomSourceSlot().source = std::move(source);
}

std::string newTraceID() { return lowerHex(randomID<16>()); }

}  // namespace internal

bool ValidTraceID(std::string_view id) {
  if (id.size() != 32) return false;
  bool nonZero = false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
    if (c != '0') nonZero = true;
  }
  return nonZero;
}

base::Context WithTraceID(const base::Context& ctx, std::string_view traceID) {
  std::string id(base::TrimSpace(traceID));
  if (id.empty()) return ctx;
  for (auto& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto parsed = ValidTraceID(id) ? otel::TraceIDFromHex(id) : base::Result<otel::TraceID>(std::unexpected(base::New("")));
  if (!parsed) {
    std::string shown(base::TrimSpace(traceID).substr(0, 64));
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"component", "tracing", "operation", "inject_trace_id", "trace_id", shown})
        ->Warn("ignoring malformed trace_id; server will allocate its own");
    return ctx;
  }
  return bindTraceID(ctx, *parsed);
}

base::Context EnsureTraceID(const base::Context& ctx) {
  if (!TraceIDFromContext(ctx).empty()) return ctx;
  otel::TraceID id;
  id.bytes = randomID<16>();
  return bindTraceID(ctx, id);
}

std::string TraceIDFromContext(const base::Context& ctx) {
  const otel::SpanContext sc = otel::SpanContextFromContext(ctx);
  if (sc.traceID.IsValid()) return sc.traceID.String();
  if (auto span = kit::SpanFromContext(ctx)) return span->SpanContext().TraceID;
  return "";
}

}  // namespace quillo::core::tracing
