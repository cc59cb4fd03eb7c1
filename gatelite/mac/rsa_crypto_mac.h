// KRSACryptoMac: the user's device RSA key on macOS (2048 bits, exponent 3), kept in
// ~/Library/StorageAccess/abstorage.plist and made on first use. encryt protects a text with the
// private key (PKCS#1 v1.5 blocks of 245 bytes, base64url of the 256-byte blocks), decryt reads it
// back with the public key; equal texts give equal protected texts.
#pragma once

#include "gatelite/src/crypto.h"

namespace gatelite {

class KRSACryptoMac : public IRSACrypto {
 public:
  // create makes and initialises an object; null when no key pair can be loaded or made.
  static KRSACryptoMac* create();

  KRSACryptoMac() = default;
  ~KRSACryptoMac() override { uninit(); }

  StdString getAlgorithmType() override { return "RSA"; }
  bool encryt(const StdString& input, StdString& output) override;
  bool decryt(const StdString& input, StdString& output) override;
  virtual bool init();
  virtual void uninit();

 private:
  bool loadKeyPair();
  bool generateKeyPair();
  bool encrytInternal(const StdString& input, StdString& output);
  bool decrytInternal(const StdString& input, StdString& output);

  bool m_initialized = false;
  StdString m_privRSAKey;
  StdString m_pubRSAKey;
};

// getAbstoragePlistPath is the key file's path (its folder and an empty file made when missing),
// or "" when it cannot be made.
StdString getAbstoragePlistPath();

namespace internal {
// The block steps, open to tests: PEM texts in, raw blocks out (and back).
bool rsaPriEncrypt(const StdString& input, StdString& blocks, const StdString& privateKeyPem);
bool rsaPubDecrypt(const StdString& blocks, StdString& output, const StdString& publicKeyPem);
}  // namespace internal

}  // namespace gatelite
