#include "tallylite/src/service/klogin_service.h"

#include "tallylite/src/controller/account_controller_manager.h"

namespace tallylite {

namespace {

QVariantMap withCallback(const QVariantMap& params, const CallbackFunction& callback) {
  QVariantMap map = params;
  map.insert(QString::fromLatin1(k_callbackTask), QVariant::fromValue(callback));
  map.insert(QString::fromLatin1(k_source), QStringLiteral("apiCall"));
  return map;
}

bool startController(ControlType type, const QVariantMap& map) {
  KAccountControllerManager* manager = getAccountControllerMgr();
  return manager != nullptr && manager->start(type, map);
}

}  // namespace

KLoginService::KLoginService(QObject* parent) : QObject(parent) {}

KLoginService::~KLoginService() = default;

bool KLoginService::loginCallback(const QVariantMap& params, const CallbackFunction& callback) {
  QVariantMap map = withCallback(params, callback);
  map.insert(QString::fromLatin1(k_needInfoReady), true);
  const bool randcode = map.value(QString::fromLatin1(k_loginType)).toString() == QLatin1String("randcode");
  return startController(randcode ? RandcodeLoginControl : LoginControl, map);
}

bool KLoginService::logout(const QVariantMap& params, const CallbackFunction& callback) {
  return startController(LogoutControl, withCallback(params, callback));
}

bool KLoginService::switchAccount(const QVariantMap& params, const CallbackFunction& callback) {
  return startController(SwitchAccountControl, withCallback(params, callback));
}

bool KLoginService::upgradeAccount(const QVariantMap& params, const CallbackFunction& callback) {
  return startController(UpgradeAccountInfoControl, withCallback(params, callback));
}

bool KLoginService::downgradeAccount(const QVariantMap& params, const CallbackFunction& callback) {
  return startController(DowngradeAuthInfoControl, withCallback(params, callback));
}

bool KLoginService::updateAccountInfo(const QVariantMap& params, const CallbackFunction& callback) {
  QVariantMap map = withCallback(params, callback);
  map.insert(QString::fromLatin1(k_updateAccountInfoOption),
             static_cast<int>(UpdateUserInfo | UpdateCompanyInfo | UpdateAccountListInfo));
  return startController(UpdateAccountInfoControl, map);
}

bool KLoginService::getUrlWithAuthorizeCode(const QVariantMap& params, const CallbackFunction& callback) {
  return startController(GetUrlWithAuthorizeCodeControl, withCallback(params, callback));
}

}  // namespace tallylite
