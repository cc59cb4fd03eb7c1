#include "emberframework/handlers/knetwork_handler.h"

#include "emberframework/handlers/kaccount_services.h"
#include "emberframework/handlers/khelper.h"
#include "tallylite/include/idomain_mgr.h"

namespace emberframeworkspace {

KNetworkHandler::KNetworkHandler(QObject* parent) : KMessageHandlerBase(parent) {}

bool KNetworkHandler::checkIfSupportThreadSafe(const QString&) const { return false; }

void KNetworkHandler::updateProxyInfo(const QVariantMap& params, const CallBackFunc& callback) {
  // The password goes to Qt's proxy setting only: nothing here logs or keeps the parameters.
  if (!KHelper::setGlobalNetworkProxy(params)) {
    KMethodUtils::notifyFail(callback, QStringLiteral("update fail"));
    return;
  }
  KMethodUtils::notifySuccess(callback, {{QStringLiteral("result"), QStringLiteral("ok")}});
}

void KNetworkHandler::setCustomDomain(const QVariantMap& params, const CallBackFunc& callback) {
  if (params.isEmpty()) {
    KMethodUtils::notifyFail(callback, QStringLiteral("param is empty"));
    return;
  }
  tallylite::IDomainMgr* domainMgr = KAccountServices::domainMgr();
  if (domainMgr == nullptr) {
    KMethodUtils::notifyFail(callback, QStringLiteral("domainMgr is null"));
    return;
  }
  // A QVariantMap iterates in ascending key order; a refused entry keeps its old domain.
  for (auto it = params.cbegin(); it != params.cend(); ++it)
    (void)domainMgr->setCustomDomain(it.key(), it.value().toString());
  KMethodUtils::notifySuccess(callback, {{QStringLiteral("result"), QStringLiteral("ok")}});
}

}  // namespace emberframeworkspace
