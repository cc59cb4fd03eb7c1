// The library's monitoring records, posted through the kernel's info-collect handler (made only when
// the host turns monitoring on: "account" "infoCollect"). Each post answers false, posting nothing,
// without a kernel or handler. No session id or token goes into a record in the clear.
#pragma once

#include <QtCore/QString>

#include "tallylite/src/network/knetworkrequest.h"

namespace tallylite {

class KNetworkReply;

namespace infoc {

// "rpcmonitor": one finished request (its path without the one-time code of the login-information
// exchange). Also false without request or reply.
bool postRpcMonitorInfoCollect(const KNetworkRequestPtr& request, KNetworkReply* reply, int elapsedMs,
                               const QString& detail);
// "signerror": a signing operation failed.
bool postSignErrInfoCollect(const QString& callSource, const QString& detail);
// "apimonitor": the outcome of one account operation, with the signed-in session's sessionKey.
bool postApiMonitorInfoCollect(bool success, const QString& operation, const QString& callSource,
                               const QString& detail);

// "user id|velo_sid length|digests of velo_sid, qvo_sid, refresh token and public key|last refresh
// in ms": each digest the Base64 SHA-1 of the value, "empty" for an empty one. Empty without a
// signed-in current account or an authorization service.
QString sessionKey();

}  // namespace infoc
}  // namespace tallylite
