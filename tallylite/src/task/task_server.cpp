#include "tallylite/src/task/task_server.h"

namespace tallylite {

KTaskServer::KTaskServer(QObject* parent, IAccountIpc* ipc) : QObject(parent), m_ipc(ipc) { (void)m_ipc; }

KTaskServer::~KTaskServer() = default;

}  // namespace tallylite
