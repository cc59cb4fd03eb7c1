// IStorageContainer keeps the account key pair's two PEM texts for KECDSACrypto.
#pragma once

#include <QtCore/QByteArray>

namespace acctsdk {

class IStorageContainer {
 public:
  virtual ~IStorageContainer() = default;
  virtual bool isReadOnly() const = 0;
  // Stores both texts.
  virtual bool importKeyPair(const QByteArray& publicKey, const QByteArray& privateKey) = 0;
  // The texts last stored; false when there are none.
  virtual bool exportKeyPair(QByteArray& publicKey, QByteArray& privateKey) = 0;
};

}  // namespace acctsdk
