#include "tallylite/src/controller/logout_controller.h"

#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/infocollect/info_collect.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/network/knetworkrequestbuilder.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

namespace {

const QString kLogoutOperation = QStringLiteral("logout");

KAccountDataManager* dataManager() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel ? kernel->getDataManager() : nullptr;
}

}  // namespace

KLogoutController::KLogoutController(QObject* parent) : KUpdateInfoCallbackController(parent) {}

KLogoutController::~KLogoutController() = default;

ControllerParamList KLogoutController::getParamList() const {
  return {{FillOptional, QMetaType::QString, QString::fromLatin1(k_source)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_userIds)},
          {FillOptional, QMetaType::Bool, QString::fromLatin1(k_needInfoReady)},
          {FillOptional, QMetaType::Bool, QString::fromLatin1(k_logoutAll)}};
}

bool KLogoutController::startImp(const ExtParamsType& params) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) return false;
  m_source = params.value(QString::fromLatin1(k_source)).toString();
  IAccount* account = kernel->getAccount();
  if (account == nullptr || !account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("user not logined"));
    const QString notLogined = QString::fromLatin1(kcallbackresult::k_userNotLogined);
    handleCallback(notLogined, notLogined);
    (void)infoc::postApiMonitorInfoCollect(false, kLogoutOperation, m_source, QStringLiteral("user not logined"));
    return false;
  }
  m_logoutAll = params.value(QString::fromLatin1(k_logoutAll)).toBool();
  setNeedInfoReady(params.value(QString::fromLatin1(k_needInfoReady)).toBool());
  recordCurrentAccountInfo(kLogoutOperation);
  if (m_logoutAll) {
    KLOG_INFO(QStringLiteral("remove all account"));
    return requestRemoveAllAccount();
  }
  const QString text = params.value(QString::fromLatin1(k_userIds)).toString();
  KLOG_INFO(QStringLiteral("remove userid:%1").arg(text));
  m_userIds = text.split(QLatin1Char(','));
  if (!text.isEmpty() && !m_userIds.isEmpty()) {
    sortLogoutList();
    return requestLogout();
  }
  KLOG_INFO(QStringLiteral("userid is null"));
  return false;
}

void KLogoutController::sortLogoutList() {
  const QString current = getCurrentUserId();
  const qsizetype at = m_userIds.indexOf(current);
  if (current.isEmpty() || at < 0) return;
  m_userIds.removeAt(at);
  m_userIds.append(current);
}

bool KLogoutController::requestLogout() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr || m_userIds.isEmpty()) return false;
  const QString userId = m_userIds.takeFirst();
  KNetworkManager* network = kernel->getNetworkManager();
  if (userId.isEmpty() || network == nullptr) return false;
  const KNetworkRequestPtr request = userId == getCurrentUserId()
                                         ? KNetworkRequestBuilder::buildLogoutRequest()
                                         : KNetworkRequestBuilder::buildRemoveAccountRequest(userId);
  if (!request) return false;
  request->setSource(m_source);
  return network->asyncRequest(request, this, [this, userId](int error, KNetworkReply* reply) {
    onRequestFinish(error, reply);
    (void)clearCache(userId);
  });
}

void KLogoutController::onRequestFinish(int error, KNetworkReply* reply) {
  KAccountDataManager* data = dataManager();
  const bool ok = error == 0 && data != nullptr && reply != nullptr && data->setCurrentAccount(reply->getCookies());
  if (ok && !m_userIds.isEmpty()) {
    if (!requestLogout()) handleCallback(false, reply);
    return;
  }
  if (ok) {
    if (!needInfoReady()) handleCallback(true, reply);
  } else {
    handleCallback(false, reply);
    if (data == nullptr || m_userIds.isEmpty()) return;
    // The remaining ids are not sent.
    m_userIds.clear();
  }
  KAccountData* current = data->getCurrentAccount();
  if (current != nullptr && current->isLoggedIn()) {
    (void)asyncUpdateAccountInfo();
    return;
  }
  handleCallback(ok, reply);
}

bool KLogoutController::requestRemoveAllAccount() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KNetworkManager* network = kernel ? kernel->getNetworkManager() : nullptr;
  if (network == nullptr) return false;
  const KNetworkRequestPtr request = KNetworkRequestBuilder::buildRemoveAllAccountRequest();
  if (!request) return false;
  request->setSource(m_source);
  return network->asyncRequest(request, this, [this](int, KNetworkReply*) { onRequestRemoveAllFinish(); });
}

void KLogoutController::onRequestRemoveAllFinish() {
  KAccountDataManager* data = dataManager();
  bool ok = false;
  if (data != nullptr) {
    if (KAccountData* current = data->getCurrentAccount()) {
      for (const AccountListItem& item : current->getAccountListInfo()) (void)clearCache(item.userid);
    }
    ok = data->setCurrentAccount(QList<QNetworkCookie>());
  }
  handleCallback(ok, nullptr);
  (void)infoc::postApiMonitorInfoCollect(true, kLogoutOperation, m_source, QStringLiteral("logout all success"));
}

bool KLogoutController::clearCache(const QString& userId) {
  KAccountControllerManager* manager = getAccountControllerMgr();
  if (manager == nullptr) return false;
  return manager->start(ClearCacheControl, {{QString::fromLatin1(k_userId), userId}});
}

QString KLogoutController::getCurrentUserId() {
  KAccountDataManager* data = dataManager();
  KAccountData* current = data ? data->getCurrentAccount() : nullptr;
  return current ? current->getUserId() : QString();
}

}  // namespace tallylite
