#include "tallylite/src/infocollect/info_collect.h"

#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite::infoc {

namespace {

// The handler posts nothing yet: its queue and collector come with the monitoring events.
bool hasHandler() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel != nullptr && kernel->getInfoCollectHandler() != nullptr;
}

}  // namespace

bool postRpcMonitorInfoCollect(const KNetworkRequestPtr& request, KNetworkReply* reply, int, const QString&) {
  if (!request || reply == nullptr || !hasHandler()) return false;
  return false;
}

bool postSignErrInfoCollect(const QString&, const QString&) {
  if (!hasHandler()) return false;
  return false;
}

bool postApiMonitorInfoCollect(bool, const QString&, const QString&, const QString&) {
  if (!hasHandler()) return false;
  return false;
}

}  // namespace tallylite::infoc
