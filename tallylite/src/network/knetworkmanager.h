// KNetworkManager sends the account library's requests (Qt Network) and calls each caller back
// once: with the transfer's error code (0 for none, 4 when the request's time-out came first) and
// the reply, on the thread the manager lives on. A request whose receiver is destroyed first is
// dropped without a callback. Every completion posts a monitoring record; a failed one writes one
// error line. The HTTP client keeps and adds no cookie of its own: every cookie travels in the
// "Cookie" header the request builder writes, and reply cookies are read with getCookies.
#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtNetwork/QNetworkCookieJar>
#include <QtNetwork/QSslError>
#include <functional>
#include <memory>

#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/network/knetworkrequest.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace tallylite {

// The callback of a request: error code and the reply, valid during the call only.
using NetworkCallback = std::function<void(int error, KNetworkReply* reply)>;

// KNetworkCookieJar gives no cookie to any URL.
class KNetworkCookieJar : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl& url) const override;
};

// KNetworkReplyHandler is one pending request: its callback, its time-out timer and the release of
// its reply, which runs once.
class KNetworkReplyHandler : public QObject {
 public:
  // Null when callback or release is empty.
  static std::shared_ptr<KNetworkReplyHandler> Create(int timerId, KNetworkRequestPtr request,
                                                      NetworkCallback callback, std::function<void()> release);
  ~KNetworkReplyHandler() override;

  // Calls back with error and reply (null after a time-out), posts the monitoring record and logs a
  // failure.
  void onFinished(int error, QNetworkReply* reply);
  void release();
  bool compareTimerId(int id) const { return id == m_timerId; }

 private:
  KNetworkReplyHandler(int timerId, KNetworkRequestPtr request, NetworkCallback callback,
                       std::function<void()> release);

  int m_timerId;
  QElapsedTimer m_started;
  std::unique_ptr<KNetworkReply> m_reply;
  KNetworkRequestPtr m_request;
  NetworkCallback m_callback;
  std::function<void()> m_release;
};

class KNetworkManager : public QObject {
  Q_OBJECT

 public:
  explicit KNetworkManager(QObject* parent);
  ~KNetworkManager() override;

  // Sends request without tracking it: null for no request or an operation other than GET, PUT,
  // POST and DELETE.
  QNetworkReply* asyncRequest(const KNetworkRequestPtr& request);
  // Sends request; true when it is pending, callback then called once (never after receiver is
  // destroyed). False, no callback, when nothing was sent.
  bool asyncRequest(const KNetworkRequestPtr& request, QObject* receiver, const NetworkCallback& callback);

 protected:
  void timerEvent(QTimerEvent* event) override;

 private slots:
  void onRequestFinished(QNetworkReply* reply);
  void onSSLError(QNetworkReply* reply, const QList<QSslError>& errors);

 private:
  void initCookieJar();

  QNetworkAccessManager* m_manager;
  QMap<QNetworkReply*, std::shared_ptr<KNetworkReplyHandler>> m_pending;
};

}  // namespace tallylite
