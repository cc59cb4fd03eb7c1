#include "tallylite/src/task/task_server.h"

#include <memory>

#include "tallylite/src/helper/log.h"
#include "tallylite/src/task/task_context.h"
#include "tallylite/src/task/task_policy.h"

namespace tallylite {

namespace {

qint64 notifyIdOf(const ITaskNotifier* notifier) { return static_cast<qint64>(reinterpret_cast<quintptr>(notifier)); }

}  // namespace

KTaskServer::KTaskServer(QObject* parent, IAccountIpc* ipc) : IMethodHandler(parent), m_ipc(ipc) {
  if (m_ipc != nullptr && m_ipc->server() != nullptr) (void)m_ipc->server()->registerMethods(this);
}

KTaskServer::~KTaskServer() = default;

QMap<QString, MethodTask> KTaskServer::getMethods() {
  return {
      {QStringLiteral("getTaskList"),
       [this](const QVariantMap& params, IAccountIpcResponePtr responder) { return onGetTaskList(params, responder); }},
      {QStringLiteral("callTask"),
       [this](const QVariantMap& params, IAccountIpcResponePtr responder) { return onCallTask(params, responder); }},
      {QStringLiteral("resume"),
       [this](const QVariantMap& params, IAccountIpcResponePtr responder) {
         return onNotify(QStringLiteral("resume"), params, responder);
       }},
      {QStringLiteral("cancel"),
       [this](const QVariantMap& params, IAccountIpcResponePtr responder) {
         return onNotify(QStringLiteral("cancel"), params, responder);
       }},
  };
}

ITaskGroup* KTaskServer::ensureTaskGroup(const QString& groupName) {
  ITaskGroup*& group = m_taskGroups[groupName];
  if (group == nullptr) group = new KTaskGroup(this);
  return group;
}

bool KTaskServer::addTask(const QString& groupName, const QString& taskName, QObject* owner,
                          const AccountTask& task) {
  if (!KTaskPolicy::isEnableRegister(groupName, taskName)) {
    KLOG_INFO(QStringLiteral("unknown task, groupName=%1, taskName=%2").arg(groupName, taskName));
    return false;
  }
  ITaskGroup* group = ensureTaskGroup(groupName);
  if (group == nullptr) {
    KLOG_WARNING(QStringLiteral("taskGroup is nullptr, groupName=%1, taskName=%2").arg(groupName, taskName));
    return false;
  }
  KLOG_INFO(QStringLiteral("groupName=%1, taskName=%2").arg(groupName, taskName));
  return group->addTask(taskName, owner, task);
}

void KTaskServer::removeTask(const QString& groupName, const QString& taskName) {
  if (ITaskGroup* group = m_taskGroups.value(groupName)) group->removeTask(taskName);
}

bool KTaskServer::callTask(const QString& groupName, const QString& taskName, ITaskContextPtr context) {
  ITaskGroup* group = m_taskGroups.value(groupName);
  if (group == nullptr) {
    KLOG_WARNING(QStringLiteral("taskGroup is nullptr, groupName=%1, taskName=%2").arg(groupName, taskName));
    return false;
  }
  KLOG_INFO(QStringLiteral("groupName=%1, taskName=%2").arg(groupName, taskName));
  return group->callTask(taskName, context);
}

QStringList KTaskServer::getTaskList(const QString& groupName) const {
  ITaskGroup* group = m_taskGroups.value(groupName);
  return group ? group->getTaskList() : QStringList();
}

ITaskContextPtr KTaskServer::getTaskContext(const QString& groupName) const {
  const auto it = m_taskContexts.constFind(groupName);
  if (it == m_taskContexts.constEnd() || it->isEmpty()) return {};
  return it->last().toWeakRef();
}

QString KTaskServer::getConnId() const {
  IAccountChannel* channel = m_ipc ? m_ipc->channel() : nullptr;
  return channel ? channel->getInternalConnId() : QString();
}

ITaskNotifier* KTaskServer::findTaskNotifier(qint64 notifyId) const { return m_taskNotifiers.value(notifyId); }

bool KTaskServer::onGetTaskList(const QVariantMap& params, IAccountIpcResponePtr responder) {
  if (responder.isNull()) {
    KLOG_INFO(QStringLiteral("responer is nullptr"));
    return false;
  }
  const QString groupName = params.value(QStringLiteral("groupName")).toString();
  if (groupName.isEmpty()) {
    (void)responder->notifyResult(false, QStringLiteral("params error"));
    return false;
  }
  KLOG_INFO(QString());
  responder->addParam(QStringLiteral("taskList"), getTaskList(groupName));
  responder->addParam(QStringLiteral("responeId"), getConnId());
  return responder->notifyResult(true, QString());
}

bool KTaskServer::onCallTask(const QVariantMap& params, IAccountIpcResponePtr responder) {
  if (responder.isNull()) {
    KLOG_INFO(QStringLiteral("responer is nullptr"));
    return false;
  }
  const QString groupName = params.value(QStringLiteral("groupName")).toString();
  const QString taskName = params.value(QStringLiteral("taskName")).toString();
  const QVariantMap taskParams = params.value(QStringLiteral("taskParams")).toMap();
  const QString responeId = params.value(QStringLiteral("responeId")).toString();
  const qint64 notifyId = params.value(QStringLiteral("notifyId")).toLongLong();
  // The context's own weak reference, so that its resume or cancel reports its own results.
  auto self = std::make_shared<QWeakPointer<ITaskContext>>();
  const auto reporter = [this, self, groupName, taskName, responeId, notifyId](const QString& method) {
    return [this, self, groupName, taskName, responeId, notifyId, method] {
      return report(method, *self, groupName, taskName, responeId, notifyId);
    };
  };
  QSharedPointer<ITaskContext> context(
      new KTaskContext(taskParams, reporter(QStringLiteral("resume")), reporter(QStringLiteral("cancel"))));
  *self = context.toWeakRef();
  responder->addParam(QStringLiteral("groupName"), groupName);
  responder->addParam(QStringLiteral("taskName"), taskName);
  KLOG_INFO(QStringLiteral("groupName=%1, taskName=%2, responeId=%3, notifyId=%4")
                .arg(groupName, taskName, responeId)
                .arg(notifyId));
  (void)callTask(groupName, taskName, context.toWeakRef());
  if (context->isSuspend()) {
    KLOG_INFO(QStringLiteral("suspend"));
    m_taskContexts[groupName].append(context);
    responder->addParam(QStringLiteral("needToSuspend"), true);
  }
  responder->addParam(QStringLiteral("taskResult"), context->getResult());
  return responder->notifyResult(true, QString());
}

bool KTaskServer::report(const QString& method, const QWeakPointer<ITaskContext>& context, const QString& groupName,
                         const QString& taskName, const QString& responeId, qint64 notifyId) {
  const QSharedPointer<ITaskContext> held = context.toStrongRef();
  const QVariantMap request{{QStringLiteral("notifyId"), notifyId},
                            {QStringLiteral("groupName"), groupName},
                            {QStringLiteral("taskName"), taskName},
                            {QStringLiteral("taskResult"), held ? held->getResult() : QVariantMap()}};
  auto it = m_taskContexts.find(groupName);
  if (it != m_taskContexts.end()) {
    it->removeAll(held);
    if (it->isEmpty()) m_taskContexts.erase(it);
  }
  IAccountIpcClient* client = m_ipc ? m_ipc->client() : nullptr;
  if (client == nullptr) {
    KLOG_INFO(QStringLiteral("client is nullptr"));
    return false;
  }
  KLOG_INFO(QStringLiteral("send respone: %1 to %2").arg(method, responeId));
  return client->send(responeId, method, request, nullptr, nullptr);
}

bool KTaskServer::onNotify(const QString& method, const QVariantMap& params, IAccountIpcResponePtr responder) {
  if (responder.isNull()) {
    KLOG_INFO(QStringLiteral("responer is nullptr"));
    return false;
  }
  const qint64 notifyId = params.value(QStringLiteral("notifyId")).toLongLong();
  ITaskNotifier* notifier = findTaskNotifier(notifyId);
  if (notifier == nullptr) {
    KLOG_INFO(QStringLiteral("notifier is nullptr, notifyId=%1").arg(notifyId));
    return responder->notifyResult(false, QStringLiteral("not found notifier"));
  }
  const bool resume = method == QStringLiteral("resume");
  KLOG_INFO(QStringLiteral("notify to %1, notifyId=%2").arg(method).arg(notifyId));
  const bool ok = resume ? notifier->resume(params) : notifier->cancel(params);
  return responder->notifyResult(ok, ok ? QString() : (resume ? QStringLiteral("resume failed")
                                                              : QStringLiteral("cancel failed")));
}

bool KTaskServer::asynCallTask(const QString& connId, const QString& groupName, const QString& taskName,
                               const QVariantMap& taskParams, ITaskNotifier* notifier) {
  const qint64 notifyId = notifyIdOf(notifier);
  if (notifier != nullptr && !m_taskNotifiers.contains(notifyId)) {
    m_taskNotifiers.insert(notifyId, notifier);
    connect(notifier, &QObject::destroyed, this, [this, notifyId] { m_taskNotifiers.remove(notifyId); });
  }
  const QVariantMap request{{QStringLiteral("groupName"), groupName},
                            {QStringLiteral("taskName"), taskName},
                            {QStringLiteral("taskParams"), taskParams},
                            {QStringLiteral("notifyId"), notifyId},
                            {QStringLiteral("responeId"), getConnId()}};
  KLOG_INFO(QStringLiteral("connId=%1, type=%2, name=%3").arg(connId, groupName, taskName));
  IAccountIpcClient* client = m_ipc ? m_ipc->client() : nullptr;
  if (client == nullptr) {
    KLOG_INFO(QStringLiteral("client is nullptr"));
    return false;
  }
  return client->send(connId, QStringLiteral("callTask"), request, this, [this, notifyId](const QVariantMap& reply) {
    ITaskNotifier* target = findTaskNotifier(notifyId);
    if (target == nullptr) return;
    const QVariantMap data = reply.value(QStringLiteral("data")).toMap();
    if (data.value(QStringLiteral("needToSuspend")).toBool()) {
      KLOG_INFO(QStringLiteral("suspend"));
      (void)target->suspend(data);
    } else {
      KLOG_INFO(QStringLiteral("consume"));
      (void)target->consume(data);
    }
  });
}

}  // namespace tallylite
