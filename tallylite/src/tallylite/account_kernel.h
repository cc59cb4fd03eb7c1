// KAccountKernel is the account library's single kernel, the IAccountSDK a host programs against.
// The exports make, hand out and delete it; init builds every service, in a fixed order, as its
// QObject children on the thread that made it, whose event loop drives them all; its signals tell
// the host when init has finished and when the current account or its records change.
#pragma once

#include <QtCore/QObject>

#include "tallylite/include/iaccount_sdk.h"

namespace tallylite {

class GatebaseService;
class KAccountControllerManager;
class KAccountDataManager;
class KAccountIpc;
class KAuthorizationService;
class KCookieFactory;
class KDataBridgeService;
class KDomainMgr;
class KLoginService;
class KNetworkManager;
class KTaskScheduler;
class KTaskServer;

class IClock;

// What a kernel is made with; each member left empty takes the library's own.
struct KAccountKernelOptions {
  // The clock its waits run on (the token refresh's retries); null: the system's.
  IClock* clock = nullptr;
};

class KAccountKernel;
namespace internal {
void setControllerManagerForTesting(KAccountKernel& kernel, KAccountControllerManager* manager);
}  // namespace internal

class KAccountKernel : public QObject, public IAccountSDK {
  Q_OBJECT

 public:
  explicit KAccountKernel(const KAccountKernelOptions& options = {});
  ~KAccountKernel() override;

  // The kernel, or null when there is none.
  static KAccountKernel* getInstance();

  bool init(const QVariantMap& params, IBridgeLogProxy* logProxy) override;
  void uninit() override;
  QObject* getEventObject() override;
  IAccount* getAccount() const override;
  ITaskScheduler* getTaskScheduler() const override;
  ITaskService* getTaskService() const override;
  ILoginService* getLoginService() const override;
  IAuthorizationService* getAuthorizationService() const override;
  ICookieFactory* getCookieFactory() const override;
  IInfoCollectHandler* getInfoCollectHandler() const override;
  IAccessbaseService* getAccessbaseService() const override;
  IDomainMgr* getDomainMgr() const override;
  QStringList getElectronAppNames() const override;
  ITaskScheduler* createTaskScheduler(QObject* parent) const override;

  // The controller manager, made on first use.
  KAccountControllerManager* controllerManager();
  KAccountDataManager* getDataManager() const;
  // The network manager every request of the library goes through, made on first use.
  KNetworkManager* getNetworkManager();
  // The log proxy given to init, or null.
  IBridgeLogProxy* getLogProxy() const;

 signals:
  void initFinished();
  void currentAccountChanged();
  void authInfoChanged();
  void userInfoChanged();
  void companyInfoChanged();
  void accountListInfoChanged();
  void cookieUpdated();
  void collectInfoChanged();

 private slots:
  void onCurrentAccountChanged();

 private:
  void initInfoCollect();
  void initDomainMgr(const QVariantMap& params);
  void initDataManager();
  void initIpc();
  void initTask();
  void initLoginService();
  void initAuthorizationService();
  void initCookieFactory();
  void initDataBridgeService();
  void initAccountController();
  void initAccessbaseService();

  friend void internal::setControllerManagerForTesting(KAccountKernel& kernel, KAccountControllerManager* manager);

  static KAccountKernel* s_Instance;

  IClock* m_clock;
  bool m_initialised = false;
  KAccountDataManager* m_dataManager = nullptr;
  KAccountIpc* m_ipc = nullptr;
  KTaskScheduler* m_taskScheduler = nullptr;
  KTaskServer* m_taskServer = nullptr;
  KAccountControllerManager* m_controllerManager = nullptr;
  IBridgeLogProxy* m_logProxy = nullptr;
  IInfoCollectHandler* m_infoCollectHandler = nullptr;
  KDomainMgr* m_domainMgr = nullptr;
  KLoginService* m_loginService = nullptr;
  KAuthorizationService* m_authorizationService = nullptr;
  KCookieFactory* m_cookieFactory = nullptr;
  KDataBridgeService* m_dataBridgeService = nullptr;
  GatebaseService* m_accessbaseService = nullptr;
  KNetworkManager* m_networkManager = nullptr;
};

namespace internal {

// Puts manager in place of kernel's controller manager (the kernel owns it from then on).
void setControllerManagerForTesting(KAccountKernel& kernel, KAccountControllerManager* manager);

// startStartupRenewal starts the renewal of the stored sign-in that every init begins with: a token
// refresh (source "startup"), and when it has answered, whatever its result, the scheduled renewal
// (its timer started at once only after a refresh that answered "ok") and an update of the user,
// company and account-list records.
void startStartupRenewal(KAccountControllerManager* manager);

}  // namespace internal

}  // namespace tallylite
