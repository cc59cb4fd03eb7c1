// KTaskScheduler runs task groups across the processes of the suite for its submitters. It keeps one
// engine per group (KTaskSchedulerImplement), which runs one submission at a time and queues up to
// 11 more: it collects the task names the targets serve (getTaskList), adds this process's own
// unless the target excludes them, orders them by the task policy and calls them one after the
// other through the task server, which tells it how each goes.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <functional>

#include "tallylite/include/itask_scheduler.h"
#include "tallylite/include/itask_service.h"
#include "tallylite/src/task/task_context.h"

namespace tallylite {

class IAccountIpc;

class KTaskSchedulerImplement : public ITaskNotifier {
  Q_OBJECT

 public:
  KTaskSchedulerImplement(QObject* parent, IAccountIpc* ipc, ITaskService* taskService, const QString& groupName);

  bool submit(const QString& connId, const QStringList& appNames, const QVariantMap& params,
              const CallbackTask& callback);

  bool suspend(const QVariantMap& map) override;
  bool resume(const QVariantMap& map) override;
  bool cancel(const QVariantMap& map) override;
  bool consume(const QVariantMap& map) override;

 private slots:
  bool startConsumeTask();

 private:
  bool requestTaskList(const QString& connId, const QStringList& appNames);
  void onGetMultiTaskList(const QList<QVariantMap>& results);
  bool consumeNextTask();
  bool notifyResult(CallbackTaskResult result, const QVariantMap& map);
  void progress(CallbackTaskResult result, const QVariantMap& map);
  QString ownConnId() const;

  bool m_isStarted = false;
  bool m_isSuspend = false;
  bool m_excludeLocalTasks = false;
  IAccountIpc* m_ipc;
  ITaskService* m_taskService;
  QString m_groupName;
  QVariantMap m_params;
  QList<TaskInfo> m_taskList;
  CallbackTask m_callback;
  QList<std::function<void()>> m_pendingTasks;
};

class KTaskScheduler : public QObject, public ITaskScheduler {
  Q_OBJECT

 public:
  // ipc and taskService may be null.
  KTaskScheduler(QObject* parent, IAccountIpc* ipc, ITaskService* taskService);
  ~KTaskScheduler() override;

  bool submit(const QString& connId, const QString& groupName, const QVariantMap& params,
              QPointer<QObject> receiver, const CallbackTask& callback) override;
  bool submitTo(const QString& appName, const QString& groupName, const QVariantMap& params,
                QPointer<QObject> receiver, const CallbackTask& callback) override;
  bool submitTo(const QStringList& appNames, const QString& groupName, const QVariantMap& params,
                QPointer<QObject> receiver, const CallbackTask& callback) override;
  bool submitToAll(const QString& groupName, const QVariantMap& params, QPointer<QObject> receiver,
                   const CallbackTask& callback) override;

 private:
  bool submitInternal(const QString& connId, const QStringList& appNames, const QString& groupName,
                      const QVariantMap& params, QPointer<QObject> receiver, const CallbackTask& callback);
  KTaskSchedulerImplement* ensureSchedulerImpl(const QString& groupName);

  IAccountIpc* m_ipc;
  ITaskService* m_taskService;
  QMap<QString, KTaskSchedulerImplement*> m_schedulerImpls;
};

}  // namespace tallylite
