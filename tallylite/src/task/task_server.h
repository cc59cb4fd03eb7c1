// KTaskServer is this process's task market: the task functions its code registers by group and
// name, admitted by the task policy. Until the cross-process channel carries calls, tasks are run
// in this process only (callTask), and calls to other processes are refused.
#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>

#include "tallylite/include/itask_service.h"

namespace tallylite {

class IAccountIpc;

class KTaskServer : public QObject, public ITaskService {
  Q_OBJECT

 public:
  // ipc may be null.
  KTaskServer(QObject* parent, IAccountIpc* ipc);
  ~KTaskServer() override;

  bool addTask(const QString& groupName, const QString& taskName, QObject* owner, const AccountTask& task) override;
  void removeTask(const QString& groupName, const QString& taskName) override;
  bool callTask(const QString& groupName, const QString& taskName, ITaskContextPtr context) override;
  // No channel carries calls yet: false.
  bool asynCallTask(const QString& connId, const QString& groupName, const QString& taskName,
                    const QVariantMap& taskParams, ITaskNotifier* notifier) override;
  QStringList getTaskList(const QString& groupName) const override;
  ITaskContextPtr getTaskContext(const QString& groupName) const override;
  QString getConnId() const override;

  // The task policy: the groups any application may serve, under any task name.
  static bool isEnableRegister(const QString& groupName, const QString& taskName);

 private:
  IAccountIpc* m_ipc;
  QMap<QString, QMap<QString, AccountTask>> m_taskGroups;
};

}  // namespace tallylite
