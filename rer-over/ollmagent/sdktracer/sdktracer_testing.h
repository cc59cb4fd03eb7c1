// RecordingSlot installs, for the life of a scope, a tracer whose ended spans a span recorder keeps,
// and puts the default back at its end. Test code only.
#pragma once

#include <memory>
#include <vector>

#include "rer-over/ollmagent/sdktracer/sdktracer.h"
#include "unified-tracing/sdk/otel/sdktrace/sdktrace.h"

namespace rer_over::ollmagent::sdktracer::testing {

namespace sdktrace = ::unified_tracing::sdk::otel::sdktrace;

class RecordingSlot {
 public:
  explicit RecordingSlot(std::vector<sdk::TracerOption> opts = {})
      : rec_(std::make_shared<sdktrace::SpanRecorder>()),
        provider_(sdktrace::NewTracerProvider({.Processors = {rec_}})),
        tracer_(sdk::NewTracer(provider_, std::move(opts))) {
    SetTracer(tracer_);
  }
  ~RecordingSlot() { SetTracer({}); }
  RecordingSlot(const RecordingSlot&) = delete;
  RecordingSlot& operator=(const RecordingSlot&) = delete;

  const sdk::Tracer& tracer() const { return tracer_; }
  std::vector<sdktrace::ReadOnlySpan> Ended() const { return rec_->Ended(); }
  std::vector<std::shared_ptr<sdktrace::ReadWriteSpan>> Started() const { return rec_->Started(); }
  void Reset() { rec_->Reset(); }

 private:
  std::shared_ptr<sdktrace::SpanRecorder> rec_;
  std::shared_ptr<sdktrace::TracerProvider> provider_;
  sdk::Tracer tracer_;
};

}  // namespace rer_over::ollmagent::sdktracer::testing
