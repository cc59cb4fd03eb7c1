// KTaskServer serves this process's named tasks to the other processes of the suite. Its task
// groups and their policy come with the task market.
#pragma once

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

 private:
  IAccountIpc* m_ipc;
};

}  // namespace tallylite
