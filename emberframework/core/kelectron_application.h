// The bridge's Qt core application, run on the application thread that the framework object
// starts (EmberFramework). It owns the parts of the framework; every other part finds it through
// getInstance.
#pragma once

#include <QtCore/QCoreApplication>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <atomic>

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
  // The parts, read from the caller's thread while the application thread makes and deletes them.
  KAccountSdkProxy* getAccountSdk() const { return m_accountSdk.load(std::memory_order_acquire); }
  KEventManager* getEventManager() const { return m_eventManager.load(std::memory_order_acquire); }
  KMethodDispatcher* getMethodDispatcher() const { return m_methodDispatcher.load(std::memory_order_acquire); }
  KCallbackFuncManager* getCallbackFuncManager() const {
    return m_callbackFuncManager.load(std::memory_order_acquire);
  }

 private:
  void initEnv();
  void initLog();
  bool checkParamsValid();
  bool initAccount();
  void initEvent();
  bool initMessage();
  void initAsyncTaskManager();

  QVariantMap m_params;
  std::atomic<KAccountSdkProxy*> m_accountSdk{nullptr};
  std::atomic<KEventManager*> m_eventManager{nullptr};
  std::atomic<KMethodDispatcher*> m_methodDispatcher{nullptr};
  std::atomic<KCallbackFuncManager*> m_callbackFuncManager{nullptr};
};

}  // namespace emberframeworkspace
