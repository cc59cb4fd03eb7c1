#include "tallylite/src/controller/session_controllers.h"

#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/helper/utility.h"
#include "tallylite/src/infocollect/info_collect.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/network/knetworkreply.h"
#include "tallylite/src/network/knetworkrequestbuilder.h"
#include "tallylite/src/tallylite/account_kernel.h"
#include "tallylite/include/iauthorization_service.h"

namespace tallylite {

namespace {

const QString kDowngradeOperation = QStringLiteral("downGradeAuth");

// Sends request with source, receiver controller and callback done; false when nothing went out.
bool sendRequest(const KNetworkRequestPtr& request, const QString& source, QObject* receiver,
                 const NetworkCallback& done) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KNetworkManager* network = kernel ? kernel->getNetworkManager() : nullptr;
  if (network == nullptr || !request) return false;
  request->setSource(source);
  return network->asyncRequest(request, receiver, done);
}

QString text(const char* value) { return QString::fromLatin1(value); }

}  // namespace

KUpgradeAccountInfoController::KUpgradeAccountInfoController(QObject* parent) : KUpdateInfoCallbackController(parent) {}

KUpgradeAccountInfoController::~KUpgradeAccountInfoController() = default;

ControllerParamList KUpgradeAccountInfoController::getParamList() const {
  return {{FillRequired, QMetaType::QString, text(k_veloSid)},
          {FillRequired, QMetaType::QString, text(k_veloSids)},
          {FillOptional, QMetaType::Bool, text(k_needInfoReady)},
          {FillOptional, QMetaType::QString, text(k_source)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), text(k_callbackTask)}};
}

bool KUpgradeAccountInfoController::startImp(const ExtParamsType& params) {
  const QString veloSid = params.value(text(k_veloSid)).toString();
  const QString veloSids = params.value(text(k_veloSids)).toString();
  if (veloSid.isEmpty() || veloSids.isEmpty()) {
    KLOG_INFO(QStringLiteral("velo_sid or velo_sids is empty"));
    handleCallback(text(kcallbackresult::k_veloSidNotExisted), QStringLiteral("velosid or velosids is empty"));
    return false;
  }
  // The pair goes into the Cookie header as it is: a value that would end its piece or the header is
  // refused.
  if (!network::isSafeCookieValue(veloSid.toUtf8()) || !network::isSafeCookieValue(veloSids.toUtf8())) {
    KLOG_WARNING(QStringLiteral("velo_sid or velo_sids is invalid"));
    handleCallback(text(kcallbackresult::k_invalidParams), QStringLiteral("velosid or velosids is invalid"));
    return false;
  }
  m_source = params.value(text(k_source)).toString();
  setNeedInfoReady(params.value(text(k_needInfoReady)).toBool());
  KLOG_INFO(QStringLiteral("upgrade account, source:%1").arg(m_source));
  return requestUpgrade(veloSid, veloSids);
}

bool KUpgradeAccountInfoController::requestUpgrade(const QString& veloSid, const QString& veloSids) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  IAuthorizationService* auth = kernel ? kernel->getAuthorizationService() : nullptr;
  if (auth == nullptr || kernel->getNetworkManager() == nullptr) return false;
  QString verifier;
  QString challenge;
  if (!auth->generatePKCEParam(verifier, challenge)) {
    handleCallback(text(kcallbackresult::k_generatePKCEFail), QStringLiteral("generatePKCEParam failed"));
    return false;
  }
  QByteArray signature;
  if (!auth->signMessage(challenge.toUtf8(), signature)) {
    handleCallback(text(kcallbackresult::k_signMessageFail), QStringLiteral("signMessage failed"));
    return false;
  }
  const KNetworkRequestPtr request =
      KNetworkRequestBuilder::buildGetUpgradeAuthInfoRequest(challenge, auth->getPublicKey(), signature);
  if (!request) return false;
  if (!network::appendCookies(request.data(), "velo_sid=" + veloSid.toUtf8() + ";") ||
      !network::appendCookies(request.data(), "velo_sids=" + veloSids.toUtf8() + ";")) {
    return false;
  }
  return sendRequest(request, m_source, this,
                     [this](int error, KNetworkReply* reply) { onAuthInfoRequestFinish(error, reply); });
}

