// KNetworkReply is what a request's callback gets: the finished QNetworkReply (none after a
// time-out), with its JSON body read and parsed once, on first use.
#pragma once

#include <QtCore/QList>
#include <QtCore/QVariantMap>
#include <QtNetwork/QNetworkCookie>

class QNetworkReply;

namespace tallylite {

class KNetworkReply {
 public:
  // reply may be null (a time-out); it is not owned.
  explicit KNetworkReply(QNetworkReply* reply);
  virtual ~KNetworkReply();
  KNetworkReply(const KNetworkReply&) = delete;
  KNetworkReply& operator=(const KNetworkReply&) = delete;

  // The HTTP status; 0 without a reply or status.
  int getHttpStatusCode() const;
  // The body's members when it is a JSON object; empty otherwise. The body is read once.
  QVariantMap getByteDataMap();
  // The body's "result" as text; empty when missing.
  QString getResult();
  // The cookies of the reply's Set-Cookie headers.
  QList<QNetworkCookie> getCookies() const;

 private:
  QNetworkReply* m_reply;
  QVariantMap m_cache;
};

}  // namespace tallylite
