#include "tallylite/src/tallylite/account_kernel.h"

#include <QtCore/QMetaObject>

#include "tallylite/src/context/account_context.h"
#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/helper/clock.h"
#include "tallylite/src/helper/log.h"
#include "tallylite/src/infocollect/info_collect_handler.h"
#include "tallylite/src/ipc/account_ipc.h"
#include "tallylite/src/network/domain/domain_mgr.h"
#include "tallylite/src/network/knetworkmanager.h"
#include "tallylite/src/service/gatebase_service.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/src/service/kcookiefactory.h"
#include "tallylite/src/service/kdata_bridge_service.h"
#include "tallylite/src/service/klogin_service.h"
#include "tallylite/src/task/task_scheduler.h"
#include "tallylite/src/task/task_server.h"

namespace tallylite {

KAccountKernel* KAccountKernel::s_Instance = nullptr;

KAccountKernel::KAccountKernel(const KAccountKernelOptions& options)
    : m_clock(options.clock != nullptr ? options.clock : &KSystemClock::getInstance()) {
  registerCallbackFunction();
  s_Instance = this;
}

KAccountKernel::~KAccountKernel() { s_Instance = nullptr; }

KAccountKernel* KAccountKernel::getInstance() { return s_Instance; }

bool KAccountKernel::init(const QVariantMap& params, IBridgeLogProxy* logProxy) {
  if (m_initialised) return false;
  m_initialised = true;
  m_logProxy = logProxy;
  KAccountContext& context = KAccountContext::getInstance();
  (void)context.init(params);
  KLOG_INFO(QStringLiteral("accountDataPath=%1, appVersion=%2, userAgent=%3")
                .arg(context.getAccountDataStorgePath(), context.getAppVersion(),
                     QString::fromUtf8(context.getUserAgent())));
  if (context.isEnableInfoCollect()) initInfoCollect();
  initDomainMgr(params);
  initDataManager();
  initIpc();
  initTask();
  initLoginService();
  initAuthorizationService();
  initCookieFactory();
  initDataBridgeService();
  initAccountController();
  initAccessbaseService();
  return QMetaObject::invokeMethod(this, "initFinished", Qt::QueuedConnection);
}

void KAccountKernel::initInfoCollect() {
  if (m_infoCollectHandler == nullptr) m_infoCollectHandler = new infoc::KInfoCollectHandler(this);
}

void KAccountKernel::initDomainMgr(const QVariantMap& params) {
  if (m_domainMgr != nullptr) return;
  m_domainMgr = new KDomainMgr(this);
  (void)m_domainMgr->parseConfig(params);
}

void KAccountKernel::initDataManager() {
  if (m_dataManager != nullptr) return;
  m_dataManager = new KAccountDataManager(this);
  connect(m_dataManager, &KAccountDataManager::currentAccountChanged, this,
          &KAccountKernel::onCurrentAccountChanged);
  (void)m_dataManager->init();
}

void KAccountKernel::initIpc() {
  if (m_ipc != nullptr) return;
  m_ipc = new KAccountIpc(this);
  (void)m_ipc->init();
}

void KAccountKernel::initTask() {
  if (m_taskServer == nullptr) m_taskServer = new KTaskServer(this, m_ipc);
  if (m_taskScheduler == nullptr) m_taskScheduler = new KTaskScheduler(this, m_ipc, m_taskServer);
}

void KAccountKernel::initLoginService() {
  if (m_loginService == nullptr) m_loginService = new KLoginService(this);
}

void KAccountKernel::initAuthorizationService() {
  if (m_authorizationService == nullptr) m_authorizationService = new KAuthorizationService(this);
}

void KAccountKernel::initCookieFactory() {
  if (m_cookieFactory != nullptr) return;
  m_cookieFactory = new KCookieFactory(this);
  connect(m_cookieFactory, &KCookieFactory::cookieUpdated, this, &KAccountKernel::cookieUpdated);
}

void KAccountKernel::initDataBridgeService() {
  if (m_dataBridgeService == nullptr) m_dataBridgeService = new KDataBridgeService(this);
}

void KAccountKernel::initAccessbaseService() {
  if (m_accessbaseService == nullptr) m_accessbaseService = new GatebaseService(this);
}

void KAccountKernel::initAccountController() { internal::startStartupRenewal(controllerManager()); }

void internal::setControllerManagerForTesting(KAccountKernel& kernel, KAccountControllerManager* manager) {
  delete kernel.m_controllerManager;
  manager->setParent(&kernel);
  kernel.m_controllerManager = manager;
}

void internal::startStartupRenewal(KAccountControllerManager* manager) {
  if (manager == nullptr) return;
  QPointer<KAccountControllerManager> guard(manager);
  const CallbackFunction refreshed = [guard](const QVariantMap& result) {
    if (guard.isNull()) return;
    const bool ok = result.value(QString::fromLatin1(kcallbackresult::k_cbResult)).toString() ==
                    QLatin1String(kcallbackresult::k_cbSuccess);
    (void)guard->start(ScheduledUpdateTokenControl, {{QString::fromLatin1(k_startTimerImmediately), ok}});
    (void)guard->start(UpdateAccountInfoControl,
                       {{QString::fromLatin1(k_updateAccountInfoOption),
                         static_cast<int>(UpdateUserInfo | UpdateCompanyInfo | UpdateAccountListInfo)},
                        {QString::fromLatin1(k_source), QStringLiteral("startup")}});
  };
  (void)manager->start(RefreshTokenControl,
                       {{QString::fromLatin1(k_source), QStringLiteral("startup")},
                        {QString::fromLatin1(k_callbackTask), QVariant::fromValue(refreshed)}});
}

void KAccountKernel::onCurrentAccountChanged() {
  KAccountData* account = m_dataManager ? m_dataManager->getCurrentAccount() : nullptr;
  if (account != nullptr) {
    connect(account, &KAccountData::authInfoChanged, this, &KAccountKernel::authInfoChanged);
    connect(account, &KAccountData::userInfoChanged, this, &KAccountKernel::userInfoChanged);
    connect(account, &KAccountData::companyInfoChanged, this, &KAccountKernel::companyInfoChanged);
    connect(account, &KAccountData::accountListInfoChanged, this, &KAccountKernel::accountListInfoChanged);
  }
  emit currentAccountChanged();
}

void KAccountKernel::uninit() {
  if (!m_initialised) return;
  m_initialised = false;
  delete m_accessbaseService;
  m_accessbaseService = nullptr;
  delete m_dataBridgeService;
  m_dataBridgeService = nullptr;
  delete m_cookieFactory;
  m_cookieFactory = nullptr;
  delete m_authorizationService;
  m_authorizationService = nullptr;
  delete m_loginService;
  m_loginService = nullptr;
  delete m_taskScheduler;
  m_taskScheduler = nullptr;
  delete m_taskServer;
  m_taskServer = nullptr;
  if (m_ipc != nullptr) {
    m_ipc->uninit();
    delete m_ipc;
    m_ipc = nullptr;
  }
  if (m_dataManager != nullptr) {
    (void)m_dataManager->uninit();
    delete m_dataManager;
    m_dataManager = nullptr;
  }
  delete m_controllerManager;
  m_controllerManager = nullptr;
}

QObject* KAccountKernel::getEventObject() { return this; }

IAccount* KAccountKernel::getAccount() const {
  return m_dataManager ? m_dataManager->getCurrentAccount() : nullptr;
}

ITaskScheduler* KAccountKernel::getTaskScheduler() const { return m_taskScheduler; }
ITaskService* KAccountKernel::getTaskService() const { return m_taskServer; }
ILoginService* KAccountKernel::getLoginService() const { return m_loginService; }
IAuthorizationService* KAccountKernel::getAuthorizationService() const { return m_authorizationService; }
ICookieFactory* KAccountKernel::getCookieFactory() const { return m_cookieFactory; }
IInfoCollectHandler* KAccountKernel::getInfoCollectHandler() const { return m_infoCollectHandler; }
IAccessbaseService* KAccountKernel::getAccessbaseService() const { return m_accessbaseService; }
IDomainMgr* KAccountKernel::getDomainMgr() const { return m_domainMgr; }

QStringList KAccountKernel::getElectronAppNames() const {
  IAccountChannel* channel = m_ipc ? m_ipc->channel() : nullptr;
  return channel ? channel->getElectronAppNames() : QStringList();
}

ITaskScheduler* KAccountKernel::createTaskScheduler(QObject* parent) const {
  if (parent == nullptr) {
    KLOG_WARNING(QStringLiteral("createTaskScheduler requires a non-null parent"));
    return nullptr;
  }
  return new KTaskScheduler(parent, m_ipc, m_taskServer);
}

KAccountControllerManager* KAccountKernel::controllerManager() {
  if (m_controllerManager == nullptr) m_controllerManager = new KAccountControllerManager(this, *m_clock);
  return m_controllerManager;
}

KAccountDataManager* KAccountKernel::getDataManager() const { return m_dataManager; }

KNetworkManager* KAccountKernel::getNetworkManager() {
  if (m_networkManager == nullptr) m_networkManager = new KNetworkManager(this);
  return m_networkManager;
}

IBridgeLogProxy* KAccountKernel::getLogProxy() const { return m_logProxy; }

}  // namespace tallylite
