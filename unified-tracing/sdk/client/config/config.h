// The trace export client's one configuration record and the collector's built-in public key.
//
//   config::ClientConfig cfg = config::Defaults();
//   cfg.Endpoint = "https://collector.example/v1/traces";
//   cfg.CanExport = [] { return signedIn(); };
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "unified-tracing/sdk/client/httpx/httpx.h"
#include "unified-tracing/sdk/log/log.h"

namespace unified_tracing::sdk::client::config {

// EciesServerPublicKeyHex is the collector's X25519 public key built into the program (the build
// setting QUILLO_TRACING_ECIES_SERVER_PUBLIC_KEY_HEX), 64 hexadecimal digits.
extern const std::string_view EciesServerPublicKeyHex;

// ClientConfig is the export configuration; a default-made one holds the defaults. The export
// provider falls back on its own values for durations and sizes of zero or less.
struct ClientConfig {
  std::string Endpoint;  // the collector's URL; empty makes every post fail
  std::string ServiceName;
  std::string ServiceVersion;
  std::string OSType;
  std::string OSVersion;
  std::string AppChannel;
  base::Duration FlushInterval = std::chrono::seconds(60);
  base::Duration FlushJitter = std::chrono::seconds(5);
  int64_t SizeTriggerBytes = 716800;  // 700 KiB
  int64_t SpillMaxBytes = 10485760;   // 10 MiB
  std::string SpillDir;               // empty: $TMPDIR/ut-client-spill
  // EnvelopePublicKeyPEM selects the RSA envelope (with EnvelopeIV, 16 characters); without it the
  // built-in ECIES key seals.
  std::string EnvelopePublicKeyPEM;
  std::string EnvelopeIV;
  base::Duration HTTPTimeout = std::chrono::seconds(15);
  int64_t MaxRetries = 1;  // extra attempts of a post in ordinary flushes

  // CanExport is asked at every flush whether uploading is allowed (none: always).
  std::function<bool()> CanExport;
  // RequestModifier runs on every export request after the standard headers.
  httpx::RequestModifier RequestModifier;
  // Logger receives the provider's, the spill's and the transport's lines (none: the default).
  log::LoggerPtr Logger;
  // Transport carries the export requests (none: the HTTP client's platform transport); the
  // program passes its process-default transport.
  rer_over::pkg::httpclient::TransportPtr Transport;
  // Clock drives the scheduler, the retry waits and the spill file names (none: the real clock).
  const base::Clock* Clock = nullptr;

  // UsesEciesTransport: no envelope key and a built-in key.
  bool UsesEciesTransport() const;

  // Equality compares the settings; the callbacks, logger, transport and clock are not compared.
  friend bool operator==(const ClientConfig& a, const ClientConfig& b);
};

ClientConfig Defaults();

// EciesServerPublicKeyBytes decodes the key text (white space trimmed) into its 32 bytes.
base::Result<std::string> EciesServerPublicKeyBytes(std::string_view hex);

}  // namespace unified_tracing::sdk::client::config
