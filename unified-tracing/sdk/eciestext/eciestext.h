// Sealing a message for one recipient who holds an X25519 private key, knowing only its 32-byte
// public key: an ephemeral X25519 agreement, a message key by HKDF-SHA-256 and XChaCha20-Poly1305.
//
//   auto key = eciestext::ClientKeyFromPublic(recipientPublic);   // 32 bytes
//   auto sealed = key->SealBytes(plaintext, {});                  // 1 + 32 + 24 + n + 16 bytes
//
// Record layout: version byte 1, the ephemeral public key (32), the nonce (24), the ciphertext
// with its 16-byte tag. Additional data is authenticated but not carried.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace unified_tracing::sdk::eciestext {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kNonceBytes = 24;
inline constexpr size_t kTagBytes = 16;
inline constexpr unsigned char kVersion = 1;
// eciesWireCapacity is the record length of an n-byte plaintext.
constexpr size_t eciesWireCapacity(size_t n) { return n + 1 + kPublicKeyBytes + kNonceBytes + kTagBytes; }

// The fixed errors, each the same value every time.
extern const base::Error ErrRNGUnavailable;   // "eciestext: RNG unavailable"
extern const base::Error ErrPublicKeySize;    // "eciestext: public key must be 32 bytes"
extern const base::Error ErrInvalidArgument;  // "eciestext: invalid argument"

// ClientKey is the recipient's public key; immutable, safe from any thread.
class ClientKey {
 public:
  ClientKey() = default;
  std::string PublicBytes() const { return std::string(public_.begin(), public_.end()); }
  // SealBytes seals plaintext under aad (may be empty).
  base::Result<std::string> SealBytes(std::string_view plaintext, std::string_view aad) const;
  // SealTransport is SealBytes in standard Base64 with padding.
  base::Result<std::string> SealTransport(std::string_view plaintext, std::string_view aad) const;

 private:
  friend base::Result<ClientKey> ClientKeyFromPublic(std::string_view publicKey);
  std::array<unsigned char, kPublicKeyBytes> public_{};
};

// ClientKeyFromPublic takes the 32 key bytes; another length is ErrPublicKeySize.
base::Result<ClientKey> ClientKeyFromPublic(std::string_view publicKey);

namespace internal {
// Label is the 13-character HKDF info both sides use.
std::string Label();
// deriveKey is the message key of a shared secret, the ephemeral and the recipient's public keys.
base::Result<std::string> deriveKey(std::string_view shared, std::string_view ephemeralPublic,
                                    std::string_view recipientPublic);
}  // namespace internal

}  // namespace unified_tracing::sdk::eciestext
