#include "tallylite/src/task/task_policy.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMultiHash>
#include <QtCore/QtAlgorithms>

#include "tallylite/src/helper/log.h"

namespace tallylite {

namespace {

const QMultiHash<QString, KTaskPolicy::WhiteListEntry>& createTaskWhiteList() {
  static const QMultiHash<QString, KTaskPolicy::WhiteListEntry> s_whiteList = [] {
    QMultiHash<QString, KTaskPolicy::WhiteListEntry> list;
    const QStringList any{QStringLiteral("*")};
    for (const char* group : {"grantAuthorizeCode", "grantAuthorizeCodeOffice", "getAuthorizedUserInfo",
                              "getAuthorizedUserInfoOffice", "notifyElectronMsg", "notifyOfficeMsg"}) {
      list.insert(QString::fromLatin1(group), {any, QStringLiteral("*")});
    }
    return list;
  }();
  return s_whiteList;
}

}  // namespace

QList<KTaskPolicy::WhiteListEntry> KTaskPolicy::getWhiteList(const QString& groupName) {
  return createTaskWhiteList().values(groupName);
}

bool KTaskPolicy::isEnableSubmit(const QString& groupName) { return !getWhiteList(groupName).isEmpty(); }

bool KTaskPolicy::isEnableRegister(const QString& groupName, const QString& taskName) {
  const QList<WhiteListEntry> entries = getWhiteList(groupName);
  if (entries.isEmpty() || taskName.isEmpty()) return false;
  const QString appName = QCoreApplication::applicationName();
  for (const WhiteListEntry& entry : entries) {
    const bool app = entry.first.contains(appName) || entry.first.contains(QStringLiteral("*"));
    if (app && (entry.second == taskName || entry.second == QStringLiteral("*"))) return true;
  }
  return false;
}

void KTaskPolicy::sortTaskList(const QString& groupName, QList<TaskInfo>& taskList) {
  if (taskList.isEmpty()) {
    KLOG_INFO(QStringLiteral("taskList is empty, ignore sort, groupName=%1").arg(groupName));
    return;
  }
  const QList<WhiteListEntry> entries = getWhiteList(groupName);
  if (entries.isEmpty()) {
    KLOG_INFO(QStringLiteral("whiteList is empty, ignore sort, groupName=%1").arg(groupName));
    return;
  }
  QStringList ranking;
  for (const WhiteListEntry& entry : entries) ranking.append(entry.second);
  KLOG_INFO(QStringLiteral("groupName=%1, taskList=%2").arg(groupName).arg(taskList.size()));
  // The peers order with Qt's quicksort; the order of equal ranks is that algorithm's, so it is
  // the one used here too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  qSort(taskList.begin(), taskList.end(), [&ranking](const TaskInfo& a, const TaskInfo& b) {
    return ranking.indexOf(a.taskName) < ranking.indexOf(b.taskName);
  });
#pragma GCC diagnostic pop
}

}  // namespace tallylite
