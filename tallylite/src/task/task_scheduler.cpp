#include "tallylite/src/task/task_scheduler.h"

namespace tallylite {

KTaskScheduler::KTaskScheduler(QObject* parent, IAccountIpc* ipc, ITaskService* service)
    : QObject(parent), m_ipc(ipc), m_service(service) {
  (void)m_ipc;
  (void)m_service;
}

KTaskScheduler::~KTaskScheduler() = default;

}  // namespace tallylite
