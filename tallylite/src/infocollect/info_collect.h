// The library's monitoring records, posted through the kernel's info-collect handler (made only when
// the host turns monitoring on: "account" "infoCollect"). Each post answers false, posting nothing,
// without a kernel or handler.
#pragma once

#include <QtCore/QString>

#include "tallylite/src/network/knetworkrequest.h"

namespace tallylite {

class KNetworkReply;

namespace infoc {

// "rpcmonitor": one finished request. Also false without request or reply.
bool postRpcMonitorInfoCollect(const KNetworkRequestPtr& request, KNetworkReply* reply, int elapsedMs,
                               const QString& detail);
// "signerror": a signing operation failed.
bool postSignErrInfoCollect(const QString& callSource, const QString& detail);
// "apimonitor": the outcome of one account operation.
bool postApiMonitorInfoCollect(bool success, const QString& operation, const QString& callSource,
                               const QString& detail);

}  // namespace infoc
}  // namespace tallylite