void KUpgradeAccountInfoController::onAuthInfoRequestFinish(int error, KNetworkReply* reply) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  if (error != 0 || reply == nullptr || data == nullptr) {
    handleCallback(false, reply);
    return;
  }
  const bool ok = data->setCurrentAccount(reply->getCookies());
  if (!(needInfoReady() && ok)) handleCallback(ok, reply);
  if (!ok) return;
  (void)asyncUpdateAccountInfo();
}

KDowngradeAuthInfoController::KDowngradeAuthInfoController(QObject* parent) : KCallBackBaseController(parent) {}

KDowngradeAuthInfoController::~KDowngradeAuthInfoController() = default;

ControllerParamList KDowngradeAuthInfoController::getParamList() const {
  return {{FillOptional, QMetaType::QString, text(k_source)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), text(k_callbackTask)}};
}

bool KDowngradeAuthInfoController::startImp(const ExtParamsType& params) {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  if (kernel == nullptr) return false;
  m_source = params.value(text(k_source)).toString();
  IAccount* account = kernel->getAccount();
  if (account == nullptr || !account->isLoggedIn()) {
    KLOG_INFO(QStringLiteral("account is nullptr or not logined"));
    handleCallback(text(kcallbackresult::k_userNotLogined), text(kcallbackresult::k_userNotLogined));
    (void)infoc::postApiMonitorInfoCollect(false, kDowngradeOperation, m_source, QStringLiteral("user not logined"));
    return false;
  }
  const QString veloSid = account->getAuthInfo().veloSid;
  if (veloSid.isEmpty()) {
    KLOG_INFO(QStringLiteral("downgrade fail, velo_sid is empty"));
    handleCallback(text(kcallbackresult::k_veloSidNotExisted), text(kcallbackresult::k_veloSidNotExisted));
    (void)infoc::postApiMonitorInfoCollect(false, kDowngradeOperation, m_source, QStringLiteral("velosid not exist"));
    return false;
  }
  return sendRequest(KNetworkRequestBuilder::buildDowngradeAuthInfoRequest(account->isAutoLogin(), veloSid), m_source,
                     this, [this](int error, KNetworkReply* reply) { onDowngradeRequestFinish(error, reply); });
}

void KDowngradeAuthInfoController::onDowngradeRequestFinish(int error, KNetworkReply* reply) {
  if (error == 0 && reply != nullptr) {
    const QString result = reply->getResult();
    if (result != QLatin1String(kcallbackresult::k_cbSuccess)) {
      KLOG_INFO(QStringLiteral("downgrade auth info failed, error=%1, result=%2").arg(error).arg(result));
    } else if (const QString code = reply->getByteDataMap().value(QStringLiteral("code")).toString(); code.isEmpty()) {
      KLOG_INFO(QStringLiteral("downgrade auth info failed, code empty, error=%1, result=%2").arg(error).arg(result));
    } else if (requestExchangeLoginInfo(code)) {
      return;
    }
  }
  handleCallback(false, reply);
  (void)infoc::postApiMonitorInfoCollect(false, kDowngradeOperation, m_source, QStringLiteral("downgrade request fail"));
}

bool KDowngradeAuthInfoController::requestExchangeLoginInfo(const QString& code) {
  if (KAccountKernel::getInstance() == nullptr) return false;
  if (code.isEmpty()) {
    KLOG_INFO(QStringLiteral("exchange login info fail, code is empty"));
    return false;
  }
  return sendRequest(KNetworkRequestBuilder::buildExchangeLoginInfo(code), m_source, this,
                     [this](int error, KNetworkReply* reply) { onExchangeCodeRequestFinish(error, reply); });
}

void KDowngradeAuthInfoController::onExchangeCodeRequestFinish(int error, KNetworkReply* reply) {
  if (error == 0 && reply != nullptr) {
    const QString result = reply->getResult();
    KAccountKernel* kernel = KAccountKernel::getInstance();
    IAccount* account = kernel ? kernel->getAccount() : nullptr;
    if (result != QLatin1String(kcallbackresult::k_cbSuccess)) {
      KLOG_INFO(QStringLiteral("exchange login info failed, error=%1, result=%2").arg(error).arg(result));
    } else if (account != nullptr) {
      const QVariantMap session = reply->getByteDataMap().value(QStringLiteral("session")).toMap();
      if (session.value(QStringLiteral("userid")).toString() == account->getUserId()) {
        handleCallback(QVariantMap{{text(kcallbackresult::k_cbResult), text(kcallbackresult::k_cbSuccess)},
                                   {text(kcallbackresult::k_cbCode), reply->getHttpStatusCode()},
                                   {text(kcallbackresult::k_cbData), session}});
        clearAllAccountData();
        (void)infoc::postApiMonitorInfoCollect(true, kDowngradeOperation, m_source, QString());
        return;
      }
      KLOG_WARNING(QStringLiteral("userId changed"));
    }
  }
  handleCallback(false, reply);
  (void)infoc::postApiMonitorInfoCollect(false, kDowngradeOperation, m_source, QStringLiteral("exchange login info fail"));
}

