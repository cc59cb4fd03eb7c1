#include "tallylite/src/controller/authorize_code_url_controller.h"

#include <QtCore/QUrl>

#include "tallylite/include/iaccount.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/infocollect/info_collect.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/network/knetworkrequestbuilder.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

KGetUrlWithAuthorizeCodeController::KGetUrlWithAuthorizeCodeController(QObject* parent)
    : KCallBackBaseController(parent) {}

KGetUrlWithAuthorizeCodeController::~KGetUrlWithAuthorizeCodeController() = default;

ControllerParamList KGetUrlWithAuthorizeCodeController::getParamList() const {
  return {{FillOptional, QMetaType::QString, QString::fromLatin1(k_source)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_url)}};
}

bool KGetUrlWithAuthorizeCodeController::startImp(const ExtParamsType& params) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) return false;
  m_source = params.value(QString::fromLatin1(k_source)).toString();
  m_targetUrl = params.value(QString::fromLatin1(k_url)).toString();
  const QString operation = QStringLiteral("getUrlWithAuthorizeCode");
  if (m_targetUrl.isEmpty()) {
    KLOG_INFO(QStringLiteral("target url is empty"));
    const QString invalid = QString::fromLatin1(kcallbackresult::k_invalidParams);
    handleCallback(invalid, invalid);
    (void)infoc::postApiMonitorInfoCollect(false, operation, m_source, QStringLiteral("target url is empty"));
    return false;
  }
  IAccount* account = kernel->getAccount();
  if (account == nullptr || !account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("user not logined"));
    const QString notLogined = QString::fromLatin1(kcallbackresult::k_userNotLogined);
    handleCallback(notLogined, notLogined);
    (void)infoc::postApiMonitorInfoCollect(false, operation, m_source, QStringLiteral("user not logined"));
    return false;
  }
  return requestTargetAreaUrlHost();
}

bool KGetUrlWithAuthorizeCodeController::requestTargetAreaUrlHost() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KNetworkManager* network = kernel ? kernel->getNetworkManager() : nullptr;
  if (network == nullptr) return false;
  const KNetworkRequestPtr request = KNetworkRequestBuilder::buildGetTargetUrlAreaHostRequest(
      QString::fromLatin1(QUrl::toPercentEncoding(m_targetUrl)));
  if (!request) return false;
  request->setSource(m_source);
  return network->asyncRequest(request, this,
                               [this](int error, KNetworkReply* reply) { onRequestFinish(error, reply); });
}

void KGetUrlWithAuthorizeCodeController::onRequestFinish(int error, KNetworkReply* reply) {
  if (error == 0 && reply != nullptr) {
    const QString text = reply->getByteDataMap().value(QStringLiteral("dst_sso_url")).toString();
    if (text.isEmpty()) {
      KLOG_INFO(QStringLiteral("get dst url error"));
    } else if (const QUrl url(text, QUrl::TolerantMode); !url.isValid()) {
      KLOG_INFO(QStringLiteral("get dst url is invalid, url:%1").arg(text));
    } else {
      QString host = url.toString();
      if (host.endsWith(QLatin1Char('/'))) host.chop(1);
      if (getUrlWithAuthorizeCode(host)) return;
    }
  }
  handleCallback(false, reply);
}

bool KGetUrlWithAuthorizeCodeController::getUrlWithAuthorizeCode(const QString& host) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) {
    KLOG_INFO(QStringLiteral("account is null"));
    return false;
  }
  auto* auth = dynamic_cast<KAuthorizationService*>(kernel->getAuthorizationService());
  if (auth == nullptr) {
    KLOG_INFO(QStringLiteral("auth server is null"));
    return false;
  }
  QPointer<KGetUrlWithAuthorizeCodeController> self(this);
  return auth->getUrlWithAuthorizeCode(m_targetUrl, host, [self](const QVariantMap& result) {
    if (self) self->handleCallback(result);
  });
}

KClearCacheController::KClearCacheController(QObject* parent) : KAccountBaseController(parent) {}

KClearCacheController::~KClearCacheController() = default;

ControllerParamList KClearCacheController::getParamList() const {
  return {{FillRequired, QMetaType::QString, QString::fromLatin1(k_userId)}};
}

bool KClearCacheController::start(const ExtParamsType& params) {
  const QString userId = params.value(QString::fromLatin1(k_userId)).toString();
  KLOG_INFO(QStringLiteral("clear cache userid:%1").arg(userId));
  return clearAccountCache(userId);
}

bool KClearCacheController::clearAccountCache(const QString& userId) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  KAccountData* account = data ? data->getAccountByUserId(userId) : nullptr;
  if (account == nullptr) return false;
  account->setAuthInfo(AuthInfoInternal());
  account->setUserInfo(UserInfoInfoInternal());
  account->setCompanyInfo(CompanyInfoInternal());
  account->setAccountListInfo({});
  return true;
}

}  // namespace tallylite
