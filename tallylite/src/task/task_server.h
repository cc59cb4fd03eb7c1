// KTaskServer is this process's task market. It keeps the task functions code of this process
// registers by group and name (admitted by the task policy), serves them to the other processes
// through four IPC methods (getTaskList, callTask, and the resume and cancel of a task that
// suspended), and carries this process's own calls to their tasks (asynCallTask), routing each
// outcome to the caller's notifier.
#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSharedPointer>

#include "tallylite/include/itask_service.h"
#include "tallylite/src/ipc/account_ipc.h"

namespace tallylite {

class ITaskGroup;

class KTaskServer : public IMethodHandler, public ITaskService {
  Q_OBJECT

 public:
  // Registers its methods with ipc's server; ipc may be null (then nothing is served or called).
  KTaskServer(QObject* parent, IAccountIpc* ipc);
  ~KTaskServer() override;

  QMap<QString, MethodTask> getMethods() override;

  bool addTask(const QString& groupName, const QString& taskName, QObject* owner, const AccountTask& task) override;
  void removeTask(const QString& groupName, const QString& taskName) override;
  bool callTask(const QString& groupName, const QString& taskName, ITaskContextPtr context) override;
  bool asynCallTask(const QString& connId, const QString& groupName, const QString& taskName,
                    const QVariantMap& taskParams, ITaskNotifier* notifier) override;
  QStringList getTaskList(const QString& groupName) const override;
  ITaskContextPtr getTaskContext(const QString& groupName) const override;
  QString getConnId() const override;

 private:
  bool onGetTaskList(const QVariantMap& params, IAccountIpcResponePtr responder);
  bool onCallTask(const QVariantMap& params, IAccountIpcResponePtr responder);
  bool onNotify(const QString& method, const QVariantMap& params, IAccountIpcResponePtr responder);
  // Sends method ("resume" or "cancel") with the results of context to the caller responeId and
  // forgets context.
  bool report(const QString& method, const QWeakPointer<ITaskContext>& context, const QString& groupName,
              const QString& taskName, const QString& responeId, qint64 notifyId);
  ITaskGroup* ensureTaskGroup(const QString& groupName);
  ITaskNotifier* findTaskNotifier(qint64 notifyId) const;

  IAccountIpc* m_ipc;
  QMap<QString, ITaskGroup*> m_taskGroups;
  QMap<qint64, ITaskNotifier*> m_taskNotifiers;
  // The contexts of the suspended tasks of each group, oldest first: each is held until its own
  // resume or cancel.
  QMap<QString, QList<QSharedPointer<ITaskContext>>> m_taskContexts;
};

}  // namespace tallylite
