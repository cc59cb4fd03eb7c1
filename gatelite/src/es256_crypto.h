// KES256Crypto: the user's ES256 key pair (ECDSA over P-256 with SHA-256). It loads the pair from a
// key store under the name "ES256", or makes and stores a new one, then signs, verifies and hands
// out the public key as a JWK. One object per thread (the provider keeps them); no lock inside.
#pragma once

#include <openssl/types.h>

#include "gatelite/src/crypto.h"

namespace gatelite {

class KES256Crypto : public IES256Crypto {
 public:
  // create makes an object and initialises it from storage; null when that fails.
  static KES256Crypto* create(IKeyStorage* storage, const StdString& passphrase);

  KES256Crypto() = default;
  ~KES256Crypto() override;
  KES256Crypto(const KES256Crypto&) = delete;
  KES256Crypto& operator=(const KES256Crypto&) = delete;

  StdString getAlgorithmType() override { return "ES256"; }
  // sign writes the base64url text of r‖s (32 bytes each) of the SHA-256 of data.
  bool sign(const StdString& data, StdString& signature) override;
  bool verify(const StdString& data, const StdString& signature) override;
  StdString getJWKPublicKey() override { return m_jwk; }

  // init loads the stored pair, or makes and stores a new one. The passphrase protects the stored
  // private key.
  virtual bool init(IKeyStorage* storage, const StdString& passphrase);
  virtual void uninit();

 private:
  bool loadKeyPair(IKeyStorage* storage, const StdString& passphrase);
  bool generateKeyPair(IKeyStorage* storage, const StdString& passphrase);
  bool signInternal(const StdString& data, StdString& signature);
  bool verifyInternal(const StdString& data, const StdString& signature);

  bool m_initialized = false;
  EC_KEY* m_ecKey = nullptr;
  StdString m_jwk;
};

namespace internal {
// The steps of the key's life, open to tests.
EC_KEY* convertPrivKeyToECKey(const StdString& privateKey, const StdString& passphrase);
bool convertPublicKeyToJWK(const StdString& publicKey, StdString& jwk);
bool convertECKeyToPubKey(EC_KEY* key, StdString& publicKey);
bool convertECKeyToPrivKey(EC_KEY* key, const StdString& passphrase, StdString& privateKey);
}  // namespace internal

}  // namespace gatelite
