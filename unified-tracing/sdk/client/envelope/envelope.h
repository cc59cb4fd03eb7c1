// The envelope cipher: a fresh AES-256 key per payload, AES-CBC under the configured IV with
// PKCS #7 padding, the key wrapped for the collector with RSA (PKCS #1 v1.5). The sealed payload is
// the text "base64(wrapped key)|base64(ciphertext)".
//
//   auto c = envelope::NewCipher(publicKeyPEM, "0123456789abcdef");
//   auto sealed = c->Seal(payload);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace unified_tracing::sdk::client::envelope {

inline constexpr size_t kIVBytes = 16;

// Cipher holds the collector's RSA key and the IV; immutable, safe from any thread.
class Cipher {
 public:
  base::Result<std::string> Seal(std::string_view plaintext) const;

 private:
  friend base::Result<std::shared_ptr<const Cipher>> NewCipher(std::string_view publicKeyPEM,
                                                               std::string_view iv);
  std::shared_ptr<void> pub_;  // EVP_PKEY
  std::string iv_;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// NewCipher reads the first PEM block (any label) as a SubjectPublicKeyInfo RSA key; the IV is the
// raw bytes of its text and must be 16 long.
base::Result<CipherPtr> NewCipher(std::string_view publicKeyPEM, std::string_view iv);

namespace internal {
std::string pkcs7Pad(std::string_view plaintext);
}  // namespace internal

}  // namespace unified_tracing::sdk::client::envelope
