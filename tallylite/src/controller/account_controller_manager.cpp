#include "tallylite/src/controller/account_controller_manager.h"

#include "tallylite/src/controller/authorize_code_url_controller.h"
#include "tallylite/src/controller/login_controller.h"
#include "tallylite/src/controller/logout_controller.h"
#include "tallylite/src/controller/refresh_token_controller.h"
#include "tallylite/src/controller/session_controllers.h"
#include "tallylite/src/controller/switch_account_controller.h"
#include "tallylite/src/controller/update_account_info_controller.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/tallylite/account_kernel.h"

namespace tallylite {

void registerCallbackFunction() { (void)qRegisterMetaType<CallbackFunction>("tallylite::CallbackFunction"); }

KAccountControllerManager::KAccountControllerManager(QObject* parent, IClock& clock)
    : QObject(parent), m_clock(clock) {}

KAccountControllerManager::~KAccountControllerManager() = default;

QPointer<KAccountBaseController> KAccountControllerManager::createController(ControlType type) {
  switch (type) {
    case LoginControl:
      return new KLoginController(this);
    case LogoutControl:
      return new KLogoutController(this);
    case UpdateAccountInfoControl:
      return new KUpdateAccountInfoController(this);
    case SwitchAccountControl:
      return new KSwitchAccountController(this);
    case RefreshTokenControl:
      return new KRefreshTokenController(this, m_clock);
    case UpgradeAccountInfoControl:
      return new KUpgradeAccountInfoController(this);
    case DowngradeAuthInfoControl:
      return new KDowngradeAuthInfoController(this);
    case ScheduledUpdateTokenControl:
      return new KScheduledUpdateTokenController(this);
    case RandcodeLoginControl:
      return new KRandcodeLoginController(this);
    case ClearCacheControl:
      return new KClearCacheController(this);
    case GetUrlWithAuthorizeCodeControl:
      return new KGetUrlWithAuthorizeCodeController(this);
    default:
      return nullptr;
  }
}

bool KAccountControllerManager::start(ControlType type, const ExtParamsType& params) {
  QPointer<KAccountBaseController> controller = m_controllers.value(type);
  if (controller.isNull()) {
    controller = createController(type);
    if (controller.isNull()) {
      KLOG_INFO(QStringLiteral("not found controllper, type=%1").arg(static_cast<qint32>(type)));
      return false;
    }
    m_controllers.insert(type, controller);
  }
  if (!checkParamsValid(controller, params)) {
    KLOG_INFO(QStringLiteral("params error"));
    return false;
  }
  return controller->start(params);
}

bool KAccountControllerManager::checkParamsValid(const QPointer<KAccountBaseController>& controller,
                                                 const ExtParamsType& params) const {
  if (controller.isNull()) {
    KLOG_WARNING(QStringLiteral("pController is nullptr"));
    return false;
  }
  const ControllerParamList list = controller->getParamList();
  for (const ControllerParam& param : list) {
    if (param.filling == FillOptional) continue;
    const QVariant value = params.value(param.key);
    if (!value.isValid()) {
      KLOG_WARNING(QStringLiteral("param=%1 is invalid").arg(param.key));
      return false;
    }
    if (value.userType() != param.type) {
      KLOG_WARNING(QStringLiteral("param=%1 type error").arg(param.key));
      return false;
    }
    if (param.type == QMetaType::QString && value.toString().isEmpty()) {
      KLOG_WARNING(QStringLiteral("param=%1 is empty").arg(param.key));
      return false;
    }
  }
  return true;
}

KAccountControllerManager* getAccountControllerMgr() {
  KAccountKernel* kernel = KAccountKernel::getInstance();
  return kernel ? kernel->controllerManager() : nullptr;
}

}  // namespace tallylite
