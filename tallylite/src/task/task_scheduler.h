// KTaskScheduler submits task groups to the other processes of the suite; its parent owns it. Its
// operations come with the task market.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/itask_scheduler.h"

namespace tallylite {

class IAccountIpc;
class ITaskService;

class KTaskScheduler : public QObject, public ITaskScheduler {
  Q_OBJECT

 public:
  // ipc and service may be null.
  KTaskScheduler(QObject* parent, IAccountIpc* ipc, ITaskService* service);
  ~KTaskScheduler() override;

 private:
  IAccountIpc* m_ipc;
  ITaskService* m_service;
};

}  // namespace tallylite
