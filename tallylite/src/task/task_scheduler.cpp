#include "tallylite/src/task/task_scheduler.h"

#include "tallylite/src/helper/log.h"
#include "tallylite/src/ipc/account_ipc.h"
#include "tallylite/src/task/task_policy.h"

namespace tallylite {

namespace {

// A submission waits in the queue of its group only while fewer than this many wait.
constexpr int kMaxPendingSubmissions = 11;

}  // namespace

// ---- KTaskScheduler

KTaskScheduler::KTaskScheduler(QObject* parent, IAccountIpc* ipc, ITaskService* taskService)
    : QObject(parent), m_ipc(ipc), m_taskService(taskService) {}

KTaskScheduler::~KTaskScheduler() = default;

bool KTaskScheduler::submit(const QString& connId, const QString& groupName, const QVariantMap& params,
                            QPointer<QObject> receiver, const CallbackTask& callback) {
  return submitInternal(connId, {}, groupName, params, receiver, callback);
}

bool KTaskScheduler::submitTo(const QString& appName, const QString& groupName, const QVariantMap& params,
                              QPointer<QObject> receiver, const CallbackTask& callback) {
  return submitTo(QStringList{appName}, groupName, params, receiver, callback);
}

bool KTaskScheduler::submitTo(const QStringList& appNames, const QString& groupName, const QVariantMap& params,
                              QPointer<QObject> receiver, const CallbackTask& callback) {
  return submitInternal(QString(), appNames, groupName, params, receiver, callback);
}

bool KTaskScheduler::submitToAll(const QString& groupName, const QVariantMap& params, QPointer<QObject> receiver,
                                 const CallbackTask& callback) {
  return submitTo(QStringList{QString()}, groupName, params, receiver, callback);
}

KTaskSchedulerImplement* KTaskScheduler::ensureSchedulerImpl(const QString& groupName) {
  KTaskSchedulerImplement*& impl = m_schedulerImpls[groupName];
  if (impl == nullptr) {
    KLOG_INFO(groupName);
    impl = new KTaskSchedulerImplement(this, m_ipc, m_taskService, groupName);
  }
  return impl;
}

bool KTaskScheduler::submitInternal(const QString& connId, const QStringList& appNames, const QString& groupName,
                                    const QVariantMap& params, QPointer<QObject> receiver,
                                    const CallbackTask& callback) {
  if (!KTaskPolicy::isEnableSubmit(groupName)) {
    KLOG_INFO(QStringLiteral("unknown task, groupName=%1").arg(groupName));
    return false;
  }
  KTaskSchedulerImplement* impl = ensureSchedulerImpl(groupName);
  if (impl == nullptr) {
    KLOG_INFO(groupName);
    return false;
  }
  const CallbackTask guarded = [receiver, callback](CallbackTaskResult result, const QVariantMap& map) {
    if (receiver.isNull() || !callback) return false;
    return callback(result, map);
  };
  KLOG_INFO(QStringLiteral("connId=%1, appName=%2, groupName=%3")
                .arg(connId, appNames.join(QLatin1Char('|')), groupName));
  return impl->submit(connId, appNames, params, guarded);
}

// ---- KTaskSchedulerImplement

KTaskSchedulerImplement::KTaskSchedulerImplement(QObject* parent, IAccountIpc* ipc, ITaskService* taskService,
                                                 const QString& groupName)
    : ITaskNotifier(parent), m_ipc(ipc), m_taskService(taskService), m_groupName(groupName) {}

bool KTaskSchedulerImplement::submit(const QString& connId, const QStringList& appNames, const QVariantMap& params,
                                     const CallbackTask& callback) {
  if (m_isStarted && !m_isSuspend) {
    if (m_pendingTasks.size() >= kMaxPendingSubmissions) {
      KLOG_INFO(QStringLiteral("failed, %1").arg(m_groupName));
      return false;
    }
    KLOG_INFO(QStringLiteral("pending, %1").arg(m_groupName));
    m_pendingTasks.append([this, connId, appNames, params, callback] {
      (void)submit(connId, appNames, params, callback);
    });
    return true;
  }
  // A suspended submission that a new one replaces still gets its final answer.
  CallbackTask replaced = m_isStarted ? std::move(m_callback) : CallbackTask();
  m_isStarted = true;
  m_excludeLocalTasks = !connId.isEmpty() || !appNames.isEmpty();
  m_params = params;
  m_callback = callback;
  m_taskList.clear();
  if (replaced) (void)replaced(TaskCanceled, {});
  KLOG_INFO(QStringLiteral("appName=%1, groupName=%2, excludeLocalTasks=%3")
                .arg(appNames.join(QLatin1Char('|')), m_groupName)
                .arg(m_excludeLocalTasks ? 1 : 0));
  if (requestTaskList(connId, appNames)) return true;
  KLOG_INFO(QStringLiteral("request fail, notify finshed"));
  return QMetaObject::invokeMethod(this, "startConsumeTask", Qt::QueuedConnection);
}

bool KTaskSchedulerImplement::requestTaskList(const QString& connId, const QStringList& appNames) {
  KLOG_INFO(QStringLiteral("groupName=%1, connId=%2, appName=%3")
                .arg(m_groupName, connId, appNames.join(QLatin1Char('|'))));
  QVariantMap request{{QStringLiteral("groupName"), m_groupName}};
  const int ipcTimeout = m_params.value(QStringLiteral("ipcTimeout")).toInt();
  if (ipcTimeout > 0) request.insert(QStringLiteral("ipcTimeout"), ipcTimeout);
  IAccountIpcClient* client = m_ipc ? m_ipc->client() : nullptr;
  if (client == nullptr) {
    KLOG_INFO(QStringLiteral("client is nullptr"));
    return false;
  }
  const QString method = QStringLiteral("getTaskList");
  const auto many = [this](const QList<QVariantMap>& results) { onGetMultiTaskList(results); };
  if (!connId.isEmpty()) {
    return client->send(connId, method, request, this,
                        [this](const QVariantMap& result) { onGetMultiTaskList({result}); });
  }
  if (appNames.isEmpty()) return client->broadcast(method, request, this, many);
  return client->sendTo(appNames, method, request, this, many);
}

void KTaskSchedulerImplement::onGetMultiTaskList(const QList<QVariantMap>& results) {
  for (const QVariantMap& result : results) {
    const QString word = result.value(QStringLiteral("result")).toString();
    if (word != QStringLiteral("ok")) {
      KLOG_WARNING(QStringLiteral("result=%1").arg(word));
      continue;
    }
    const QVariantMap data = result.value(QStringLiteral("data")).toMap();
    const QString connId = data.value(QStringLiteral("responeId")).toString();
    const QStringList names = data.value(QStringLiteral("taskList")).toStringList();
    for (const QString& name : names) m_taskList.append(TaskInfo{connId, name});
  }
  KLOG_INFO(QStringLiteral("resultSize=%1, taskListSize=%2").arg(results.size()).arg(m_taskList.size()));
  (void)startConsumeTask();
}

QString KTaskSchedulerImplement::ownConnId() const {
  IAccountChannel* channel = m_ipc ? m_ipc->channel() : nullptr;
  return channel ? channel->getInternalConnId() : QString();
}

bool KTaskSchedulerImplement::startConsumeTask() {
  const int remoteTasks = m_taskList.size();
  int localTasks = 0;
  if (!m_excludeLocalTasks && m_taskService != nullptr) {
    const QString own = ownConnId();
    for (const QString& name : m_taskService->getTaskList(m_groupName)) {
      m_taskList.append(TaskInfo{own, name});
      ++localTasks;
    }
  }
  KLOG_INFO(QStringLiteral("groupName=%1, excludeLocalTasks=%2, remoteTasks=%3, localTasks=%4")
                .arg(m_groupName)
                .arg(m_excludeLocalTasks ? 1 : 0)
                .arg(remoteTasks)
                .arg(localTasks));
  if (m_taskList.isEmpty()) {
    KLOG_INFO(QStringLiteral("taskList is empty, notify none"));
    return notifyResult(TaskNone, {});
  }
  KTaskPolicy::sortTaskList(m_groupName, m_taskList);
  return consumeNextTask();
}

bool KTaskSchedulerImplement::consumeNextTask() {
  if (m_taskList.isEmpty()) {
    KLOG_INFO(QStringLiteral("taskList is empty, notify error"));
    (void)notifyResult(TaskError, {});
    return false;
  }
  const TaskInfo task = m_taskList.takeFirst();
  KLOG_INFO(QStringLiteral("taskName=%1, connId=%2, isLocal=%3, remaining=%4")
                .arg(task.taskName, task.connId)
                .arg(task.connId == ownConnId() ? 1 : 0)
                .arg(m_taskList.size()));
  if (m_taskService == nullptr) {
    KLOG_INFO(QStringLiteral("taskServer is nullptr"));
  } else if (m_taskService->asynCallTask(task.connId, m_groupName, task.taskName, m_params, this)) {
    return true;
  }
  KLOG_INFO(QStringLiteral("call task failed, notify error"));
  (void)notifyResult(TaskError, {});
  return false;
}

void KTaskSchedulerImplement::progress(CallbackTaskResult result, const QVariantMap& map) {
  if (!m_callback) return;
  // A copy: a submission started from inside the call may replace m_callback.
  const CallbackTask callback = m_callback;
  (void)callback(result, map);
}

bool KTaskSchedulerImplement::suspend(const QVariantMap& map) {
  KLOG_INFO(QString());
  m_isSuspend = true;
  progress(TaskSuspended, map);
  return true;
}

bool KTaskSchedulerImplement::resume(const QVariantMap& map) {
  KLOG_INFO(QString());
  m_isSuspend = false;
  if (m_taskList.isEmpty()) return notifyResult(TaskFinished, map);
  progress(TaskResumed, map);
  return consumeNextTask();
}

bool KTaskSchedulerImplement::cancel(const QVariantMap& map) {
  KLOG_INFO(QString());
  return notifyResult(TaskCanceled, map);
}

bool KTaskSchedulerImplement::consume(const QVariantMap& map) {
  KLOG_INFO(QString());
  if (m_taskList.isEmpty()) return notifyResult(TaskFinished, map);
  progress(TaskConsumed, map);
  return consumeNextTask();
}

bool KTaskSchedulerImplement::notifyResult(CallbackTaskResult result, const QVariantMap& map) {
  if (!m_isStarted) {
    KLOG_INFO(QStringLiteral("not started"));
    return false;
  }
  KLOG_INFO(QString());
  m_isSuspend = false;
  if (m_callback) {
    const CallbackTask callback = std::move(m_callback);
    m_callback = nullptr;
    (void)callback(result, map);
  }
  m_isStarted = false;
  m_excludeLocalTasks = false;
  m_taskList.clear();
  if (!m_pendingTasks.isEmpty()) {
    const std::function<void()> next = m_pendingTasks.takeFirst();
    QMetaObject::invokeMethod(this, next, Qt::QueuedConnection);
  }
  return true;
}

}  // namespace tallylite
