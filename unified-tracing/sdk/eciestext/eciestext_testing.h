// The recipient's side of a sealed record, for tests: a key pair and the opening.
#pragma once

#include <sodium.h>

#include <optional>
#include <string>
#include <string_view>

#include "unified-tracing/sdk/eciestext/eciestext.h"

namespace unified_tracing::sdk::eciestext::testing {

struct KeyPair {
  std::string Private;  // 32 bytes
  std::string Public;   // 32 bytes
};

inline KeyPair NewKeyPair() {
  if (::sodium_init() < 0) return {};
  KeyPair kp{std::string(32, '\0'), std::string(32, '\0')};
  ::randombytes_buf(kp.Private.data(), 32);
  ::crypto_scalarmult_base(reinterpret_cast<unsigned char*>(kp.Public.data()),
                           reinterpret_cast<const unsigned char*>(kp.Private.data()));
  return kp;
}

// Open returns the plaintext of a record, or none when it does not open.
inline std::optional<std::string> Open(const KeyPair& kp, std::string_view record, std::string_view aad) {
  if (record.size() < eciesWireCapacity(0) || static_cast<unsigned char>(record[0]) != kVersion)
    return std::nullopt;
  const std::string_view ephemeral = record.substr(1, kPublicKeyBytes);
  const std::string_view nonce = record.substr(1 + kPublicKeyBytes, kNonceBytes);
  const std::string_view cipher = record.substr(1 + kPublicKeyBytes + kNonceBytes);
  unsigned char shared[32];
  if (::crypto_scalarmult(shared, reinterpret_cast<const unsigned char*>(kp.Private.data()),
                          reinterpret_cast<const unsigned char*>(ephemeral.data())) != 0) {
    return std::nullopt;
  }
  auto key =
      internal::deriveKey(std::string_view(reinterpret_cast<const char*>(shared), 32), ephemeral, kp.Public);
  if (!key) return std::nullopt;
  std::string out(cipher.size() - kTagBytes, '\0');
  unsigned long long n = 0;
  if (::crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(out.data()), &n, nullptr,
          reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
          reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
          reinterpret_cast<const unsigned char*>(nonce.data()),
          reinterpret_cast<const unsigned char*>(key->data())) != 0) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace unified_tracing::sdk::eciestext::testing
