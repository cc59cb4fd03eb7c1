// The bridge's one road to the account library: loads libtallylite.so from app.prebuildsPath,
// binds and initialises IAccountSDK and re-emits its seven events as its own signals.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

#include "tallylite/include/iaccount_sdk.h"

namespace emberframeworkspace {

class KLibrary;

class KAccountSdkProxy : public QObject {
  Q_OBJECT

 public:
  explicit KAccountSdkProxy(QObject* parent);
  ~KAccountSdkProxy() override;

  bool init(const QVariantMap& params);
  void uninit();

  tallylite::IAccount* getAccount() const;
  tallylite::ITaskScheduler* getTaskScheduler() const;
  tallylite::ITaskService* getTaskService() const;
  tallylite::ILoginService* getLoginService() const;
  tallylite::IAuthorizationService* getAuthorizationService() const;
  tallylite::ICookieFactory* getCookieFactory() const;
  tallylite::IInfoCollectHandler* getInfoCollectHandler() const;
  tallylite::IAccessbaseService* getAccessbaseService() const;
  tallylite::IDomainMgr* getDomainMgr() const;
  QStringList getElectronAppNames() const;
  tallylite::ITaskScheduler* createTaskScheduler(QObject* parent) const;

 signals:
  void initFinished();
  void currentAccountChanged();
  void authInfoChanged();
  void userInfoChanged();
  void companyInfoChanged();
  void accountListInfoChanged();
  void cookieUpdated();

 private:
  bool loadModule();
  bool initModule(const QVariantMap& params);
  void freeModule();

  KLibrary* m_library = nullptr;
  tallylite::IAccountSDK* m_accountSdk = nullptr;
};

}  // namespace emberframeworkspace
