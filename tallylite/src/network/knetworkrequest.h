// KNetworkRequest is one request to the account service: a QNetworkRequest with the account
// operation it stands for (its method name, reported to monitoring), the caller's source tag, its
// body, its HTTP operation and its time-out (15 s). Cookies are never saved from its reply, and
// "User-Agent" (and, with the host's auth debugging on, "x-auth-debug") are set at construction.
// Always held through KNetworkRequestPtr: the builder, the sender and the reply share it.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>

namespace tallylite {

class KNetworkRequest;

namespace internal {
// Shortens (or lengthens) request's time-out.
void setRequestInterval(KNetworkRequest& request, int milliseconds);
}  // namespace internal

class KNetworkRequest : public QNetworkRequest {
 public:
  explicit KNetworkRequest(const QString& methodName);

  // "Content-Type" becomes "application/json" for PUT and POST, "text" otherwise.
  void setOperation(QNetworkAccessManager::Operation operation);
  QNetworkAccessManager::Operation getOperation() const { return m_operation; }
  // "HEAD", "GET", "PUT", "POST", "DELETE"; empty for any other operation.
  QString getOperationName() const;
  void setContentType(const QString& contentType);
  // The body as compact JSON.
  void setBodyData(const QVariantMap& body);
  void setBodyData(const QByteArray& body);
  QByteArray getBodyData() const { return m_body; }
  int getInterval() const { return m_interval; }
  QString getMethodName() const { return m_methodName; }
  void setSource(const QString& source) { m_source = source; }
  QString getSource() const { return m_source; }

  // The URL as logs and monitoring show it: without query and fragment, and for the login-information
  // exchange without its code segment.
  QUrl getUrlForLog() const;

 private:
  friend void internal::setRequestInterval(KNetworkRequest& request, int milliseconds);

  int m_interval = 15000;
  QString m_methodName;
  QString m_source;
  QByteArray m_body;
  QNetworkAccessManager::Operation m_operation = QNetworkAccessManager::UnknownOperation;
};

using KNetworkRequestPtr = QSharedPointer<KNetworkRequest>;

}  // namespace tallylite
