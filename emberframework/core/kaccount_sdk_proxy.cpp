#include "emberframework/core/kaccount_sdk_proxy.h"

#include "emberframework/core/framework_records.h"
#include "emberframework/core/kelectron_application.h"
#include "emberframework/log/bridge_log_proxy.h"
#include "tallylite/common/klibrary/klibrary.h"

namespace emberframeworkspace {

namespace {

constexpr const char* kAccountLibraryFileName = "libtallylite.so";

}  // namespace

KAccountSdkProxy::KAccountSdkProxy(QObject* parent) : QObject(parent) {}

KAccountSdkProxy::~KAccountSdkProxy() { freeModule(); }

bool KAccountSdkProxy::init(const QVariantMap& params) {
  if (!initModule(params) || m_accountSdk == nullptr) return false;
  QObject* events = m_accountSdk->getEventObject();
  if (events != nullptr) {
    // Automatic connections: an emission on one of the library's threads reaches the proxy's
    // listeners on the application thread.
    connect(events, SIGNAL(initFinished()), this, SIGNAL(initFinished()));
    connect(events, SIGNAL(currentAccountChanged()), this, SIGNAL(currentAccountChanged()));
    connect(events, SIGNAL(authInfoChanged()), this, SIGNAL(authInfoChanged()));
    connect(events, SIGNAL(userInfoChanged()), this, SIGNAL(userInfoChanged()));
    connect(events, SIGNAL(companyInfoChanged()), this, SIGNAL(companyInfoChanged()));
    connect(events, SIGNAL(accountListInfoChanged()), this, SIGNAL(accountListInfoChanged()));
    connect(events, SIGNAL(cookieUpdated()), this, SIGNAL(cookieUpdated()));
  }
  writeFrameworkInfo("init", QStringLiteral("init account success"));
  return true;
}

void KAccountSdkProxy::uninit() {
  if (m_accountSdk != nullptr) m_accountSdk->uninit();
  m_accountSdk = nullptr;
  if (m_library != nullptr) {
    if (auto uninitInterface = reinterpret_cast<UninitInterfaceFunc>(m_library->resolve(tallylite::kUninitInterfaceName))) {
      uninitInterface();
    }
  }
  freeModule();
}

bool KAccountSdkProxy::loadModule() {
  if (m_library != nullptr) return true;
  KElectronApplication* app = KElectronApplication::getInstance();
  if (app == nullptr) return false;
  auto* library = new KLibrary(kAccountLibraryFileName);
  const QString folder = app->getParamsValue(QStringLiteral("app"), QStringLiteral("prebuildsPath")).toString();
  if (!library->load(folder.toUtf8().toStdString())) {
    delete library;
    return false;
  }
  m_library = library;
  return true;
}

bool KAccountSdkProxy::initModule(const QVariantMap& params) {
  if (!loadModule()) return false;
  auto initInterface = reinterpret_cast<InitInterfaceFunc>(m_library->resolve(tallylite::kInitInterfaceName));
  auto getInterface = reinterpret_cast<GetInterfaceFunc>(m_library->resolve(tallylite::kGetInterfaceName));
  if (initInterface == nullptr || getInterface == nullptr) return false;
  if (!initInterface()) return false;
  if (!getInterface(&m_accountSdk) || m_accountSdk == nullptr) return false;
  return m_accountSdk->init(params, BridgeLogProxy::instance());
}

void KAccountSdkProxy::freeModule() {
  delete m_library;
  m_library = nullptr;
}

tallylite::IAccount* KAccountSdkProxy::getAccount() const {
  return m_accountSdk != nullptr ? m_accountSdk->getAccount() : nullptr;
}

tallylite::ITaskScheduler* KAccountSdkProxy::getTaskScheduler() const {
  return m_accountSdk != nullptr ? m_accountSdk->getTaskScheduler() : nullptr;
}

tallylite::ITaskService* KAccountSdkProxy::getTaskService() const {
  return m_accountSdk != nullptr ? m_accountSdk->getTaskService() : nullptr;
}

tallylite::ILoginService* KAccountSdkProxy::getLoginService() const {
  return m_accountSdk != nullptr ? m_accountSdk->getLoginService() : nullptr;
}

tallylite::IAuthorizationService* KAccountSdkProxy::getAuthorizationService() const {
  return m_accountSdk != nullptr ? m_accountSdk->getAuthorizationService() : nullptr;
}

tallylite::ICookieFactory* KAccountSdkProxy::getCookieFactory() const {
  return m_accountSdk != nullptr ? m_accountSdk->getCookieFactory() : nullptr;
}

tallylite::IInfoCollectHandler* KAccountSdkProxy::getInfoCollectHandler() const {
  return m_accountSdk != nullptr ? m_accountSdk->getInfoCollectHandler() : nullptr;
}

tallylite::IAccessbaseService* KAccountSdkProxy::getAccessbaseService() const {
  return m_accountSdk != nullptr ? m_accountSdk->getAccessbaseService() : nullptr;
}

tallylite::IDomainMgr* KAccountSdkProxy::getDomainMgr() const {
  return m_accountSdk != nullptr ? m_accountSdk->getDomainMgr() : nullptr;
}

QStringList KAccountSdkProxy::getElectronAppNames() const {
  return m_accountSdk != nullptr ? m_accountSdk->getElectronAppNames() : QStringList();
}

tallylite::ITaskScheduler* KAccountSdkProxy::createTaskScheduler(QObject* parent) const {
  return m_accountSdk != nullptr ? m_accountSdk->createTaskScheduler(parent) : nullptr;
}

}  // namespace emberframeworkspace
