#include "tallylite/src/task/task_server.h"

#include <QtCore/QStringList>

#include "tallylite/src/helper/log.h"

namespace tallylite {

KTaskServer::KTaskServer(QObject* parent, IAccountIpc* ipc) : QObject(parent), m_ipc(ipc) { (void)m_ipc; }

KTaskServer::~KTaskServer() = default;

bool KTaskServer::isEnableRegister(const QString& groupName, const QString&) {
  static const QStringList admitted{
      QStringLiteral("grantAuthorizeCode"),    QStringLiteral("grantAuthorizeCodeOffice"),
      QStringLiteral("getAuthorizedUserInfo"), QStringLiteral("getAuthorizedUserInfoOffice"),
      QStringLiteral("notifyElectronMsg"),     QStringLiteral("notifyOfficeMsg")};
  return admitted.contains(groupName);
}

bool KTaskServer::addTask(const QString& groupName, const QString& taskName, QObject* owner,
                          const AccountTask& task) {
  if (!isEnableRegister(groupName, taskName)) {
    KLOG_INFO(QStringLiteral("unknown task, groupName=%1, taskName=%2").arg(groupName, taskName));
    return false;
  }
  QMap<QString, AccountTask>& group = m_taskGroups[groupName];
  KLOG_INFO(QStringLiteral("groupName=%1, taskName=%2").arg(groupName, taskName));
  if (group.contains(taskName)) {
    KLOG_INFO(QStringLiteral("already contains: taskName=%1").arg(taskName));
    return false;
  }
  if (owner != nullptr) {
    connect(owner, &QObject::destroyed, this,
            [this, groupName, taskName] { m_taskGroups[groupName].remove(taskName); });
  } else {
    KLOG_INFO(QStringLiteral("object is nullptr"));
  }
  group.insert(taskName, task);
  return true;
}

void KTaskServer::removeTask(const QString& groupName, const QString& taskName) {
  auto group = m_taskGroups.find(groupName);
  if (group != m_taskGroups.end()) group->remove(taskName);
}

bool KTaskServer::callTask(const QString& groupName, const QString& taskName, ITaskContextPtr context) {
  auto group = m_taskGroups.constFind(groupName);
  if (group == m_taskGroups.constEnd()) {
    KLOG_WARNING(QStringLiteral("taskGroup is nullptr, groupName=%1, taskName=%2").arg(groupName, taskName));
    return false;
  }
  KLOG_INFO(QStringLiteral("groupName=%1, taskName=%2").arg(groupName, taskName));
  // A copy: the task may remove its own registration while it runs.
  const AccountTask task = group->value(taskName);
  if (!task) {
    KLOG_INFO(QStringLiteral("not exists: %1").arg(taskName));
    return false;
  }
  return task(context);
}

bool KTaskServer::asynCallTask(const QString&, const QString&, const QString&, const QVariantMap&, ITaskNotifier*) {
  return false;
}

QStringList KTaskServer::getTaskList(const QString& groupName) const { return m_taskGroups.value(groupName).keys(); }

ITaskContextPtr KTaskServer::getTaskContext(const QString&) const { return {}; }

QString KTaskServer::getConnId() const { return {}; }

}  // namespace tallylite
