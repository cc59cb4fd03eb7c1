// The trace export client's settings and the process-wide tracer set-up that starts and stops it:
// Init, InjectTypedTracer, RegisterModelMiddleware, InstallHTTPLogging and Shutdown.
//
// The operations go through a replaceable TracingSetup. The built-in one is small: Init creates the
// spill directory and installs a client tracer that holds its settings (see DefaultTracingSetup);
// exporting, the clock synchronisation and the instrumentation hooks come with the export client.
// Tests install their own with ReplaceTracingSetup.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/tracing/tracing.h"

namespace quillo::core::tracing {

// ClientConfig is the export client's settings. A default-made value holds the base values.
struct ClientConfig {
  std::string Endpoint;
  std::string ServiceName;
  std::string ServiceVersion;
  std::string OSType;
  std::string OSVersion;
  std::string AppChannel;
  base::Duration FlushInterval = std::chrono::seconds(60);
  base::Duration FlushJitter = std::chrono::seconds(5);
  int64_t SizeTriggerBytes = 716800;  // 700 KiB
  int64_t SpillMaxBytes = 10485760;   // 10 MiB
  std::string SpillDir;
  std::string EnvelopePublicKeyPEM;
  std::string EnvelopeIV;
  base::Duration HTTPTimeout = std::chrono::seconds(15);
  int64_t MaxRetries = 1;

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// TracingSetup is what starts and stops the process-wide export client.
class TracingSetup {
 public:
  virtual ~TracingSetup() = default;
  // Init starts an export client with cfg and makes it the process-wide tracer; clockEndpoint may
  // be empty (no clock synchronisation), a clockSyncInterval not above 0 means the default.
  virtual base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval,
                           const ClientConfig& cfg) = 0;
  // InjectTypedTracer hands the tracer (or null) to the agent framework's typed instrumentation.
  virtual void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer) = 0;
  virtual void RegisterModelMiddleware() = 0;
  // InstallHTTPLogging installs the HTTP logging once per process; later calls do nothing.
  virtual void InstallHTTPLogging() = 0;
  // Shutdown detaches the process-wide tracer and shuts it down.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

// DefaultTracingSetup returns the built-in set-up: Init creates the spill directory with its
// missing parents (mode 0700; "create spill dir %s: %w") and installs a client tracer that holds
// the settings and exports nothing yet; Shutdown detaches it. The hooks do nothing.
std::shared_ptr<TracingSetup> DefaultTracingSetup();

// ReplaceTracingSetup installs setup (null: the built-in one) and returns the one it replaced.
std::shared_ptr<TracingSetup> ReplaceTracingSetup(std::shared_ptr<TracingSetup> setup);

// The operations of the installed set-up.
base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval, const ClientConfig& cfg);
void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer);
void RegisterModelMiddleware();
void InstallHTTPLogging();
base::Error Shutdown(const base::Context& ctx);

// SettingsTracer is the client tracer the built-in set-up installs: the settings it was started
// with, and the clock endpoint and interval it would synchronise with.
class SettingsTracer : public ClientTracer {
 public:
  SettingsTracer(ClientConfig cfg, std::string clockEndpoint, base::Duration clockSyncInterval)
      : cfg_(std::move(cfg)),
        clockEndpoint_(std::move(clockEndpoint)),
        clockSyncInterval_(clockSyncInterval) {}
  const ClientConfig& Config() const { return cfg_; }
  const std::string& ClockEndpoint() const { return clockEndpoint_; }
  base::Duration ClockSyncInterval() const { return clockSyncInterval_; }

 private:
  ClientConfig cfg_;
  std::string clockEndpoint_;
  base::Duration clockSyncInterval_;
};

}  // namespace quillo::core::tracing
