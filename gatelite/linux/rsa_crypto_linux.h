// KRSACryptoLinux: the device RSA key of the Linux build (4096 bits, exponent 3) in two files of
// the data folder, named by the device code and encrypted with AES-256-CBC under a key derived
// from the machine. encryt encrypts with the public key (random padding: equal texts differ),
// decryt decrypts with the private key; each reads its key file anew.
#pragma once

#include "gatelite/src/crypto.h"

namespace gatelite {

class IKEnhancedCrypt;

class KRSACryptoLinux : public IRSACrypto {
 public:
  // create makes an object over the key files of storageName (made when missing); null when no
  // usable pair can be found or made.
  static KRSACryptoLinux* create(const StdString& storageName);

  KRSACryptoLinux() = default;
  ~KRSACryptoLinux() override { uninit(); }

  StdString getAlgorithmType() override { return "RSA"; }
  bool encryt(const StdString& input, StdString& output) override;
  bool decryt(const StdString& input, StdString& output) override;
  virtual bool init(const StdString& storageName);
  virtual void uninit();

  const StdString& publicKeyPath() const { return m_pubKeyPath; }
  const StdString& privateKeyPath() const { return m_priKeyPath; }

 private:
  bool setUp(const StdString& storageName);
  bool initRsaStorageFilePaths(const StdString& storageName);
  enum class Load { Loaded, Missing, Unreadable };
  Load loadKeyPair();
  bool generateKeyPair();
  StdString getAesKey();

  bool m_initialized = false;
  IKEnhancedCrypt* m_enhanceCrypt = nullptr;
  StdString m_aesKey;
  StdString m_pubKeyPath;
  StdString m_priKeyPath;
};

// createDeviceRSACrypto is create with the library's storage name.
KRSACryptoLinux* createDeviceRSACrypto();

namespace internal {
// keyFileKey is the AES key of the key files on this machine: the device code of the build's seed.
StdString keyFileKey(IKEnhancedCrypt& crypt);
}  // namespace internal

}  // namespace gatelite
