#include "emberframework/core/kelectron_application.h"

#include "emberframework/core/framework_records.h"
#include "emberframework/core/kaccount_sdk_proxy.h"
#include "emberframework/core/kevent_manager.h"
#include "emberframework/core/kmethod_dispatcher.h"
#include "emberframework/handlers/kcallback_func_manager.h"
#include "emberframework/handlers/khelper.h"
#include "emberframework/log/bridge_log_proxy.h"

namespace emberframeworkspace {

namespace {

// Written by the application's constructor and destructor on the application thread, read by the
// framework object and the handlers on the host's threads.
std::atomic<KElectronApplication*> s_currentApplication{nullptr};

// QCoreApplication keeps a reference to its argument count for its whole life.
int s_applicationArgc = 0;

}  // namespace

KElectronApplication::KElectronApplication() : QCoreApplication(s_applicationArgc, nullptr) {
  s_currentApplication.store(this, std::memory_order_release);
}

KElectronApplication::~KElectronApplication() {
  s_currentApplication.store(nullptr, std::memory_order_release);
}

KElectronApplication* KElectronApplication::getInstance() {
  return s_currentApplication.load(std::memory_order_acquire);
}

bool KElectronApplication::init(const QVariantMap& params) {
  m_params = params;
  initEnv();
  initLog();
  if (!checkParamsValid()) return false;
  if (!initAccount()) return false;
  initEvent();
  if (!initMessage()) return false;
  initAsyncTaskManager();
  return true;
}

void KElectronApplication::uninit() {
  delete m_methodDispatcher.exchange(nullptr);
  if (KEventManager* events = m_eventManager.exchange(nullptr)) {
    events->removeAllListener();
    delete events;
  }
  if (KAccountSdkProxy* account = m_accountSdk.exchange(nullptr)) {
    account->uninit();
    delete account;
  }
  if (BridgeLogProxy* log = BridgeLogProxy::instance()) log->aboutToQuit();
}

QVariant KElectronApplication::getParamsValue(const QString& group, const QString& key) const {
  const QVariant value = m_params.value(group);
  if (!value.isValid()) return {};
  return value.toMap().value(key);
}

void KElectronApplication::initEnv() {
  setApplicationName(getParamsValue(QStringLiteral("app"), QStringLiteral("appName")).toString());
  KHelper::setGlobalNetworkProxy(getParamsValue(QStringLiteral("network"), QStringLiteral("proxy")).toMap());
}

void KElectronApplication::initLog() {
  // The proxy publishes itself as the current one and lives to the end of the process: the account
  // library keeps its address. One that an earlier application stopped (aboutToQuit) starts its
  // writer again, under this application's name.
  if (BridgeLogProxy* proxy = BridgeLogProxy::instance()) {
    proxy->init();
  } else {
    new BridgeLogProxy();
  }
}

bool KElectronApplication::checkParamsValid() {
  const QVariantMap app = m_params.value(QStringLiteral("app")).toMap();
  static const char* const s_required[] = {"appName", "productName", "version", "localStoragePath"};
  for (const char* name : s_required) {
    const QString key = QLatin1String(name);
    const auto it = app.constFind(key);
    if (it == app.constEnd()) {
      writeFrameworkError("checkParamsValid", QStringLiteral("init param lack %1 key").arg(key));
      return false;
    }
    // Only a text must not be empty: a version given as a number passes.
    if (it->userType() == QMetaType::QString && it->toString().isEmpty()) {
      writeFrameworkError("checkParamsValid", QStringLiteral("init param key %1 is empty").arg(key));
      return false;
    }
  }
  return true;
}

bool KElectronApplication::initAccount() {
  KAccountSdkProxy* account = getAccountSdk();
  if (account == nullptr) {
    account = new KAccountSdkProxy(this);
    m_accountSdk.store(account, std::memory_order_release);
  }
  return account->init(m_params);
}

void KElectronApplication::initEvent() {
  if (getEventManager() == nullptr) m_eventManager.store(new KEventManager(this), std::memory_order_release);
}

bool KElectronApplication::initMessage() {
  KMethodDispatcher* dispatcher = getMethodDispatcher();
  if (dispatcher == nullptr) {
    dispatcher = new KMethodDispatcher(this);
    // Published only once filled: callers on other threads read the table without a lock.
    if (!dispatcher->init()) {
      delete dispatcher;
      return false;
    }
    m_methodDispatcher.store(dispatcher, std::memory_order_release);
  }
  return true;
}

void KElectronApplication::initAsyncTaskManager() {
  if (getCallbackFuncManager() == nullptr) {
    m_callbackFuncManager.store(new KCallbackFuncManager(this), std::memory_order_release);
  }
}

}  // namespace emberframeworkspace
