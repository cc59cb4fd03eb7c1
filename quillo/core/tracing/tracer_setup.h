// The trace export client's settings and the process-wide tracer set-up that starts and stops it:
// Init, InjectTypedTracer, RegisterModelMiddleware, InstallHTTPLogging, FlushBeforeLogout and
// Shutdown.
//
// The operations go through a replaceable TracingSetup. The built-in one creates the spill
// directory, makes the client tracer through the client tracer factory (with the export permission,
// the upload credential and the clock offset), installs it, restarts the clock sync, and exports or
// drops the tracer's cache before logout and at shutdown. Tests install their own set-up with
// ReplaceTracingSetup, or their own client tracer with SetClientTracerFactory.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "quillo/core/tracing/tracing.h"
#include "rer-over/pkg/httpclient/httpclient.h"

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
  // CanExport says whether export is allowed now; the client asks before every flush.
  std::function<bool()> CanExport;
  // RequestModifier is applied to every export request just before it is sent.
  std::function<void(rer_over::pkg::httpclient::Request&)> RequestModifier;

  // Equal settings: every field but the two functions.
  friend bool operator==(const ClientConfig& a, const ClientConfig& b);
};

// ClientTracerFactory makes the export client from its settings; clockOffsetMs is what the client
// adds to every ended span's times.
using ClientTracerFactory = std::function<base::Result<std::shared_ptr<ClientTracer>>(
    const ClientConfig& cfg, std::function<int64_t()> clockOffsetMs)>;
// SetClientTracerFactory replaces the factory the built-in Init uses (empty: the built-in one,
// which makes a SettingsTracer) and returns the one it replaced.
ClientTracerFactory SetClientTracerFactory(ClientTracerFactory factory);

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
  // FlushBeforeLogout exports (or, logged out, drops) the tracer's cache and removes the spill
  // files, for at most 5 seconds; the credential is still there when it runs.
  virtual void FlushBeforeLogout() = 0;
  // Shutdown detaches the process-wide tracer and shuts it down.
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

// DefaultTracingSetup returns the built-in set-up: Init creates the spill directory with its
// missing parents (mode 0700; "create spill dir %s: %w"), makes the client tracer ("NewClientTracer:
// %w"), installs it (shutting a previous one down) and restarts the clock sync; Shutdown detaches
// the tracer, exports its cache while logged in and shuts it down.
std::shared_ptr<TracingSetup> DefaultTracingSetup();

// ReplaceTracingSetup installs setup (null: the built-in one) and returns the one it replaced.
std::shared_ptr<TracingSetup> ReplaceTracingSetup(std::shared_ptr<TracingSetup> setup);

// The operations of the installed set-up.
base::Error Init(const std::string& clockEndpoint, base::Duration clockSyncInterval, const ClientConfig& cfg);
void InjectTypedTracer(std::shared_ptr<ClientTracer> tracer);
void RegisterModelMiddleware();
void InstallHTTPLogging();
void FlushBeforeLogout();
base::Error Shutdown(const base::Context& ctx);

namespace internal {
// SetExportClockForTesting replaces the clock of the export waits and limits (null: the real one).
void SetExportClockForTesting(const base::Clock* clock);
// canExport and attachAuth are what Init sets as the settings' CanExport and RequestModifier.
bool canExport();
void attachAuth(rer_over::pkg::httpclient::Request& req);
// isTracingExport: a POST whose path holds "/trace/report" or whose first tracing_source query
// value is "client".
bool isTracingExport(std::string_view method, const base::URL& url);
// clearLastExportTokenForTesting forgets the last export token.
void clearLastExportTokenForTesting();
}  // namespace internal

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