void KDowngradeAuthInfoController::clearAllAccountData() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountDataManager* data = kernel ? kernel->getDataManager() : nullptr;
  KAccountControllerManager* manager = kernel ? kernel->controllerManager() : nullptr;
  KAccountData* current = data ? data->getCurrentAccount() : nullptr;
  if (manager == nullptr || current == nullptr) return;
  const QList<AccountListItem> list = current->getAccountListInfo();
  for (const AccountListItem& item : list) (void)manager->start(ClearCacheControl, {{text(k_userId), item.userid}});
}

KRandcodeLoginController::KRandcodeLoginController(QObject* parent) : KCallBackBaseController(parent) {}

KRandcodeLoginController::~KRandcodeLoginController() = default;

ControllerParamList KRandcodeLoginController::getParamList() const {
  return {{FillOptional, QMetaType::QString, text(k_source)},
          {FillOptional, QMetaType::QString, text(k_randcode)},
          {FillOptional, QMetaType::Bool, text(k_needInfoReady)},
          {FillOptional, qMetaTypeId<CallbackFunction>(), text(k_callbackTask)}};
}

bool KRandcodeLoginController::startImp(const ExtParamsType& params) {
  m_startParams = params;
  m_source = params.value(text(k_source)).toString();
  const QString randcode = params.value(text(k_randcode)).toString();
  if (randcode.isEmpty()) {
    handleCallback(text(kcallbackresult::k_cbFail), QStringLiteral("randcode is empty"));
    (void)infoc::postApiMonitorInfoCollect(false, QStringLiteral("login"), m_source, QStringLiteral("randcode is empty"));
    return false;
  }
  KLOG_INFO(QStringLiteral("randcode login"));
  return requestRandcodeLogin(randcode);
}

bool KRandcodeLoginController::requestRandcodeLogin(const QString& randcode) {
  if (KAccountKernel::getInstance() == nullptr) return false;
  return sendRequest(KNetworkRequestBuilder::buildExchangeLoginInfo(randcode), m_source, this,
                     [this](int error, KNetworkReply* reply) { onRnadcodeLoginFinish(error, reply); });
}

void KRandcodeLoginController::onRnadcodeLoginFinish(int error, KNetworkReply* reply) {
  if (error == 0 && reply != nullptr) {
    const QString result = reply->getResult();
    KAccountKernel* kernel = KAccountKernel::getInstance();
    if (result != QLatin1String(kcallbackresult::k_cbSuccess)) {
      KLOG_INFO(QStringLiteral("randcode login info failed, error=%1, result=%2").arg(error).arg(result));
    } else if (kernel != nullptr && kernel->getAccount() != nullptr) {
      const QVariantMap session = reply->getByteDataMap().value(QStringLiteral("session")).toMap();
      const QString sid = session.value(text(k_veloSid)).toString();
      const QString sids = session.value(text(k_veloSids)).toString();
      if (!sid.isEmpty() && !sids.isEmpty()) {
        m_startParams.insert(text(k_veloSid), sid);
        m_startParams.insert(text(k_veloSids), sids);
        if (upgradeAccount()) return;
      }
    }
  }
  handleCallback(false, reply);
  (void)infoc::postApiMonitorInfoCollect(false, QStringLiteral("randcodelogin"), m_source,
                                         QStringLiteral("rand code login failed"));
}

bool KRandcodeLoginController::upgradeAccount() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  KAccountControllerManager* manager = kernel ? kernel->controllerManager() : nullptr;
  if (manager == nullptr) return false;
  (void)takeCallback();
  finishRun();
  return manager->start(UpgradeAccountInfoControl, m_startParams);
}

}  // namespace tallylite
