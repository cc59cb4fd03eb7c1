// KKeyStorageContainer keeps the account key pair in "default.ini", group "keypair", twice: "pub"
// and "priv" protected by the device library's RSA string encoding, "pubbak" and "privbak" by its
// AES one; whichever copy still reads restores the other. The keys of both live in the device
// library (the GateBaseManager it is made with). Logs show key texts only as fingerprints (Base64 of
// their SHA-1). One per authorization service, used under that service's key lock.
#pragma once

#include <QtCore/QByteArray>

#include "tallylite/common/account/crypto/storage_container.h"
#include "tallylite/src/storage/account_storage.h"

namespace tallylite {

class GateBaseManager;

class KKeyStorageContainer : public acctsdk::IStorageContainer, public KDefaultAccountStorage {
 public:
  // gateBase: the device library's manager; null: the process's own.
  explicit KKeyStorageContainer(GateBaseManager* gateBase = nullptr);
  ~KKeyStorageContainer() override;

  bool isReadOnly() const override;
  bool importKeyPair(const QByteArray& publicKey, const QByteArray& privateKey) override;
  // Reads the file afresh first: another process may have stored the pair.
  bool exportKeyPair(QByteArray& publicKey, QByteArray& privateKey) override;

  // The value under key (its bytes up to the first zero, Latin-1) decoded by the device library.
  bool getDecryptValue(const QByteArray& key, QByteArray& value);
  bool getAesDecryptValue(const QByteArray& key, QByteArray& value);

  // The log form of a key text: Base64 of its SHA-1, 28 characters.
  static QString getHashKeyString(const QByteArray& key);

 private:
  GateBaseManager& gateBase() const;

  GateBaseManager* m_gateBase;
};

}  // namespace tallylite
