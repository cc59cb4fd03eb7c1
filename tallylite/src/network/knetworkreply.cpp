#include "tallylite/src/network/knetworkreply.h"

#include <QtCore/QJsonDocument>
#include <QtNetwork/QNetworkReply>

namespace tallylite {

KNetworkReply::KNetworkReply(QNetworkReply* reply) : m_reply(reply) {}

KNetworkReply::~KNetworkReply() = default;

int KNetworkReply::getHttpStatusCode() const {
  if (m_reply == nullptr) return 0;
  return m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QVariantMap KNetworkReply::getByteDataMap() {
  if (!m_cache.isEmpty() || m_reply == nullptr) return m_cache;
  const QVariant body = QJsonDocument::fromJson(m_reply->readAll()).toVariant();
  if (body.isValid()) m_cache = body.toMap();
  return m_cache;
}

QString KNetworkReply::getResult() { return getByteDataMap().value(QStringLiteral("result")).toString(); }

QList<QNetworkCookie> KNetworkReply::getCookies() const {
  if (m_reply == nullptr) return {};
  return QNetworkCookie::parseCookies(m_reply->rawHeader("set-cookie"));
}

}  // namespace tallylite
