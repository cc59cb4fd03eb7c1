// Client tracing: the backend's trace configuration, its checks, its merge with the local tracing
// section (local values win), the conversion into the export client's settings, and the start-up
// of trace export once per process, at assembly or, when the envelope is not configured locally,
// after login with the backend's envelope.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/config_fwd.h"
#include "quillo/core/tracing/tracer_setup.h"

namespace quillo::core::tracing {

// TracingEnvelope is the key material the export client seals its uploads with: an RSA public key
// in PEM form and an initialisation vector.
struct TracingEnvelope {
  std::string PublicKeyPEM;
  std::string IV;

  // Configured: both parts non-empty.
  bool Configured() const { return !PublicKeyPEM.empty() && !IV.empty(); }
  friend bool operator==(const TracingEnvelope&, const TracingEnvelope&) = default;
};

// TracingServerConfig is the backend's trace configuration as the run engine hands it in after
// login. Durations are duration texts.
struct TracingServerConfig {
  std::string ServiceName;
  TracingEnvelope Envelope;
  std::string FlushInterval;
  std::string FlushJitter;
  std::string HTTPTimeout;
  std::string ClockSyncInterval;  // interval of the server clock synchronisation
  std::optional<int64_t> MaxRetries;
  int64_t SizeTriggerBytes = 0;
  int64_t SpillMaxBytes = 0;

  friend bool operator==(const TracingServerConfig&, const TracingServerConfig&) = default;
};

// TracingEnabled: the section's endpoint is not blank.
bool TracingEnabled(const core::TracingConfig& cfg);
// LocalEnvelope is the section's envelope: the public key trimmed, the IV unchanged.
TracingEnvelope LocalEnvelope(const core::TracingConfig& cfg);

// ToClientConfig converts the section, with its own envelope, into the export client's settings.
// dataDir (blank: the default data directory) holds "tracing-spill" when spill_dir is not set.
base::Result<ClientConfig> ToClientConfig(const core::TracingConfig& cfg, std::string_view dataDir);

// InitClientTracing runs once at assembly. Without a tracing endpoint tracing stays disabled; with
// an endpoint and a complete local envelope the export client starts now; with an endpoint alone
// the start waits (pending) for the backend's envelope. cfg may be null.
void InitClientTracing(const core::Config* cfg, const std::string& dataDir);
// ClientTracingConfigPending: a start-up waits for the backend's configuration.
bool ClientTracingConfigPending();
// ApplyClientTracingConfig merges the backend's configuration into the waiting start-up and starts
// the export client; true when it did. It consumes the waiting start-up whatever the outcome, so
// only the first call after InitClientTracing can start anything.
bool ApplyClientTracingConfig(const TracingServerConfig& server);
// ShutdownClientTracing stops the export client; a failure is logged, never returned.
void ShutdownClientTracing(const base::Context& ctx);

namespace internal {

// SanitizedServerConfig is the backend's configuration with its unusable fields left out, and
// their names in the order they were checked.
struct SanitizedServerConfig {
  TracingServerConfig Clean;
  std::vector<std::string> Unusable;
};
SanitizedServerConfig sanitizeTracingServerConfig(const TracingServerConfig& server);
// validateServerEnvelope checks that publicKeyPEM holds an RSA public key (SubjectPublicKeyInfo)
// in its first PEM block and that iv is 16 bytes long.
base::Error validateServerEnvelope(std::string_view publicKeyPEM, std::string_view iv);
// withServerConfig merges a cleaned backend configuration into the local section: local values
// first; endpoint and spill_dir are always local.
core::TracingConfig withServerConfig(const core::TracingConfig& local, const TracingServerConfig& clean);
// toClientConfig is ToClientConfig with the envelope given.
base::Result<ClientConfig> toClientConfig(const core::TracingConfig& cfg, std::string_view dataDir,
                                          std::string_view publicKeyPEM, std::string_view iv);
// backendClockEndpoint derives the backend's time service URL from its chat-completions endpoint
// (blank: the default one) and the region; "" when it cannot.
std::string backendClockEndpoint(std::string_view backendEndpoint, std::string_view region);

// ResetPendingClientTracingForTesting empties the waiting start-up.
void ResetPendingClientTracingForTesting();

}  // namespace internal

}  // namespace quillo::core::tracing
