// What the agent-run tracing tests share: tracers over a span recorder, a channel that keeps what
// it was sent, and readers of recorded spans. Test code only.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "adk/unifiedtracing/unifiedtracing.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

namespace adk::unifiedtracing::testing {

namespace sdktrace = ::unified_tracing::sdk::otel::sdktrace;

// SpanFixture records every span its tracers end.
struct SpanFixture {
  std::shared_ptr<sdktrace::SpanRecorder> rec = std::make_shared<sdktrace::SpanRecorder>();
  std::shared_ptr<sdktrace::TracerProvider> provider = sdktrace::NewTracerProvider({.Processors = {rec}});

  // Server: a tracer without queue, whose content processor (when given) encodes content itself.
  tracer::Tracer Server(std::vector<tracer::TracerOption> opts = {}) const {
    opts.push_back(tracer::WithoutAsyncSanitize());
    return tracer::NewTracer(provider, std::move(opts));
  }
  client::ClientTracerPtr Client() const { return std::make_shared<client::ClientTracer>(Server()); }
  std::vector<sdktrace::ReadOnlySpan> Ended() const { return rec->Ended(); }
  // Named: the ended spans of that name.
  std::vector<sdktrace::ReadOnlySpan> Named(const std::string& name) const {
    std::vector<sdktrace::ReadOnlySpan> out;
    for (auto& s : Ended()) {
      if (s.Name == name) out.push_back(s);
    }
    return out;
  }
};

inline std::string Text(const sdktrace::ReadOnlySpan& s, std::string_view key) {
  const auto* v = s.Find(key);
  const auto* t = v ? std::get_if<std::string>(v) : nullptr;
  return t ? *t : std::string();
}
inline bool Has(const sdktrace::ReadOnlySpan& s, std::string_view key) { return s.Find(key) != nullptr; }

// KeepingChannel hands out ctx and keeps the events it was sent.
class KeepingChannel : public agents::Channel {
 public:
  explicit KeepingChannel(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::Context Context() const override { return ctx_; }
  void Send(agents::Message msg) override {
    std::lock_guard l(mu_);
    if (auto* ev = std::get_if<agents::UIEvent>(&msg); ev && *ev) events_.push_back(*ev);
  }
  std::vector<agents::UIEvent> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }

 private:
  base::Context ctx_;
  mutable std::mutex mu_;
  std::vector<agents::UIEvent> events_;
};

}  // namespace adk::unifiedtracing::testing
