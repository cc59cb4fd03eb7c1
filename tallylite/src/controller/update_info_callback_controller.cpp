#include "tallylite/src/controller/update_info_callback_controller.h"

#include <QtCore/QStringList>

#include "tallylite/src/context/account_context.h"
#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

KUpdateInfoCallbackController::KUpdateInfoCallbackController(QObject* parent) : KCallBackBaseController(parent) {}

KUpdateInfoCallbackController::~KUpdateInfoCallbackController() = default;

void KUpdateInfoCallbackController::setNeedInfoReady(bool needInfoReady) { m_needInfoReady = needInfoReady; }

bool KUpdateInfoCallbackController::asyncUpdateAccountInfo() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) return false;
  if (!KAccountContext::getInstance().isAutoUpdateAccountInfo()) {
    handleCallback(QVariantMap{{QString::fromLatin1(kcallbackresult::k_cbResult), QString::fromLatin1(kcallbackresult::k_cbSuccess)},
                               {QString::fromLatin1(kcallbackresult::k_cbMsg), QStringLiteral("success")},
                               {QString::fromLatin1(kcallbackresult::k_cbCode), 200}});
    KLOG_INFO(QStringLiteral("skip update account info, direct callback."));
    return true;
  }
  KAccountControllerManager* manager = getAccountControllerMgr();
  if (manager == nullptr) return false;
  ExtParamsType params{{QString::fromLatin1(k_updateAccountInfoOption),
                        static_cast<int>(UpdateUserInfo | UpdateCompanyInfo | UpdateAccountListInfo)}};
  if (m_needInfoReady && hasCallback()) {
    params.insert(QString::fromLatin1(k_callbackTask), QVariant::fromValue(takeCallback()));
    params.insert(QString::fromLatin1(k_source), m_source);
    finishRun();
    if (!manager->start(UpdateAccountInfoControl, params)) {
      KLOG_INFO(QStringLiteral("update account info fail"));
      return false;
    }
    return true;
  }
  return manager->start(UpdateAccountInfoControl, params);
}

bool KUpdateInfoCallbackController::isInvalideAccountResult(const QString& result) {
  static const QStringList invalid{QStringLiteral("userNotLogin"), QStringLiteral("InvalidVelosid"),
                                   QStringLiteral("UserNotExists"), QStringLiteral("PopTokenInvalid"),
                                   QStringLiteral("TokenInvalid")};
  return invalid.contains(result, Qt::CaseInsensitive);
}

}  // namespace tallylite
