#include "tallylite/src/network/knetworkrequest.h"

#include <QtCore/QUrl>

#include "tallylite/src/context/account_context.h"
#include "tallylite/src/network/compact_json.h"

namespace tallylite {

void internal::setRequestInterval(KNetworkRequest& request, int milliseconds) { request.m_interval = milliseconds; }

KNetworkRequest::KNetworkRequest(const QString& methodName) : QNetworkRequest(QUrl()), m_methodName(methodName) {
  setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  const KAccountContext& context = KAccountContext::getInstance();
  if (context.isAuthDebug()) setRawHeader("x-auth-debug", "true");
  setRawHeader("User-Agent", context.getUserAgent());
}

void KNetworkRequest::setOperation(QNetworkAccessManager::Operation operation) {
  const bool json =
      operation == QNetworkAccessManager::PutOperation || operation == QNetworkAccessManager::PostOperation;
  setRawHeader("Content-Type", json ? QByteArrayLiteral("application/json") : QByteArrayLiteral("text"));
  m_operation = operation;
}

QString KNetworkRequest::getOperationName() const {
  switch (m_operation) {
    case QNetworkAccessManager::HeadOperation: return QStringLiteral("HEAD");
    case QNetworkAccessManager::GetOperation: return QStringLiteral("GET");
    case QNetworkAccessManager::PutOperation: return QStringLiteral("PUT");
    case QNetworkAccessManager::PostOperation: return QStringLiteral("POST");
    case QNetworkAccessManager::DeleteOperation: return QStringLiteral("DELETE");
    default: return {};
  }
}

void KNetworkRequest::setContentType(const QString& contentType) { setRawHeader("Content-Type", contentType.toUtf8()); }

void KNetworkRequest::setBodyData(const QVariantMap& body) { m_body = network::toCompactJson(body); }

void KNetworkRequest::setBodyData(const QByteArray& body) { m_body = body; }

QUrl KNetworkRequest::getUrlForLog() const {
  QUrl shown = url().adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment);
  // The exchange code is a credential: its segment is left out.
  static const QString exchange = QStringLiteral("/api/v3/session/app_exchange/");
  const QString path = shown.path(QUrl::FullyEncoded);
  const int at = path.indexOf(exchange);
  if (at >= 0) shown.setPath(path.left(at + exchange.size() - 1));
  return shown;
}

}  // namespace tallylite
