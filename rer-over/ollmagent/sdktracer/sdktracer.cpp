#include "rer-over/ollmagent/sdktracer/sdktracer.h"

#include <atomic>
#include <memory>

namespace rer_over::ollmagent::sdktracer {
namespace {

std::atomic<std::shared_ptr<const sdk::Tracer>>& installedSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const sdk::Tracer>>();
  return *slot;
}

const sdk::Tracer& defaultTracer() {
  static const sdk::Tracer tracer = sdk::NewTracer(nullptr);
  return tracer;
}

}  // namespace

sdk::Tracer Tracer() {
  if (auto t = installedSlot().load()) return *t;
  return defaultTracer();
}

void SetTracer(sdk::Tracer tracer) {
  installedSlot().store(tracer ? std::make_shared<const sdk::Tracer>(std::move(tracer)) : nullptr);
}

}  // namespace rer_over::ollmagent::sdktracer
