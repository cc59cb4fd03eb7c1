#include "tallylite/src/helper/utility.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QString>
#include <QtNetwork/QNetworkRequest>

#include "tallylite/src/context/account_context.h"

namespace tallylite::utility {

QString getLumoAppName() {
  static const QString name = QStringLiteral("lumo");
  return name;
}

QString getVeloOfficeAppName() {
  static const QString name = QStringLiteral("velooffice");
  return name;
}

QString getIpcNamePrefix() { return QStringLiteral("electronFramework@"); }

QString getIpcName() { return getIpcNamePrefix() + QCoreApplication::applicationName(); }

QByteArray getEncryptMutexName(const QByteArray& key) {
  const QByteArray text = KAccountContext::getInstance().getAccountDataStorgePath().toUtf8() + '_' + key;
  return QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64(QByteArray::Base64UrlEncoding);
}

QByteArray getLoginedMutexName() {
  return QStringLiteral("__#_TALLYLITE_%1_LOGINED_KEY_#__").arg(QCoreApplication::applicationName()).toUtf8();
}

}  // namespace tallylite::utility

namespace tallylite::network {

bool appendCookies(QNetworkRequest* request, const QByteArray& cookies) {
  if (request == nullptr) return false;
  QByteArray header = request->rawHeader("Cookie");
  if (header.isEmpty()) {
    header = cookies;
  } else {
    if (!header.endsWith(';')) header += ';';
    header += cookies;
  }
  request->setRawHeader("Cookie", header);
  return true;
}

bool isSafeCookieValue(const QByteArray& value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == ';' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

}  // namespace tallylite::network
