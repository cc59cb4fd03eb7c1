// KCryptoProvider: where the device library's crypto objects come from. Each thread gets its own
// ES256 and RSA objects, made on its first request (once: a thread whose first attempt failed gets
// null for the rest of its life) and deleted when it ends. The provider owns the key store,
// KKeyStorage, which forwards to the platform's store.
#pragma once

#include <string>

#include "gatelite/src/crypto.h"

namespace gatelite {

// Each platform's sources define these.
namespace platform {
// newKeyStorage makes the platform's key store (KKeyStorage owns it).
IKeyStorage* newKeyStorage();
// createRSACrypto makes the calling thread's RSA object, or null.
IRSACrypto* createRSACrypto();
// keyUseLockPath is the lock file that serialises the first use of the keys across processes.
std::string keyUseLockPath();
}  // namespace platform

class KKeyStorage : public IKeyStorage {
 public:
  // Takes platformStorage (may be null).
  explicit KKeyStorage(IKeyStorage* platformStorage) : m_keyStorage(platformStorage) {}
  ~KKeyStorage() override { delete m_keyStorage; }
  KKeyStorage(const KKeyStorage&) = delete;
  KKeyStorage& operator=(const KKeyStorage&) = delete;
  bool importKeyPair(const StdString& name, const StdString& publicKey, const StdString& privateKey) override;
  bool exportKeyPair(const StdString& name, StdString& publicKey, StdString& privateKey) override;

 private:
  IKeyStorage* m_keyStorage;
};

class KCryptoProvider : public ICryptoProvider {
 public:
  // getInstance is the process-wide provider, made on first use.
  static KCryptoProvider* getInstance();

  KCryptoProvider();
  ~KCryptoProvider();
  KCryptoProvider(const KCryptoProvider&) = delete;
  KCryptoProvider& operator=(const KCryptoProvider&) = delete;

  IES256Crypto* getES256Crypto() override;
  IRSACrypto* getRSACrypto() override;
  IEnhancedCrypto* getEnhancedCrypt() override { return nullptr; }

 private:
  KKeyStorage* m_storage;
};

// The calling thread's RSA object applied to a text; false without one.
bool encryptWithRSACrypto(const StdString& input, StdString& output);
bool decryptWithRSACrypto(const StdString& input, StdString& output);

// buildES256Passphrase is the passphrase of the stored ES256 private key, made from the build's
// table; never logged, wiped by the caller's StdString.
StdString buildES256Passphrase();

}  // namespace gatelite
