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

bool KKeyStorageContainer::getDecryptValue(const QByteArray& key, QByteArray& value) {
  return gateBase().rsaDecodeString(this->value(keyName(key)).toByteArray(), value);
}

bool KKeyStorageContainer::getAesDecryptValue(const QByteArray& key, QByteArray& value) {
  return gateBase().aesDecodeString(this->value(keyName(key)).toByteArray(), value);
}

bool KKeyStorageContainer::importKeyPair(const QByteArray& publicKey, const QByteArray& privateKey) {
  // The pair and its backup are written in one write of the file: a crash or another process's read
  // in between never finds one key of a new pair beside one of the pair it replaces.
  QByteArray priv, pub, privBak, pubBak;
  const bool primary =
      gateBase().rsaEncodeString(privateKey, priv) && gateBase().rsaEncodeString(publicKey, pub);
  if (primary) {
    KLOG_INFO(QStringLiteral("encrypt suceessful; pubKey is %1, and privKey is %2")
                  .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
  } else {
    KLOG_INFO(QStringLiteral("encrypt pubKey and privKey failed"));
  }
  const bool backup =
      gateBase().aesEncodeString(privateKey, privBak) && gateBase().aesEncodeString(publicKey, pubBak);
  if (backup) {
    KLOG_INFO(QStringLiteral("aesEncrypt suceessful; pubKeyBak is %1, and privKeyBak is %2")
                  .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
  } else {
    KLOG_INFO(QStringLiteral("encrypt pubKey and privKey failed"));
  }
  QList<QPair<QString, QVariant>> values;
  if (primary)
    values << qMakePair(keyName("priv"), QVariant(priv)) << qMakePair(keyName("pub"), QVariant(pub));
  if (backup)
    values << qMakePair(keyName("privbak"), QVariant(privBak))
           << qMakePair(keyName("pubbak"), QVariant(pubBak));
  if (!values.isEmpty()) preparePrivateFile();
  setValues(values);
  return primary || backup;
}

bool KKeyStorageContainer::exportKeyPair(QByteArray& publicKey, QByteArray& privateKey) {
  readFile();
  if (contains(QStringLiteral("pub")) && contains(QStringLiteral("priv"))) {
    if (getDecryptValue("pub", publicKey) && getDecryptValue("priv", privateKey)) {
      KLOG_INFO(QStringLiteral("decrypt pubKey and privKey suceessful, pubKey is %1 and privKey is %2")
                    .arg(getHashKeyString(publicKey), getHashKeyString(privateKey)));
      QByteArray pubBak, privBak;
      if (gateBase().aesEncodeString(publicKey, pubBak) && gateBase().aesEncodeString(privateKey, privBak)) {
        preparePrivateFile();
        setValues({qMakePair(keyName("pubbak"), QVariant(pubBak)),
                   qMakePair(keyName("privbak"), QVariant(privBak))});
      }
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
  QByteArray pub, priv;
  if (gateBase().rsaEncodeString(publicKey, pub) && gateBase().rsaEncodeString(privateKey, priv)) {
    preparePrivateFile();
    setValues({qMakePair(keyName("pub"), QVariant(pub)), qMakePair(keyName("priv"), QVariant(priv))});
  }
  return true;
}

}  // namespace tallylite
