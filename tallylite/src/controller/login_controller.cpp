#include "tallylite/src/controller/login_controller.h"

#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/infocollect/info_collect.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/network/knetworkrequestbuilder.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

namespace {

const QString kLoginOperation = QStringLiteral("login");

}  // namespace

KLoginController::KLoginController(QObject* parent) : KUpdateInfoCallbackController(parent) {}

KLoginController::~KLoginController() = default;

ControllerParamList KLoginController::getParamList() const {
  return {{FillOptional, QMetaType::QString, QString::fromLatin1(k_source)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_loginType)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_authCode)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_codeVerifier)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_userIds)},
          {FillOptional, QMetaType::QString, QString::fromLatin1(k_ssid)},
          {FillOptional, QMetaType::Bool, QString::fromLatin1(k_needInfoReady)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), QString::fromLatin1(k_callbackTask)}};
}

bool KLoginController::startImp(const ExtParamsType& params) {
  m_source = params.value(QString::fromLatin1(k_source)).toString();
  const QString loginType = params.value(QString::fromLatin1(k_loginType)).toString();
  setNeedInfoReady(params.value(QString::fromLatin1(k_needInfoReady)).toBool());
  if (loginType == QLatin1String("ssid")) {
    const QString userIds = params.value(QString::fromLatin1(k_userIds)).toString();
    const QString ssid = params.value(QString::fromLatin1(k_ssid)).toString();
    if (!userIds.isEmpty() && !ssid.isEmpty()) {
      KLOG_INFO(QStringLiteral("ssid login"));
      return requestSsidLogin(userIds, ssid, params);
    }
    handleLoginFail(QStringLiteral("ssid is empty"));
    return false;
  }
  const QString code = params.value(QString::fromLatin1(k_authCode)).toString();
  const QString verifier = params.value(QString::fromLatin1(k_codeVerifier)).toString();
  if (!code.isEmpty() && !verifier.isEmpty()) {
    KLOG_INFO(QStringLiteral("authcode login"));
    return requestGrantToken(code, verifier, params);
  }
  handleLoginFail(QStringLiteral("authCode is empty"));
  return false;
}

void KLoginController::handleLoginFail(const QString& message) {
  handleCallback(QString::fromLatin1(kcallbackresult::k_cbFail), message);
  (void)infoc::postApiMonitorInfoCollect(false, kLoginOperation, m_source, message);
  KLOG_INFO(message);
}

bool KLoginController::requestGrantToken(const QString& code, const QString& verifier, const ExtParamsType& params) {
  return send(KNetworkRequestBuilder::buildGrantTokenRequest(code, verifier,
                                                             params.value(QStringLiteral("extParam")).toMap()));
}

bool KLoginController::requestSsidLogin(const QString& userIds, const QString& ssid, const ExtParamsType& params) {
  return send(KNetworkRequestBuilder::buildSecureLoginRequest(userIds.split(QLatin1Char(',')), ssid,
                                                              params.value(QStringLiteral("extParam")).toMap()));
}

bool KLoginController::send(const KNetworkRequestPtr& request) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KNetworkManager* network = kernel ? kernel->getNetworkManager() : nullptr;
  if (network == nullptr || !request) return false;
  request->setSource(m_source);
  return network->asyncRequest(request, this, [this](int error, KNetworkReply* reply) { onRequestFinish(error, reply); });
}

void KLoginController::onRequestFinish(int error, KNetworkReply* reply) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  const bool ok = error == 0 && data != nullptr && reply != nullptr && data->setCurrentAccount(reply->getCookies());
  if (!ok) {
    handleCallback(false, reply);
    (void)infoc::postApiMonitorInfoCollect(false, kLoginOperation, m_source, QStringLiteral("request fail"));
    return;
  }
  if (!needInfoReady()) handleCallback(true, reply);
  recordCurrentAccountInfo(kLoginOperation);
  (void)infoc::postApiMonitorInfoCollect(true, kLoginOperation, m_source, QString());
  (void)asyncUpdateAccountInfo();
}

}  // namespace tallylite
