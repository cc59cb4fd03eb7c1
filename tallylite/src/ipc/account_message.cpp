#include "tallylite/src/ipc/account_message.h"

#include "tallylite/kcodec/kcrypto.h"
#include "tallylite/src/storage/account_storage.h"

namespace tallylite {

void AccountMessageHeader::fromByteArray(const QByteArray& bytes) {
  QByteArray text;
  (void)kcrypto::aesDecodeString(bytes, text);
  const QVariantMap map = fromRawData(text);
  cid = map.value(QStringLiteral("cid")).toString();
  mid = map.value(QStringLiteral("mid")).toInt();
  type = map.value(QStringLiteral("type")).toInt();
  msg = toObject(map.value(QStringLiteral("msg")).toMap());
}

QByteArray AccountMessageHeader::toByteArray() {
  const QVariantMap header{{QStringLiteral("cid"), cid},
                           {QStringLiteral("mid"), mid},
                           {QStringLiteral("msg"), msg.toVariantMap()},
                           {QStringLiteral("type"), type}};
  QByteArray out;
  (void)kcrypto::aesEncodeString(toRawData(header), out);
  return out;
}

void AccountRequestMessage::fromByteArray(const QByteArray& bytes) {
  AccountMessageHeader::fromByteArray(bytes);
  method = msg.value(QStringLiteral("method")).toString();
  params = msg.value(QStringLiteral("params")).toObject().toVariantMap();
}

QByteArray AccountRequestMessage::toByteArray() {
  msg = QJsonObject{{QStringLiteral("method"), method}, {QStringLiteral("params"), toObject(params)}};
  return AccountMessageHeader::toByteArray();
}

void AccountResponeMessage::fromByteArray(const QByteArray& bytes) {
  AccountMessageHeader::fromByteArray(bytes);
  resultMap = msg.value(QStringLiteral("resultMap")).toObject().toVariantMap();
}

QByteArray AccountResponeMessage::toByteArray() {
  msg = QJsonObject{{QStringLiteral("resultMap"), toObject(resultMap)}};
  return AccountMessageHeader::toByteArray();
}

}  // namespace tallylite
