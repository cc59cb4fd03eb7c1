// The crypto interfaces of the device library: every crypto object is an ICrypto, the ES256 key
// pair an IES256Crypto, the device RSA key an IRSACrypto; IKeyStorage keeps named key pairs for the
// platform; ICryptoProvider hands each thread its objects.
#pragma once

#include "gatelite/src/std_types.h"

namespace gatelite {

class ICrypto {
 public:
  virtual ~ICrypto();
  virtual StdString getAlgorithmType() = 0;

  // The result of the last public operation that sets it ("success", "sign failed", ...).
  StdString m_errorString;
};

class IES256Crypto : public ICrypto {
 public:
  virtual bool sign(const StdString& data, StdString& signature) = 0;
  virtual bool verify(const StdString& data, const StdString& signature) = 0;
  // getJWKPublicKey is the base64url text of the public key's JWK.
  virtual StdString getJWKPublicKey() = 0;
};

class IRSACrypto : public ICrypto {
 public:
  virtual bool encryt(const StdString& input, StdString& output) = 0;
  virtual bool decryt(const StdString& input, StdString& output) = 0;
};

// IEnhancedCrypto is the AES object behind aesEncodeString and aesDecodeString; no build provides
// one, so both answer null.
class IEnhancedCrypto : public ICrypto {
 public:
  virtual bool encrypt(const StdString& input, StdString& output) = 0;
  virtual bool decrypt(const StdString& input, StdString& output) = 0;
};

class IKeyStorage {
 public:
  virtual ~IKeyStorage() = default;
  // importKeyPair stores the pair under name; exportKeyPair restores both texts.
  virtual bool importKeyPair(const StdString& name, const StdString& publicKey,
                             const StdString& privateKey) = 0;
  virtual bool exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) = 0;
};

class ICryptoProvider {
 public:
  // The calling thread's objects, or null.
  virtual IES256Crypto* getES256Crypto() = 0;
  virtual IRSACrypto* getRSACrypto() = 0;
  virtual IEnhancedCrypto* getEnhancedCrypt() = 0;

 protected:
  ~ICryptoProvider() = default;
};

}  // namespace gatelite
