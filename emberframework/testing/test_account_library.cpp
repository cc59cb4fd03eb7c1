// The test account library (test_account_library.h).
#include "emberframework/testing/test_account_library.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QVariantMap>

#include <mutex>

#include "tallylite/include/iaccount_sdk.h"
#include "tallylite/include/ibridge_log_proxy.h"

#define EMBER_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct LibraryState {
  std::mutex mutex;
  int initInterfaceCalls = 0;
  int uninitInterfaceCalls = 0;
  int initCalls = 0;
  int uninitCalls = 0;
  bool logProxy = false;
  QVariantMap params;
  QByteArray text;
};

LibraryState& state() {
  static LibraryState s_state;
  return s_state;
}

class TestAccountKernel : public QObject, public tallylite::IAccountSDK {
  Q_OBJECT

 public:
  TestAccountKernel() { s_kernel = this; }
  ~TestAccountKernel() override { s_kernel = nullptr; }
  static TestAccountKernel* s_kernel;

  bool init(const QVariantMap& params, IBridgeLogProxy* logProxy) override {
    {
      std::lock_guard lock(state().mutex);
      ++state().initCalls;
      state().logProxy = logProxy != nullptr;
      state().params = params;
    }
    if (logProxy != nullptr) logProxy->writeInfo(L"tallylite", L"test account library init");
    if (params.value(QStringLiteral("app")).toMap().value(QStringLiteral("testAccount")).toString() ==
        QLatin1String("initFails")) {
      return false;
    }
    return QMetaObject::invokeMethod(this, "initFinished", Qt::QueuedConnection);
  }
  void uninit() override {
    std::lock_guard lock(state().mutex);
    ++state().uninitCalls;
  }
  QObject* getEventObject() override { return this; }
  tallylite::IAccount* getAccount() const override { return nullptr; }
  tallylite::ITaskScheduler* getTaskScheduler() const override { return nullptr; }
  tallylite::ITaskService* getTaskService() const override { return nullptr; }
  tallylite::ILoginService* getLoginService() const override { return nullptr; }
  tallylite::IAuthorizationService* getAuthorizationService() const override { return nullptr; }
  tallylite::ICookieFactory* getCookieFactory() const override { return nullptr; }
  tallylite::IInfoCollectHandler* getInfoCollectHandler() const override { return nullptr; }
  tallylite::IAccessbaseService* getAccessbaseService() const override { return nullptr; }
  tallylite::IDomainMgr* getDomainMgr() const override { return nullptr; }
  QStringList getElectronAppNames() const override { return {QStringLiteral("testapp")}; }
  tallylite::ITaskScheduler* createTaskScheduler(QObject*) const override { return nullptr; }

 signals:
  void initFinished();
  void currentAccountChanged();
  void authInfoChanged();
  void userInfoChanged();
  void companyInfoChanged();
  void accountListInfoChanged();
  void cookieUpdated();
  void collectInfoChanged();
};

TestAccountKernel* TestAccountKernel::s_kernel = nullptr;

}  // namespace

EMBER_TEST_EXPORT bool InitInterface() {
  {
    std::lock_guard lock(state().mutex);
    ++state().initInterfaceCalls;
  }
  if (TestAccountKernel::s_kernel == nullptr) new TestAccountKernel();
  return true;
}

EMBER_TEST_EXPORT bool GetInterface(tallylite::IAccountSDK** sdk) {
  if (sdk != nullptr) *sdk = TestAccountKernel::s_kernel;
  return true;
}

EMBER_TEST_EXPORT bool UninitInterface() {
  {
    std::lock_guard lock(state().mutex);
    ++state().uninitInterfaceCalls;
  }
  delete TestAccountKernel::s_kernel;
  return true;
}

EMBER_TEST_EXPORT bool emberTestAccountEmit(const char* signalName) {
  TestAccountKernel* kernel = TestAccountKernel::s_kernel;
  if (kernel == nullptr || signalName == nullptr) return false;
  return QMetaObject::invokeMethod(kernel, signalName, Qt::DirectConnection);
}

EMBER_TEST_EXPORT const char* emberTestAccountState() {
  LibraryState& s = state();
  std::lock_guard lock(s.mutex);
  QVariantMap map;
  map.insert(QStringLiteral("initInterfaceCalls"), s.initInterfaceCalls);
  map.insert(QStringLiteral("uninitInterfaceCalls"), s.uninitInterfaceCalls);
  map.insert(QStringLiteral("initCalls"), s.initCalls);
  map.insert(QStringLiteral("uninitCalls"), s.uninitCalls);
  map.insert(QStringLiteral("logProxy"), s.logProxy);
  map.insert(QStringLiteral("params"), s.params);
  map.insert(QStringLiteral("kernel"), TestAccountKernel::s_kernel != nullptr);
  s.text = QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact);
  return s.text.constData();
}

EMBER_TEST_EXPORT void emberTestAccountReset() {
  LibraryState& s = state();
  std::lock_guard lock(s.mutex);
  s.initInterfaceCalls = s.uninitInterfaceCalls = s.initCalls = s.uninitCalls = 0;
  s.logProxy = false;
  s.params.clear();
}

#undef EMBER_TEST_EXPORT

#include "test_account_library.moc"
