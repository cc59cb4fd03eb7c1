#include "quillo/core/tracing/tracer_setup.h"

#include <atomic>

#include "base/fs.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::tracing {

namespace {

constexpr base::Duration kDefaultClockSyncInterval = std::chrono::hours(1);

class builtinTracingSetup : public TracingSetup {
 public:
  base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval,
                   const ClientConfig& cfg) override {
    if (base::Error err = base::fs::MkdirAll(cfg.SpillDir, 0700)) {
      return base::Errorf("create spill dir %s: %w", cfg.SpillDir, err);
    }
    if (clockSyncInterval <= base::Duration::zero()) clockSyncInterval = kDefaultClockSyncInterval;
    auto tracer = std::make_shared<SettingsTracer>(cfg, clockEndpoint, clockSyncInterval);
    if (Tracer()) rer_over::pkg::logs::Info("tracing: reinit, shutting down previous tracer");
    SetTracer(std::move(tracer));
    return {};
  }
  // The agent runtime's spans start on the client's tracer; without one, on the default.
  void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer) override {
    namespace sdktracer = rer_over::ollmagent::sdktracer;
    sdktracer::SetTracer(tracer ? tracer->Tracer() : sdktracer::sdk::Tracer());
  }
  void RegisterModelMiddleware() override {}
  void InstallHTTPLogging() override {}
  base::Error Shutdown(const base::Context&) override {
    SetTracer(nullptr);
    rer_over::ollmagent::sdktracer::SetTracer({});
    return {};
  }
};

std::atomic<std::shared_ptr<TracingSetup>>& setupSlot() {
  static std::atomic<std::shared_ptr<TracingSetup>> slot{DefaultTracingSetup()};
  return slot;
}

}  // namespace

std::shared_ptr<TracingSetup> DefaultTracingSetup() {
  static const std::shared_ptr<TracingSetup> builtin = std::make_shared<builtinTracingSetup>();
  return builtin;
}

std::shared_ptr<TracingSetup> ReplaceTracingSetup(std::shared_ptr<TracingSetup> setup) {
  if (!setup) setup = DefaultTracingSetup();
  return setupSlot().exchange(std::move(setup));
}

base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval,
                 const ClientConfig& cfg) {
  return setupSlot().load()->Init(clockEndpoint, clockSyncInterval, cfg);
}

void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer) {
  setupSlot().load()->InjectTypedTracer(std::move(tracer));
}

void RegisterModelMiddleware() { setupSlot().load()->RegisterModelMiddleware(); }

void InstallHTTPLogging() { setupSlot().load()->InstallHTTPLogging(); }

base::Error Shutdown(const base::Context& ctx) { return setupSlot().load()->Shutdown(ctx); }

}  // namespace quillo::core::tracing
