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
class KDomainMgr;
class KTaskScheduler;
class KTaskServer;

class KAccountKernel : public QObject, public IAccountSDK {
  Q_OBJECT

 public:
  KAccountKernel();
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
  void initAccountController();
  void initAccessbaseService();

  static KAccountKernel* s_Instance;

  bool m_initialised = false;
  KAccountDataManager* m_dataManager = nullptr;
  KAccountIpc* m_ipc = nullptr;
  KTaskScheduler* m_taskScheduler = nullptr;
  KTaskServer* m_taskServer = nullptr;
  KAccountControllerManager* m_controllerManager = nullptr;
  IBridgeLogProxy* m_logProxy = nullptr;
  IInfoCollectHandler* m_infoCollectHandler = nullptr;
  KDomainMgr* m_domainMgr = nullptr;
  GatebaseService* m_accessbaseService = nullptr;
};

namespace internal {

// startStartupRenewal starts the renewal of the stored sign-in that every init begins with: a token
// refresh (source "startup"), and when it has answered, whatever its result, the scheduled renewal
// (its timer started at once only after a refresh that answered "ok") and an update of the user,
// company and account-list records.
void startStartupRenewal(KAccountControllerManager* manager);

}  // namespace internal

}  // namespace tallylite
