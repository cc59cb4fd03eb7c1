#include "tallylite/src/storage/key_storage_container.h"

#include <QtCore/QCryptographicHash>

#include "tallylite/src/accessbase/gatebase_manager.h"
#include "tallylite/src/helper/log.h"

namespace tallylite {

namespace {

QString keyName(const QByteArray& key) { return QString::fromLatin1(key.constData()); }

}  // namespace

KKeyStorageContainer::KKeyStorageContainer(GateBaseManager* gateBase) : m_gateBase(gateBase) {
  beginGroup(QStringLiteral("keypair"));
}

GateBaseManager& KKeyStorageContainer::gateBase() const {
  return m_gateBase != nullptr ? *m_gateBase : GateBaseManager::getInstance();
}

KKeyStorageContainer::~KKeyStorageContainer() = default;

bool KKeyStorageContainer::isReadOnly() const { return false; }

QString KKeyStorageContainer::getHashKeyString(const QByteArray& key) {
  return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toBase64());
}

bool KKeyStorageContainer::setEncryptValue(const QByteArray& key, const QByteArray& value) {
  QByteArray encoded;
  if (!gateBase().rsaEncodeString(value, encoded)) return false;
  preparePrivateFile();
  setValue(keyName(key), encoded);
  return true;
}

bool KKeyStorageContainer::setAesEncryptValue(const QByteArray& key, const QByteArray& value) {
  QByteArray encoded;
  if (!gateBase().aesEncodeString(value, encoded)) return false;
  preparePrivateFile();
  setValue(keyName(key), encoded);
  return true;
}

bool KKeyStorageContainer::getDecryptValue(const QByteArray& key, QByteArray& value) {
  return gateBase().rsaDecodeString(this->value(keyName(key)).toByteArray(), value);
}

bool KKeyStorageContainer::getAesDecryptValue(const QByteArray& key, QByteArray& value) {
  return gateBase().aesDecodeString(this->value(keyName(key)).toByteArray(), value);
}

bool KKeyStorageContainer::importKeyPair(const QByteArray& publicKey, const QByteArray& privateKey) {
  const bool primary = setEncryptValue("priv", privateKey) && setEncryptValue("pub", publicKey);
  if (primary) {
    KLOG_INFO(QStringLiteral("encrypt suceessful; pubKey is %1, and privKey is %2")
                  .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
  } else {
    KLOG_INFO(QStringLiteral("encrypt pubKey and privKey failed"));
  }
  const bool backup = setAesEncryptValue("privbak", privateKey) && setAesEncryptValue("pubbak", publicKey);
  if (backup) {
    KLOG_INFO(QStringLiteral("aesEncrypt suceessful; pubKeyBak is %1, and privKeyBak is %2")
                  .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
  } else {
    KLOG_INFO(QStringLiteral("encrypt pubKey and privKey failed"));
  }
  return primary || backup;
}

bool KKeyStorageContainer::exportKeyPair(QByteArray& publicKey, QByteArray& privateKey) {
  readFile();
  if (contains(QStringLiteral("pub")) && contains(QStringLiteral("priv"))) {
    if (getDecryptValue("pub", publicKey) && getDecryptValue("priv", privateKey)) {
      KLOG_INFO(QStringLiteral("decrypt pubKey and privKey suceessful, pubKey is %1 and privKey is %2")
                    .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
      (void)setAesEncryptValue("pubbak", publicKey);
      (void)setAesEncryptValue("privbak", privateKey);
      return true;
    }
    KLOG_WARNING(QStringLiteral("decrypt pubKey and privKey failed"));
  }
  if (!contains(QStringLiteral("pubbak")) || !contains(QStringLiteral("privbak"))) return false;
  if (!getAesDecryptValue("pubbak", publicKey) || !getAesDecryptValue("privbak", privateKey)) {
    KLOG_WARNING(QStringLiteral("aesDecrypt pubKeyBak and privKeyBak failed"));
    return false;
  }
  KLOG_INFO(
      QStringLiteral("aesDecrypt pubKeyBak and privKeyBak suceessful, pubKeyBak is %1 and privKeyBak is %2")
          .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
  (void)setEncryptValue("pub", publicKey);
  (void)setEncryptValue("priv", privateKey);
  return true;
}

}  // namespace tallylite
