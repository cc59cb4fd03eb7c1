#include "tallylite/src/ipc/account_ipc.h"

#include <QtCore/QAtomicInt>
#include <QtCore/QTimer>
#include <QtCore/QTimerEvent>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/ipc/linux/account_ipc_channel_linux.h"

namespace tallylite {

int internal::generateMessageId() {
  static QAtomicInt s_messageId(0);
  return s_messageId.fetchAndAddOrdered(1);
}

// ---- KAccountIpc

KAccountIpc::KAccountIpc(QObject* parent)
    : KAccountIpc(parent, [](QObject* owner, const QString& channelName) -> IAccountChannel* {
        return new KAccountIpcChannelLinux(owner, channelName);
      }) {}

KAccountIpc::KAccountIpc(QObject* parent, ChannelFactory factory) : QObject(parent), m_factory(std::move(factory)) {}

KAccountIpc::~KAccountIpc() {
  uninit();
  m_channel.clear();
  m_server.clear();
  m_client.clear();
  m_dispatcher.clear();
}

bool KAccountIpc::init() {
  if (m_initialised) {
    KLOG_INFO(QStringLiteral("already init!"));
    return true;
  }
  KLOG_INFO(QString());
  m_initialised = true;
  m_channel = m_factory(this, QString::fromLatin1(kIpcChannelName));
  m_client = new KAccountIpcClient(m_channel, this);
  m_server = new KAccountIpcServer(m_channel, this);
  m_dispatcher = new KMessageDispatcher(this, m_client, m_server);
  if (!m_channel->create()) {
    KLOG_WARNING(QStringLiteral("channel create fail"));
    startCheckChannelTimer();
  }
  m_channel->setDispatcher(m_dispatcher);
  m_channel->setTimeout(10000);
  m_client->setTimeout(15000);
  (void)m_server->start();
  return true;
}

void KAccountIpc::uninit() {
  if (!m_initialised) return;
  m_initialised = false;
  if (m_channel) (void)m_channel->destory();
}

void KAccountIpc::startCheckChannelTimer() {
  if (m_channel && !m_channel->isCreated() && m_retryCount < 10) {
    ++m_retryCount;
    if (m_checkTimer != nullptr) {
      (void)m_channel->create();
      return;
    }
    m_checkTimer = new QTimer(this);
    connect(m_checkTimer, &QTimer::timeout, this, &KAccountIpc::startCheckChannelTimer);
    m_checkTimer->setInterval(5000);
    m_checkTimer->start();
    return;
  }
  if (m_checkTimer != nullptr) {
    m_checkTimer->stop();
    m_checkTimer->deleteLater();
    m_checkTimer = nullptr;
  }
  m_retryCount = 0;
}

// ---- KAccountIpcClient

KAccountIpcClient::KAccountIpcClient(IAccountChannel* channel, QObject* parent)
    : IAccountIpcClient(parent), m_channel(channel) {}

bool KAccountIpcClient::send(const QString& connId, const QString& method, const QVariantMap& params,
                             QPointer<QObject> receiver, const IpcCallbackTask& callback) {
  if (m_channel == nullptr) {
    KLOG_WARNING(QStringLiteral("m_channel is nullptr!"));
    return false;
  }
  AccountRequestMessage message;
  message.cid = connId;
  message.mid = internal::generateMessageId();
  message.method = method;
  message.params = params;
  int timeout = m_timeout;
  if (params.contains(QStringLiteral("ipcTimeout"))) {
    timeout = params.value(QStringLiteral("ipcTimeout")).toInt();
    // A negative interval would arm no timer and the request would never end.
    if (timeout < 0) timeout = m_timeout;
  }
  const IpcCallbackTask wrapper = [receiver, callback](const QVariantMap& result) {
    if (receiver.isNull()) {
      KLOG_INFO(QStringLiteral("object is null"));
      return;
    }
    if (callback) callback(result);
  };
  addCallbackTask(message.mid, timeout, wrapper);
  return m_channel->send(&message);
}

bool KAccountIpcClient::sendTo(const QString& name, const QString& method, const QVariantMap& params,
                               QPointer<QObject> receiver, const IpcCallbackTaskEx& callback) {
  return sendTo(QStringList{name}, method, params, receiver, callback);
}

bool KAccountIpcClient::sendTo(const QStringList& names, const QString& method, const QVariantMap& params,
                               QPointer<QObject> receiver, const IpcCallbackTaskEx& callback) {
  if (m_channel == nullptr) {
    KLOG_WARNING(QStringLiteral("m_channel is nullptr!"));
    return false;
  }
  const QStringList ids = m_channel->getConnIds(names);
  if (ids.isEmpty()) {
    KLOG_WARNING(QStringLiteral("connIdList is empty!"));
    return false;
  }
  auto results = QSharedPointer<QList<QVariantMap>>::create();
  auto counter = QSharedPointer<int>::create(ids.size());
  const auto countDown = [results, counter, callback] {
    if ((*counter)-- == 1 && callback) callback(*results);
  };
  for (const QString& id : ids) {
    const bool sent = send(id, method, params, receiver, [results, countDown](const QVariantMap& result) {
      results->append(result);
      countDown();
    });
    if (!sent) {
      QTimer::singleShot(0, this, countDown);
      KLOG_WARNING(QStringLiteral("send failed, connId=%1, methodName=%2").arg(id, method));
    }
  }
  return true;
}

bool KAccountIpcClient::broadcast(const QString& method, const QVariantMap& params, QPointer<QObject> receiver,
                                  const IpcCallbackTaskEx& callback) {
  return sendTo(QString(), method, params, receiver, callback);
}

void KAccountIpcClient::setTimeout(int ms) {
  if (ms > 5000) m_timeout = ms;
}

void KAccountIpcClient::onRespone(AccountResponeMessage* message) {
  if (message == nullptr) {
    KLOG_WARNING(QStringLiteral("message is nullptr!"));
    return;
  }
  handleMessage(message->mid, message->resultMap);
}

void KAccountIpcClient::addCallbackTask(int messageId, int timeoutMs, const IpcCallbackTask& task) {
  if (!task) {
    KLOG_INFO(QStringLiteral("task is nullptr, messageId=%1").arg(messageId));
    return;
  }
  QMutexLocker lock(&m_mutex);
  const int timerId = startTimer(timeoutMs, Qt::CoarseTimer);
  m_timers.insert(timerId, messageId);
  m_callbacks.insert(messageId, [this, timerId, messageId, task](const QVariantMap& result) {
    {
      QMutexLocker inner(&m_mutex);
      m_timers.remove(timerId);
      m_callbacks.remove(messageId);
    }
    killTimer(timerId);
    task(result);
  });
}

void KAccountIpcClient::handleMessage(int messageId, const QVariantMap& result) {
  IpcCallbackTask callback;
  {
    QMutexLocker lock(&m_mutex);
    callback = m_callbacks.value(messageId);
  }
  if (!callback) {
    KLOG_INFO(QStringLiteral("task is nullptr, messageId=%1").arg(messageId));
    return;
  }
  callback(result);
}

void KAccountIpcClient::timerEvent(QTimerEvent* event) {
  int messageId = 0;
  bool found = false;
  {
    QMutexLocker lock(&m_mutex);
    const auto it = m_timers.constFind(event->timerId());
    found = it != m_timers.constEnd();
    if (found) messageId = it.value();
  }
  if (!found) {
    KLOG_WARNING(QStringLiteral("not found timerId=%1").arg(event->timerId()));
    return;
  }
  handleMessage(messageId, {{QStringLiteral("result"), QStringLiteral("timeout")}});
}

}  // namespace tallylite
