#include "quillo/core/tracing/tracing.h"

#include <atomic>

#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::tracing {

namespace {

std::atomic<std::shared_ptr<ClientTracer>>& tracerSlot() {
  static std::atomic<std::shared_ptr<ClientTracer>> slot;
  return slot;
}

const base::ContextKey<std::string> kTraceIDKey{"tracing.trace_id"};

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

std::shared_ptr<ClientTracer> Tracer() { return tracerSlot().load(); }
void SetTracer(std::shared_ptr<ClientTracer> tracer) { tracerSlot().store(std::move(tracer)); }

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
  std::string id = trimSpace(traceID);
  if (id.empty()) return ctx;
  for (auto& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!ValidTraceID(id)) {
    std::string shown = id.size() > 64 ? id.substr(0, 64) : id;
    rer_over::pkg::logs::WithContext(ctx)
        ->WithFields({"component", "tracing", "operation", "inject_trace_id", "trace_id", shown})
        ->Warn("ignoring malformed trace_id; server will allocate its own");
    return ctx;
  }
  return base::WithValue(ctx, kTraceIDKey, std::move(id));
}

std::string TraceIDFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(kTraceIDKey);
  return v ? *v : std::string();
}

}  // namespace quillo::core::tracing
