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
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "quillo/core/tracing/tracing.h"
#include "rer-over/ollmagent/oteltracing/oteltracing.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "unified-tracing/sdk/client/config/config.h"

namespace unified_tracing::sdk::client {
class ClientTracer;
}

namespace quillo::core::tracing {

// ClientConfig is the export client's one configuration record (with the export permission and
// the request modifier Init sets); a default-made value holds the defaults.
using ClientConfig = ::unified_tracing::sdk::client::config::ClientConfig;

// ClientTracerFactory makes the export client from its settings; clockOffsetMs is what the client
// adds to every ended span's times.
using ClientTracerFactory = std::function<base::Result<std::shared_ptr<ClientTracer>>(
    const ClientConfig& cfg, std::function<int64_t()> clockOffsetMs)>;
// SetClientTracerFactory replaces the factory the built-in Init uses (empty: the built-in one,
// which makes an ExportClientTracer over the process-default HTTP transport) and returns the one it
// replaced.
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
// %w"; by default the export client, NewExportClientTracer), installs it (shutting a previous one down) and restarts the clock sync; Shutdown detaches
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

// RunSpan is the span of one agent run; the run ends it with Finish (its reply text and error).
struct RunSpan {
  std::shared_ptr<rer_over::ollmagent::oteltracing::AgentSpan> inner;
  void Finish(const std::string& reply, const base::Error& err) const {
    if (inner) inner->Finish(reply, err);
  }
};

// StartRunSpan starts the span of one run while a tracer is installed: the context to run under
// and the span; without a tracer (or when no span is made) the context and none. extra pairs
// become text attributes of the span, in order.
std::pair<base::Context, std::optional<RunSpan>> StartRunSpan(
    const base::Context& ctx, const std::string& conversationID, const std::string& userID,
    const std::string& agentName, const std::string& clientType, const std::string& prompt,
    const rer_over::ollmagent::oteltracing::KeyValues& extra = {});

namespace internal {
// SetExportClockForTesting replaces the clock of the export waits and limits (null: the real one).
void SetExportClockForTesting(const base::Clock* clock);
// canExport and attachAuth are what Init sets as the settings' CanExport and RequestModifier.
bool canExport();
void attachAuth(rer_over::pkg::httpclient::Request& req);
// isTracingExport: a POST whose path holds "/trace/report" or whose first tracing_source query
// value is "client".
bool isTracingExport(std::string_view method, const base::URL& url);
// newTracingTransport is what InstallHTTPLogging puts in place of the process-default transport
// base: trace-export posts are logged ("tracing: export post", "... ok", "... status", "... failed")
// and sent through a transport of the module's settings (over the same host table when base is
// the host-override transport); every other request goes through base.
rer_over::pkg::httpclient::TransportPtr newTracingTransport(rer_over::pkg::httpclient::TransportPtr base);
// clearLastExportTokenForTesting forgets the last export token.
void clearLastExportTokenForTesting();
}  // namespace internal

// ExportClientTracer is the client tracer the built-in factory makes: the export client's tracer
// (unified-tracing/sdk/client/client.h), whose spans are sealed and posted to the collector.
class ExportClientTracer final : public ClientTracer {
 public:
  explicit ExportClientTracer(std::shared_ptr<::unified_tracing::sdk::client::ClientTracer> client);
  // Client is the export client's tracer, for starting its typed spans.
  const std::shared_ptr<::unified_tracing::sdk::client::ClientTracer>& Client() const { return client_; }
  rer_over::ollmagent::sdktracer::sdk::Tracer Tracer() const override;
  bool HasProvider() const override;
  size_t CacheLen() const override;
  base::Error FlushFinal(const base::Context& ctx) override;
  base::Error FlushFinalBlocking(const base::Context& ctx) override;
  base::Error Shutdown(const base::Context& ctx) override;

 private:
  std::shared_ptr<::unified_tracing::sdk::client::ClientTracer> client_;
};

// NewExportClientTracer is the built-in factory: the export client made with cfg (over the
// process-default HTTP transport unless cfg names one) and the clock offset.
base::Result<std::shared_ptr<ClientTracer>> NewExportClientTracer(const ClientConfig& cfg,
                                                                  std::function<int64_t()> clockOffsetMs);

}  // namespace quillo::core::tracing
