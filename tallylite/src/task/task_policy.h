// KTaskPolicy is the task market's white list: the groups that may be submitted, the tasks an
// application may register under them, and the order the tasks collected for one submission run in.
// The list is built into the library.
#pragma once

#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QStringList>

#include "tallylite/src/task/task_context.h"

namespace tallylite {

class KTaskPolicy {
 public:
  // (applications allowed to register, task name allowed); "*" allows any.
  using WhiteListEntry = QPair<QStringList, QString>;

  static QList<WhiteListEntry> getWhiteList(const QString& groupName);
  static bool isEnableSubmit(const QString& groupName);
  // Whether this application may register taskName under groupName.
  static bool isEnableRegister(const QString& groupName, const QString& taskName);
  // Orders taskList by the rank of each name among the group's white-listed task names; a name
  // not listed ranks first. The sort is not stable, as the peers' is not.
  static void sortTaskList(const QString& groupName, QList<TaskInfo>& taskList);
};

}  // namespace tallylite
