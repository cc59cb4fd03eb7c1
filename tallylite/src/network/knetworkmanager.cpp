#include "tallylite/src/network/knetworkmanager.h"

#include <QtCore/QPointer>
#include <QtCore/QTimerEvent>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/infocollect/info_collect.h"

namespace tallylite {

QList<QNetworkCookie> KNetworkCookieJar::cookiesForUrl(const QUrl&) const { return {}; }

std::shared_ptr<KNetworkReplyHandler> KNetworkReplyHandler::Create(int timerId, KNetworkRequestPtr request,
                                                                   NetworkCallback callback,
                                                                   std::function<void()> release) {
  if (!callback || !release) return nullptr;
  return std::shared_ptr<KNetworkReplyHandler>(
      new KNetworkReplyHandler(timerId, std::move(request), std::move(callback), std::move(release)));
}

KNetworkReplyHandler::KNetworkReplyHandler(int timerId, KNetworkRequestPtr request, NetworkCallback callback,
                                           std::function<void()> release)
    : m_timerId(timerId), m_request(std::move(request)), m_callback(std::move(callback)), m_release(std::move(release)) {
  m_started.start();
}

KNetworkReplyHandler::~KNetworkReplyHandler() {
  release();
  m_reply.reset();
}

void KNetworkReplyHandler::release() {
  if (!m_release) return;
  const std::function<void()> action = std::move(m_release);
  m_release = nullptr;
  action();
}

void KNetworkReplyHandler::onFinished(int error, QNetworkReply* reply) {
  m_reply = std::make_unique<KNetworkReply>(reply);
  if (m_callback) m_callback(error, m_reply.get());
  (void)infoc::postRpcMonitorInfoCollect(m_request, m_reply.get(), static_cast<int>(m_started.elapsed()), QString());
  if (m_request && error != 0) {
    KLOG_ERROR(QStringLiteral("request source:%1, url:%2, httpcode:%3, detail:%4")
                   .arg(m_request->getSource(), m_request->getUrlForLog().toString())
                   .arg(m_reply->getHttpStatusCode())
                   .arg(m_reply->getResult()));
  }
}

KNetworkManager::KNetworkManager(QObject* parent) : QObject(parent), m_manager(new QNetworkAccessManager(this)) {
  initCookieJar();
  connect(m_manager, &QNetworkAccessManager::finished, this, &KNetworkManager::onRequestFinished);
  connect(m_manager, &QNetworkAccessManager::sslErrors, this, &KNetworkManager::onSSLError);
}

KNetworkManager::~KNetworkManager() {
  // Each release aborts its reply; the finished signals that raises find no entry.
  QMap<QNetworkReply*, std::shared_ptr<KNetworkReplyHandler>> pending;
  pending.swap(m_pending);
  pending.clear();
  delete m_manager;
  m_manager = nullptr;
}

void KNetworkManager::initCookieJar() { m_manager->setCookieJar(new KNetworkCookieJar(this)); }

QNetworkReply* KNetworkManager::asyncRequest(const KNetworkRequestPtr& request) {
  if (!request || m_manager == nullptr) return nullptr;
  switch (request->getOperation()) {
    case QNetworkAccessManager::GetOperation: return m_manager->get(*request);
    case QNetworkAccessManager::PutOperation: return m_manager->put(*request, request->getBodyData());
    case QNetworkAccessManager::PostOperation: return m_manager->post(*request, request->getBodyData());
    case QNetworkAccessManager::DeleteOperation: return m_manager->deleteResource(*request);
    default: return nullptr;
  }
}

bool KNetworkManager::asyncRequest(const KNetworkRequestPtr& request, QObject* receiver,
                                   const NetworkCallback& callback) {
  if (receiver == nullptr || !request) return false;
  QNetworkReply* reply = asyncRequest(request);
  if (reply == nullptr) return false;
  const int timerId = startTimer(request->getInterval(), Qt::CoarseTimer);
  const QMetaObject::Connection watch = connect(receiver, &QObject::destroyed, this, [this, reply] {
    // Taken out first: the release it runs aborts the reply, whose finished signal finds no entry.
    std::shared_ptr<KNetworkReplyHandler> dropped = m_pending.take(reply);
  });
  const QPointer<QNetworkReply> guarded(reply);
  const QPointer<KNetworkManager> self(this);
  auto releaseAction = [self, timerId, guarded, watch] {
    if (self) self->killTimer(timerId);
    if (guarded) {
      guarded->abort();
      guarded->deleteLater();
    }
    QObject::disconnect(watch);
  };
  const std::shared_ptr<KNetworkReplyHandler> handler =
      KNetworkReplyHandler::Create(timerId, request, callback, releaseAction);
  if (!handler) {
    releaseAction();
    return false;
  }
  m_pending.insert(reply, handler);
  return true;
}

void KNetworkManager::timerEvent(QTimerEvent* event) {
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (!it.value()->compareTimerId(event->timerId())) continue;
    QNetworkReply* key = it.key();
    const std::shared_ptr<KNetworkReplyHandler> handler = it.value();
    handler->onFinished(QNetworkReply::TimeoutError, nullptr);
    if (m_pending.value(key) == handler) m_pending.remove(key);
    return;
  }
  QObject::timerEvent(event);
}

void KNetworkManager::onRequestFinished(QNetworkReply* reply) {
  const std::shared_ptr<KNetworkReplyHandler> handler = m_pending.value(reply);
  if (!handler) return;
  handler->onFinished(reply->error(), reply);
  if (m_pending.value(reply) == handler) m_pending.remove(reply);
}

void KNetworkManager::onSSLError(QNetworkReply*, const QList<QSslError>&) {}

}  // namespace tallylite
