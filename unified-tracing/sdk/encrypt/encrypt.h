// Sealing of content attribute values. An Encryptor fetches a 32-byte second-level key (the L2
// key) for its service name and key version from a key server, keeps it for an hour, derives a
// fresh key per value with HKDF-SHA-256 (salt from the end user's id, info from the current time
// window) and seals the value with the native SIV cipher, in one base64 envelope:
//
//   salt (16) | info length (u32 BE) | info | key-identity length (u32 BE) | key identity | ciphertext
//
// with info "storage:epoch:<window>:<epoch index>" and key identity "<service>:key_ver:<version>".
//
//   auto keys = std::make_shared<encrypt::KeyServerProvider>();
//   keys->BaseURL = url;
//   auto enc = encrypt::NewEncryptor(keys, "svc", "1");
//   auto sealed = enc->Encrypt(text, userID);  // Result<std::string>
//
// The native cipher is not part of this build: ZebsecInit and the seal always fail with a text that
// begins "zebsec: ", so every caller keeps a value unsealed. Tests put a cipher of their own in its
// place (internal::SetSivCipher).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "unified-tracing/sdk/otel/otel.h"

namespace unified_tracing::sdk::encrypt {

// IsEncryptableKey: the four content keys whose values may be sealed.
bool IsEncryptableKey(std::string_view key);

// L2KeyProvider is the source of the L2 key.
class L2KeyProvider {
 public:
  virtual ~L2KeyProvider() = default;
  virtual base::Result<std::string> FetchL2Key(const std::string& serviceName, const std::string& keyVersion) = 0;
};
using L2KeyProviderPtr = std::shared_ptr<L2KeyProvider>;

// KeyServerProvider asks the key server: POST <BaseURL>/api/v1/dev/keys/derive with
// {"key_version","service_name"}; a 200 answer's "derived_key" (base64) must be 32 bytes.
struct KeyServerProvider : L2KeyProvider {
  std::string BaseURL;
  std::string BearerToken;
  std::map<std::string, std::string> ServiceBearerTokens;  // service name -> token, ahead of BearerToken
  rer_over::pkg::httpclient::HTTPClientPtr HTTPClient;     // null: the process's default client
  // Context is what the requests are sent under. A fetch comes from a span's end, with no caller's
  // context at hand, so by default it is one that never ends.
  base::Context Context;

  base::Result<std::string> FetchL2Key(const std::string& serviceName, const std::string& keyVersion) override;
  // BearerTokenMatch is the token for the service and where it came from: "AuthTokenByServiceName"
  // or "AuthToken".
  std::pair<std::string, std::string> BearerTokenMatch(const std::string& serviceName) const;
};

// Logger receives the Encryptor's own warnings (by default nobody).
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Warnf(const std::string& text) = 0;
};
using LoggerPtr = std::shared_ptr<Logger>;

class Encryptor;
using Option = std::function<void(Encryptor&)>;
// WithLogger sends the Encryptor's warnings to l; WithClock takes time from clock.
Option WithLogger(LoggerPtr l);
Option WithClock(const base::Clock* clock);

class Encryptor {
 public:
  Encryptor(L2KeyProviderPtr provider, std::string serviceName, std::string keyVersion);
  Encryptor(const Encryptor&) = delete;
  Encryptor& operator=(const Encryptor&) = delete;

  const L2KeyProviderPtr& Provider() const { return provider_; }
  // SetWindowSize sets the derivation window in seconds; 0 is ignored.
  void SetWindowSize(uint64_t seconds);
  bool Ready() const;

  base::Result<std::string> Encrypt(std::string_view plaintext, const std::string& userID) const;
  base::Result<std::string> EncryptBytes(std::string_view plaintext, const std::string& userID) const;
  // EncryptAttr seals an encryptable key's value under key + ".s"; other keys come back as they are.
  // When sealing fails the value is not sent in the clear: the key holds "[redacted: encryption
  // failed]" (the failure logged at most once a minute).
  otel::Attribute EncryptAttr(const std::string& key, const std::string& value, const std::string& userID) const;

 private:
  friend Option WithLogger(LoggerPtr l);
  friend Option WithClock(const base::Clock* clock);

  base::Error ensureL2Key() const;
  void warnEncryptFailed(const std::string& key, const base::Error& err) const;
  base::Time now() const;

  L2KeyProviderPtr provider_;
  std::string serviceName_;
  std::string keyVersion_;
  LoggerPtr logger_;
  const base::Clock* clock_ = nullptr;
  mutable std::shared_mutex mu_;
  uint64_t windowSize_ = 3600;
  mutable std::string l2Key_;
  mutable base::Time l2FetchedAt_{};
  mutable bool ready_ = false;
  mutable std::atomic<int64_t> lastWarnMs_{0};
};
using EncryptorPtr = std::shared_ptr<const Encryptor>;

std::shared_ptr<Encryptor> NewEncryptor(L2KeyProviderPtr provider, std::string serviceName, std::string keyVersion,
                                        std::vector<Option> opts = {});

// SealFailedValue is what stands in for a value whose sealing was asked for and failed.
inline constexpr std::string_view SealFailedValue = "[redacted: encryption failed]";

// SivCipher is the native SIV cipher: Init prepares the library, Seal encrypts plaintext under a
// 32-byte key with no associated data.
class SivCipher {
 public:
  virtual ~SivCipher() = default;
  virtual base::Error Init() = 0;
  virtual base::Result<std::string> Seal(std::string_view key, std::string_view plaintext) = 0;
};
using SivCipherPtr = std::shared_ptr<SivCipher>;

// ZebsecInit and ZebsecInitFromEnv prepare the native cipher; here they always fail.
base::Error ZebsecInit();
base::Error ZebsecInitFromEnv();

namespace internal {
// SetSivCipher puts a cipher in place of the native one (tests) and returns the one it replaces;
// null puts the native one back.
SivCipherPtr SetSivCipher(SivCipherPtr cipher);
// zebsecEncryptSiv seals with the cipher in place.
base::Result<std::string> zebsecEncryptSiv(std::string_view key, std::string_view plaintext);
// AddressForLog is a configured address without its user info, query and fragment.
std::string AddressForLog(const std::string& raw);
// ScrubAddress replaces the address, in any of its written forms, by AddressForLog of it.
std::string ScrubAddress(std::string text, const std::string& raw);
}  // namespace internal

}  // namespace unified_tracing::sdk::encrypt
