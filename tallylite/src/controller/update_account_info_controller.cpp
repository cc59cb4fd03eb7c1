#include "tallylite/src/controller/update_account_info_controller.h"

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

KAccountData* currentAccountData() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  return data ? data->getCurrentAccount() : nullptr;
}

}  // namespace

KUpdateAccountInfoController::KUpdateAccountInfoController(QObject* parent) : KUpdateInfoCallbackController(parent) {}

KUpdateAccountInfoController::~KUpdateAccountInfoController() = default;

ControllerParamList KUpdateAccountInfoController::getParamList() const {
  return {{FillRequired, QMetaType::Int, QString::fromLatin1(k_updateAccountInfoOption)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_source)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), QString::fromLatin1(k_callbackTask)}};
}

bool KUpdateAccountInfoController::startImp(const ExtParamsType& params) {
  if (m_updating) {
    KLOG_INFO(QStringLiteral("updating info"));
    handleCallback(QString::fromLatin1(kcallbackresult::k_cbSuccess), QStringLiteral("already start update account info"));
    return true;
  }
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) {
    KLOG_INFO(QStringLiteral("sdk is nullptr"));
    return false;
  }
  IAccount* account = kernel->getAccount();
  if (account == nullptr || !account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("account is nullptr or not logined"));
    handleCallback(QString::fromLatin1(kcallbackresult::k_userNotLogined), QStringLiteral("user is not logined"));
    return false;
  }
  m_source = params.value(QString::fromLatin1(k_source)).toString();
  m_userId = account->getUserId();
  m_pending = params.value(QString::fromLatin1(k_updateAccountInfoOption)).toInt();
  const qint32 option = m_pending;
  m_updating = true;
  if (m_pending == 0) {
    m_updating = false;
    handleCallback(QString::fromLatin1(kcallbackresult::k_cbSuccess), QString());
  } else if ((m_pending & UpdateAuthInfo) != 0) {
    if (!handlerAuthInfo()) failAuthInfo();
  } else {
    startUpdateOtherInfo();
  }
  KLOG_INFO(QStringLiteral("updateOp = %1, source = %2").arg(option).arg(m_source));
  return true;
}

bool KUpdateAccountInfoController::handlerAuthInfo() {
  KLOG_INFO(QStringLiteral("request auth info"));
  return asyncRequestImpl(KNetworkRequestBuilder::buildRefreshTokenRequest(), UpdateAuthInfo);
}

void KUpdateAccountInfoController::startUpdateOtherInfo() {
  const struct {
    AccountInfoUpdateOption option;
    KNetworkRequestPtr (*build)();
  } records[] = {{UpdateUserInfo, &KNetworkRequestBuilder::buildGetUserInfoRequest},
                 {UpdateCompanyInfo, &KNetworkRequestBuilder::buildCompanyInfoRequest},
                 {UpdateAccountListInfo, &KNetworkRequestBuilder::buildAccountListInfoRequest}};
  for (const auto& record : records) {
    if ((m_pending & record.option) == 0) continue;
    if (!asyncRequestImpl(record.build(), record.option)) setAccountUpdateStatus(record.option);
  }
  KLOG_INFO(QString());
}

bool KUpdateAccountInfoController::asyncRequestImpl(const KNetworkRequestPtr& request, AccountInfoUpdateOption option) {
  if (!request) return false;
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KNetworkManager* network = kernel ? kernel->getNetworkManager() : nullptr;
  if (network == nullptr) return false;
  request->setSource(m_source);
  return network->asyncRequest(request, this, [this, option](int error, KNetworkReply* reply) {
    onRequestFinish(option, error, reply);
  });
}

void KUpdateAccountInfoController::onRequestFinish(AccountInfoUpdateOption option, int error, KNetworkReply* reply) {
  const QVariantMap body = reply ? reply->getByteDataMap() : QVariantMap();
  if (error == 0 || option == UpdateCompanyInfo) {
    if (option == UpdateAuthInfo) {
      onAuthInfoRequestFinish(reply ? reply->getCookies() : QList<QNetworkCookie>());
    } else {
      onRecordRequestFinish(option, body);
    }
  } else {
    KLOG_WARNING(QStringLiteral("request error, updateOp=%1").arg(static_cast<qint32>(option)));
    (void)infoc::postApiMonitorInfoCollect(false, QStringLiteral("updateAccountInfo"), m_source,
                                           QStringLiteral("requesst fail"));
    onRequestError(reply);
  }
  setAccountUpdateStatus(option);
}

void KUpdateAccountInfoController::onAuthInfoRequestFinish(const QList<QNetworkCookie>& cookies) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  const bool ok = data != nullptr && data->setCurrentAccount(cookies);
  KLOG_INFO(QStringLiteral("result = %1").arg(ok ? 1 : 0));
  if (ok) {
    startUpdateOtherInfo();
  } else {
    failAuthInfo();
  }
}

void KUpdateAccountInfoController::onRecordRequestFinish(AccountInfoUpdateOption option, const QVariantMap& body) {
  KAccountData* account = currentAccountData();
  if (account == nullptr) return;
  switch (option) {
    case UpdateUserInfo:
      KLOG_INFO(QString());
      account->updateUserInfo(body);
      break;
    case UpdateCompanyInfo:
      account->updateCompanyInfo(body);
      break;
    case UpdateAccountListInfo: {
      KLOG_INFO(QString());
      const QVariantMap data = body.value(QStringLiteral("data")).toMap();
      account->updateAccountListInfo(data.value(QStringLiteral("users")).toList(),
                                     data.value(QStringLiteral("login_account_num_limit")).toInt());
      break;
    }
    default:
      break;
  }
}

void KUpdateAccountInfoController::onRequestError(KNetworkReply* reply) {
  if (reply == nullptr) return;
  const QString result = reply->getResult();
  KLOG_WARNING(QStringLiteral("request error, result=%1").arg(result));
  if (isInvalideAccountResult(result)) (void)handlerLogoutInvalidAccount(m_userId, result);
  m_pending = 0;
  m_updating = false;
  handleCallback(false, reply);
}

void KUpdateAccountInfoController::setAccountUpdateStatus(AccountInfoUpdateOption option) {
  if ((m_pending & option) == 0) return;
  m_pending &= ~static_cast<qint32>(option);
  if (m_pending != 0) return;
  m_updating = false;
  handleCallback(QString::fromLatin1(kcallbackresult::k_cbSuccess), QString());
}

void KUpdateAccountInfoController::failAuthInfo() {
  m_pending = 0;
  m_updating = false;
  handleCallback(QString::fromLatin1(kcallbackresult::k_cbFail), QStringLiteral("update auth info fail"));
}

bool KUpdateAccountInfoController::handlerLogoutInvalidAccount(const QString& userId, const QString& result) {
  KAccountControllerManager* manager = getAccountControllerMgr();
  if (manager == nullptr) return false;
  KLOG_WARNING(QStringLiteral("handlerLogoutInvalidAccount, userId=%1").arg(userId));
  const CallbackFunction callback = takeCallback();
  ExtParamsType params{{QString::fromLatin1(k_source), QStringLiteral("%1_%2").arg(m_source, result)},
                       {QString::fromLatin1(k_userIds), userId}};
  if (callback) params.insert(QString::fromLatin1(k_callbackTask), QVariant::fromValue(callback));
  return manager->start(LogoutControl, params);
}

}  // namespace tallylite
