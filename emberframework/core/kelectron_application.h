// The bridge's Qt core application, run on the application thread that the framework object
// starts (EmberFramework). It owns the parts of the framework; every other part finds it through
// getInstance.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

namespace emberframeworkspace {

class KAccountSdkProxy;
class KEventManager;
class KMethodDispatcher;
class KCallbackFuncManager;

class KElectronApplication : public QCoreApplication {
  Q_OBJECT

 public:
  // Argument count 0; publishes itself as the current application.
  KElectronApplication();
  ~KElectronApplication() override;

  // On the application thread: environment, run log, parameter check, account proxy, events,
  // methods and callback functions, in this order.
  bool init(const QVariantMap& params);
  void uninit();

  // The init parameter group taken as a map, then its member key; invalid when either is missing.
  QVariant getParamsValue(const QString& group, const QString& key) const;

  // The current application (null when none), read from any thread.
  static KElectronApplication* getInstance();
  KAccountSdkProxy* getAccountSdk() const { return m_accountSdk; }
  KEventManager* getEventManager() const { return m_eventManager; }
  KMethodDispatcher* getMethodDispatcher() const { return m_methodDispatcher; }
  KCallbackFuncManager* getCallbackFuncManager() const { return m_callbackFuncManager; }

 private:
  void initEnv();
  void initLog();
  bool checkParamsValid();
  bool initAccount();
  void initEvent();
  bool initMessage();
  void initAsyncTaskManager();

  QVariantMap m_params;
  KAccountSdkProxy* m_accountSdk = nullptr;
  KEventManager* m_eventManager = nullptr;
  KMethodDispatcher* m_methodDispatcher = nullptr;
  KCallbackFuncManager* m_callbackFuncManager = nullptr;
};

}  // namespace emberframeworkspace
