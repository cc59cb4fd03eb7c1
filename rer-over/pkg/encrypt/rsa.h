// RSA public keys in DER SubjectPublicKeyInfo form and RSA-OAEP with SHA-256 (for the digest and
// the mask generation) under a label. The private side (decryption) is what a receiving service
// does; the program's tests use it to read what was sealed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::encrypt {

// PublicKey is a parsed public key of any algorithm; Seal needs an RSA one.
class PublicKey {
 public:
  PublicKey() = default;
  bool IsRSA() const;
  // Bits is the key's size (2048 for a 2048-bit RSA key), 0 for no key.
  int Bits() const;

 private:
  friend base::Result<PublicKey> ParsePKIXPublicKey(std::string_view der);
  friend base::Result<std::string> EncryptOAEPSHA256(const PublicKey& key, std::string_view msg,
                                                     std::string_view label);
  std::shared_ptr<void> key_;  // EVP_PKEY
};

// ParsePKIXPublicKey reads a DER SubjectPublicKeyInfo; malformed bytes fail with
// "malformed DER public key".
base::Result<PublicKey> ParsePKIXPublicKey(std::string_view der);

// EncryptOAEPSHA256 seals msg for key's owner with fresh randomness from the system's source; the
// ciphertext is as long as the key's modulus. A key that is not RSA, or a message too long for it,
// fails.
base::Result<std::string> EncryptOAEPSHA256(const PublicKey& key, std::string_view msg,
                                            std::string_view label);

// DecryptOAEPSHA256 opens a ciphertext with an RSA private key in PEM form (PKCS#1 or PKCS#8); a
// wrong key, label or changed byte fails with "crypto/rsa: decryption error".
base::Result<std::string> DecryptOAEPSHA256(std::string_view privateKeyPEM, std::string_view ciphertext,
                                            std::string_view label);

}  // namespace rer_over::pkg::encrypt
