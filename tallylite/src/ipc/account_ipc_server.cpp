// The server side of the request/answer layer: the method table, the reply sink of one request and
// the dispatcher that routes what the channel receives.
#include <QtCore/QCoreApplication>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/ipc/account_ipc.h"

namespace tallylite {

// ---- KAccountIpcServer

KAccountIpcServer::KAccountIpcServer(IAccountChannel* channel, QObject* parent)
    : IAccountIpcServer(parent), m_channel(channel) {}

bool KAccountIpcServer::start() {
  if (!m_tasks.isEmpty()) {
    KLOG_INFO(QStringLiteral("m_tasks is not empty"));
    return true;
  }
  KLOG_INFO(QString());
  (void)registerMethod(QStringLiteral("getAppInfo"),
                       [this](const QVariantMap& params, IAccountIpcResponePtr responder) {
                         return getAppInfo(params, responder);
                       });
  return true;
}

bool KAccountIpcServer::registerMethod(const QString& name, const MethodTask& task) {
  if (m_tasks.contains(name)) {
    KLOG_WARNING(QStringLiteral("fail, method=%1 is exists").arg(name));
    return false;
  }
  KLOG_INFO(QStringLiteral("success, method=%1").arg(name));
  m_tasks.insert(name, task);
  return true;
}

void KAccountIpcServer::unregisterMethod(const QString& name) {
  if (!m_tasks.contains(name)) {
    KLOG_WARNING(QStringLiteral("not found method=%1").arg(name));
    return;
  }
  KLOG_INFO(QStringLiteral("success, method=%1").arg(name));
  m_tasks.remove(name);
}

bool KAccountIpcServer::registerMethods(IMethodHandler* handler) {
  if (handler == nullptr) {
    KLOG_WARNING(QStringLiteral("pHandler is nullptr!"));
    return false;
  }
  KLOG_INFO(QString());
  const QMap<QString, MethodTask> methods = handler->getMethods();
  for (auto it = methods.constBegin(); it != methods.constEnd(); ++it) {
    if (m_tasks.contains(it.key())) {
      KLOG_WARNING(QStringLiteral("fail, method=%1 is exists").arg(it.key()));
      return false;
    }
  }
  for (auto it = methods.constBegin(); it != methods.constEnd(); ++it) (void)registerMethod(it.key(), it.value());
  const QStringList names = methods.keys();
  connect(handler, &QObject::destroyed, this, [this, names] {
    for (const QString& name : names) unregisterMethod(name);
  });
  return true;
}

bool KAccountIpcServer::unregisterMethods(IMethodHandler* handler) {
  if (handler == nullptr) {
    KLOG_WARNING(QStringLiteral("pHandler is nullptr!"));
    return false;
  }
  KLOG_INFO(QString());
  const QStringList names = handler->getMethods().keys();
  for (const QString& name : names) unregisterMethod(name);
  return true;
}

void KAccountIpcServer::onRequest(const QString& respConnId, AccountRequestMessage* message) {
  if (message == nullptr) {
    KLOG_INFO(QStringLiteral("message is nullptr, respConnId=%1").arg(respConnId));
    return;
  }
  IAccountIpcResponePtr responder(new KAccountIpcRespone(m_channel, respConnId, message->mid));
  if (handleMessage(message->method, message->params, responder)) {
    KLOG_INFO(QStringLiteral("ok, methodName=%1").arg(message->method));
    return;
  }
  const QString text = QStringLiteral("unknown error, methodName=%1").arg(message->method);
  KLOG_INFO(text);
  (void)responder->notifyResult(false, text);
}

bool KAccountIpcServer::handleMessage(const QString& method, const QVariantMap& params,
                                      IAccountIpcResponePtr responder) {
  if (responder.isNull()) {
    KLOG_INFO(QStringLiteral("responer is nullptr, methodName=%1").arg(method));
    return false;
  }
  KLOG_INFO(QStringLiteral("methodName=%1").arg(method));
  const auto it = m_tasks.constFind(method);
  if (it == m_tasks.constEnd()) {
    const QString text = QStringLiteral("not found method=%1").arg(method);
    KLOG_INFO(text);
    (void)responder->notifyResult(false, text);
    return false;
  }
  if (!it.value()) {
    const QString text = QStringLiteral("not found task, method=%1").arg(method);
    KLOG_INFO(text);
    (void)responder->notifyResult(false, text);
    return false;
  }
  // A copy: the task may unregister its own method while it runs.
  const MethodTask task = it.value();
  return task(params, responder);
}

bool KAccountIpcServer::getAppInfo(const QVariantMap&, IAccountIpcResponePtr responder) {
  if (responder.isNull()) {
    KLOG_INFO(QStringLiteral("responer is nullptr"));
    return false;
  }
  responder->addParam(QStringLiteral("appInfo"),
                      QVariantMap{{QStringLiteral("appName"), QCoreApplication::applicationName()},
                                  {QStringLiteral("pid"), QCoreApplication::applicationPid()}});
  return responder->notifyResult(true, QString());
}

// ---- KAccountIpcRespone

KAccountIpcRespone::KAccountIpcRespone(IAccountChannel* channel, const QString& respConnId, int mid)
    : m_mid(mid), m_channel(channel), m_respConnId(respConnId) {}

void KAccountIpcRespone::addParam(const QString& key, const QVariant& value) { m_data.insert(key, value); }

bool KAccountIpcRespone::notifyResult(bool ok, const QString& errMsg) {
  if (m_notified || m_channel == nullptr) return false;
  m_notified = true;
  m_result.insert(QStringLiteral("result"), ok ? QStringLiteral("ok") : QStringLiteral("fail"));
  if (!errMsg.isEmpty()) m_result.insert(QStringLiteral("errMsg"), errMsg);
  if (!m_data.isEmpty()) m_result.insert(QStringLiteral("data"), m_data);
  return send(m_result);
}

bool KAccountIpcRespone::send(const QVariantMap& result) {
  if (m_channel == nullptr) {
    KLOG_WARNING(QStringLiteral("m_channel is nullptr!"));
    return false;
  }
  AccountResponeMessage message;
  message.cid = m_respConnId;
  message.mid = m_mid;
  message.resultMap = result;
  return m_channel->send(&message);
}

// ---- KMessageDispatcher

KMessageDispatcher::KMessageDispatcher(QObject* parent, IAccountIpcClient* client, IAccountIpcServer* server)
    : IMessageDispatcher(parent), m_client(client), m_server(server) {}

void KMessageDispatcher::onMessage(const QString& connId, int messageType, const QByteArray& message) {
  if (messageType == AccountMessageHeader::Response) {
    AccountResponeMessage respone;
    respone.fromByteArray(message);
    handleMessage(QString(), &respone, AccountMessageHeader::Response);
  } else if (messageType == AccountMessageHeader::Request) {
    AccountRequestMessage request;
    request.fromByteArray(message);
    handleMessage(connId, &request, AccountMessageHeader::Request);
  } else {
    KLOG_WARNING(QStringLiteral("unknown message, connId=%1, messageType=%2, message=%3")
                     .arg(connId)
                     .arg(messageType)
                     .arg(QString::fromUtf8(message.constData())));
  }
}

void KMessageDispatcher::onError(int messageId, const QString& result, const QString& errMsg) {
  AccountResponeMessage respone;
  respone.mid = messageId;
  respone.resultMap = {{QStringLiteral("result"), result}, {QStringLiteral("errMsg"), errMsg}};
  handleMessage(QString(), &respone, AccountMessageHeader::Response);
}

void KMessageDispatcher::handleMessage(const QString& connId, AccountMessageHeader* header, int expectedType) {
  if (header == nullptr) {
    KLOG_WARNING(QStringLiteral("header is nullptr, respConnId=%1").arg(connId));
    return;
  }
  const int type = header->type == expectedType ? header->type : 0;
  if (type == AccountMessageHeader::Response) {
    if (m_client == nullptr) {
      KLOG_WARNING(QStringLiteral("m_client is nullptr, connId=%1").arg(connId));
      return;
    }
    m_client->onRespone(static_cast<AccountResponeMessage*>(header));
  } else if (type == AccountMessageHeader::Request) {
    if (m_server == nullptr) {
      KLOG_WARNING(QStringLiteral("m_server is nullptr, connId=%1").arg(connId));
      return;
    }
    m_server->onRequest(connId, static_cast<AccountRequestMessage*>(header));
  } else {
    KLOG_WARNING(QStringLiteral("unknown message, connId=%1").arg(connId));
  }
}

}  // namespace tallylite
