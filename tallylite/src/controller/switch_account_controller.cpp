#include "tallylite/src/controller/switch_account_controller.h"

#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/network/knetworkrequestbuilder.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

KSwitchAccountController::KSwitchAccountController(QObject* parent) : KUpdateInfoCallbackController(parent) {}

KSwitchAccountController::~KSwitchAccountController() = default;

ControllerParamList KSwitchAccountController::getParamList() const {
  return {{FillRequired, QMetaType::QString, QString::fromLatin1(k_switchDstUserId)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_source)},
          {FillOptional, QMetaType::Bool, QString::fromLatin1(k_needInfoReady)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), QString::fromLatin1(k_callbackTask)}};
}

bool KSwitchAccountController::startImp(const ExtParamsType& params) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) return false;
  IAccount* account = kernel->getAccount();
  if (account == nullptr || !account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("user not logined"));
    const QString notLogined = QString::fromLatin1(kcallbackresult::k_userNotLogined);
    handleCallback(notLogined, notLogined);
    return false;
  }
  m_dstUserId = params.value(QString::fromLatin1(k_switchDstUserId)).toString();
  if (m_dstUserId == account->getUserId()) {
    KLOG_INFO(QStringLiteral("switch userid is current account"));
    handleCallback(QString::fromLatin1(kcallbackresult::k_cbSuccess), QStringLiteral("switch userid is current account"));
    return true;
  }
  m_source = params.value(QString::fromLatin1(k_source)).toString();
  setNeedInfoReady(params.value(QString::fromLatin1(k_needInfoReady)).toBool());
  return requestSwitchaccount(m_dstUserId);
}

bool KSwitchAccountController::requestSwitchaccount(const QString& userId) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KNetworkManager* network = kernel ? kernel->getNetworkManager() : nullptr;
  if (network == nullptr) return false;
  const KNetworkRequestPtr request = KNetworkRequestBuilder::buildSwitchAccountRequest(userId);
  if (!request) return false;
  request->setSource(m_source);
  return network->asyncRequest(request, this, [this](int error, KNetworkReply* reply) { onRequestFinish(error, reply); });
}

void KSwitchAccountController::onRequestFinish(int error, KNetworkReply* reply) {
  bool ok = false;
  if (reply != nullptr && error != 0) {
    const QString result = reply->getResult();
    if (isInvalideAccountResult(result)) (void)handlerLogoutInvalidAccount(m_dstUserId, result);
  } else if (reply != nullptr) {
    KAccountKernel* kernel = KAccountKernel::getInstance();
    KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
    ok = data != nullptr && data->setCurrentAccount(reply->getCookies());
  }
  if (!(ok && needInfoReady())) handleCallback(ok, reply);
  recordCurrentAccountInfo(QStringLiteral("switchAccount"));
  (void)asyncUpdateAccountInfo();
}

bool KSwitchAccountController::handlerLogoutInvalidAccount(const QString& userId, const QString& result) {
  KAccountControllerManager* manager = getAccountControllerMgr();
  if (manager == nullptr) return false;
  KLOG_WARNING(QStringLiteral("handlerLogoutInvalidAccount, userId=%1").arg(userId));
  return manager->start(LogoutControl, {{QString::fromLatin1(k_source), QStringLiteral("switchAccount_%1").arg(result)},
                                        {QString::fromLatin1(k_userIds), userId}});
}

}  // namespace tallylite
