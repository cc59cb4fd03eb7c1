#include "tallylite/src/ipc/account_ipc.h"

#include "tallylite/src/helper/log.h"

namespace tallylite {

KAccountIpc::KAccountIpc(QObject* parent) : QObject(parent) {}

KAccountIpc::~KAccountIpc() = default;

bool KAccountIpc::init() {
  if (m_initialised) {
    KLOG_INFO(QStringLiteral("already init!"));
    return true;
  }
  m_initialised = true;
  return true;
}

void KAccountIpc::uninit() { m_initialised = false; }

IAccountChannel* KAccountIpc::channel() const { return nullptr; }

}  // namespace tallylite
