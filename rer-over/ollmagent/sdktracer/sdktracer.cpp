#include "rer-over/ollmagent/sdktracer/sdktracer.h"

#include <atomic>

namespace rer_over::ollmagent::sdktracer {
namespace {

std::atomic<GenAITracerPtr>& installedSlot() {
  static auto* slot = new std::atomic<GenAITracerPtr>();
  return *slot;
}

const GenAITracerPtr& defaultTracer() {
  static const GenAITracerPtr tracer = std::make_shared<NoopTracer>();
  return tracer;
}

}  // namespace

GenAITracerPtr Tracer() {
  if (auto t = installedSlot().load()) return t;
  return defaultTracer();
}

void SetTracer(GenAITracerPtr tracer) { installedSlot().store(std::move(tracer)); }

PipelineInfo Pipeline() { return Tracer()->Pipeline(); }

}  // namespace rer_over::ollmagent::sdktracer
