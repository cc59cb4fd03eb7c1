#include "unified-tracing/sdk/client/config/config.h"

#include <tuple>

#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/pkg/encrypt/crypto.h"

#ifndef QUILLO_TRACING_ECIES_SERVER_PUBLIC_KEY_HEX
#error "the build sets QUILLO_TRACING_ECIES_SERVER_PUBLIC_KEY_HEX"
#endif

namespace unified_tracing::sdk::client::config {

const std::string_view EciesServerPublicKeyHex = QUILLO_TRACING_ECIES_SERVER_PUBLIC_KEY_HEX;

namespace {

auto settingsOf(const ClientConfig& c) {
  return std::tie(c.Endpoint, c.ServiceName, c.ServiceVersion, c.OSType, c.OSVersion, c.AppChannel,
                  c.FlushInterval, c.FlushJitter, c.SizeTriggerBytes, c.SpillMaxBytes, c.SpillDir,
                  c.EnvelopePublicKeyPEM, c.EnvelopeIV, c.HTTPTimeout, c.MaxRetries);
}

}  // namespace

bool operator==(const ClientConfig& a, const ClientConfig& b) { return settingsOf(a) == settingsOf(b); }

ClientConfig Defaults() { return ClientConfig{}; }

bool ClientConfig::UsesEciesTransport() const {
  return base::TrimSpace(EnvelopePublicKeyPEM).empty() && !base::TrimSpace(EciesServerPublicKeyHex).empty();
}

base::Result<std::string> EciesServerPublicKeyBytes(std::string_view hex) {
  const std::string_view text = base::TrimSpace(hex);
  if (text.empty()) return std::unexpected(base::New("config: empty ecies server public key"));
  auto key = rer_over::pkg::encrypt::HexDecode(text);
  if (!key) return std::unexpected(base::Errorf("config: ecies server public key: %w", key.error()));
  if (key->size() != 32) {
    return std::unexpected(base::Errorf("config: ecies server public key: want %d bytes, got %d", int64_t{32},
                                        static_cast<int64_t>(key->size())));
  }
  return key;
}

}  // namespace unified_tracing::sdk::client::config
