// The account module's handler, helpers and office data wrapper, without a framework application:
// what each method answers when the account library is not there, the channel names of
// applications, the process's proxy settings and how the wrapper folds the office applications'
// results into one report.
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "emberframework/core/kmethod_utils.h"
#include "emberframework/handlers/kaccount_handler.h"
#include "emberframework/handlers/handler_testing.h"
#include "emberframework/handlers/kget_data_wrapper.h"
#include "emberframework/handlers/khelper.h"
#include "emberframework/log/bridge_log_proxy.h"
#include "emberframework/log/bridge_log_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace emberframeworkspace::account_test {
namespace {

using Method = void (KAccountHandler::*)(const QVariantMap&, const CallBackFunc&);

struct MissingCase {
  const char* name;
  Method method;
  const char* answer;
};

// Without the framework's application every method answers at once, once, with its own text.
TEST(AccountHandlerWithoutAccountLibrary, EveryMethodAnswersOnceWithItsOwnText) {
  const std::vector<MissingCase> cases = {
      {"loginCallback", &KAccountHandler::loginCallback, R"({"msg":"sercice is nullptr","result":"fail"})"},
      {"logout", &KAccountHandler::logout, R"({"msg":"sercice is nullptr","result":"fail"})"},
      {"switchAccount", &KAccountHandler::switchAccount, R"({"msg":"sercice is nullptr","result":"fail"})"},
      {"upgradeAccount", &KAccountHandler::upgradeAccount, R"({"msg":"sercice is nullptr","result":"fail"})"},
      {"downgradeAccount", &KAccountHandler::downgradeAccount, R"({"msg":"sercice is nullptr","result":"fail"})"},
      {"updateAccountInfo", &KAccountHandler::updateAccountInfo, R"({"msg":"sercice is nullptr","result":"fail"})"},
      {"getUrlWithAuthorizeCode", &KAccountHandler::getUrlWithAuthorizeCode,
       R"({"msg":"service is nullptr","result":"fail"})"},
      {"loginWithSsid", &KAccountHandler::loginWithSsid, R"({"msg":"service is nullptr","result":"fail"})"},
      {"loginWithRandcode", &KAccountHandler::loginWithRandcode, R"({"msg":"service is nullptr","result":"fail"})"},
      {"getJwkPublicKeyStr", &KAccountHandler::getJwkPublicKeyStr, R"({"msg":"service is nullptr","result":"fail"})"},
      {"signPopToken", &KAccountHandler::signPopToken, R"({"msg":"service is nullptr","result":"fail"})"},
      {"signLoginData", &KAccountHandler::signLoginData, R"({"msg":"service is nullptr","result":"fail"})"},
      {"generatePKCEParam", &KAccountHandler::generatePKCEParam, R"({"msg":"service is nullptr","result":"fail"})"},
      {"queryWebviewCookies", &KAccountHandler::queryWebviewCookies, R"({"msg":"factory is nullptr","result":"fail"})"},
      {"getAccountListInfo", &KAccountHandler::getAccountListInfo, R"({"msg":"account is nullptr","result":"fail"})"},
      {"quickLogin", &KAccountHandler::quickLogin, R"({"msg":"scheduler is nullptr","result":"fail"})"},
      {"getOfficeUserInfo", &KAccountHandler::getOfficeUserInfo, R"({"msg":"scheduler is nullptr","result":"fail"})"},
      {"getMultiAppUserInfo", &KAccountHandler::getMultiAppUserInfo,
       R"({"msg":"accountSdk is nullptr","result":"fail"})"},
      {"getElectronAppList", &KAccountHandler::getElectronAppList, R"({"data":{"appList":[]},"msg":"success","result":"ok"})"},
  };
  KAccountHandler handler(nullptr);
  for (const MissingCase& c : cases) {
    std::vector<std::string> answers;
    (handler.*c.method)({{QStringLiteral("targetApp"), QStringLiteral("B")}, {QStringLiteral("url"), QStringLiteral("https://a.example/")}},
                        [&answers](const QVariantMap& answer) { answers.push_back(KMethodUtils::toJsonText(answer).toStdString()); });
    EXPECT_EQ(answers, std::vector<std::string>{c.answer}) << c.name;
  }
}

TEST(AccountHandler, OnlyTheKeyCookieAndListMethodsAreThreadSafe) {
  KAccountHandler handler(nullptr);
  for (const char* method : {"queryWebviewCookies", "getJwkPublicKeyStr", "signPopToken", "signLoginData",
                             "generatePKCEParam", "getAccountListInfo", "getElectronAppList"}) {
    EXPECT_TRUE(handler.checkIfSupportThreadSafe(QString::fromLatin1(method))) << method;
  }
  for (const char* method : {"logout", "quickLogin", "getMultiAppUserInfo", "getOfficeUserInfo", "signpoptoken", ""}) {
    EXPECT_FALSE(handler.checkIfSupportThreadSafe(QString::fromLatin1(method))) << method;
  }
}

TEST(AccountHandler, WebviewCookieDomainsHaveOneLeadingDot) {
  EXPECT_EQ(toWebviewCookieDomain(QStringLiteral("a.example")), QStringLiteral(".a.example"));
  EXPECT_EQ(toWebviewCookieDomain(QStringLiteral(".a.example")), QStringLiteral(".a.example"));
  EXPECT_EQ(toWebviewCookieDomain(QStringLiteral("localhost")), QStringLiteral(".localhost"));
}

TEST(KHelperNames, OfficeApplicationsKeepTheirNamesOthersGoBehindThePrefix) {
  EXPECT_EQ(KHelper::getAppOfficeList(), (QStringList{QStringLiteral("velooffice"), QStringLiteral("lumo")}));
  EXPECT_EQ(KHelper::toIpcAppName(QStringLiteral("velooffice")), QStringLiteral("velooffice"));
  EXPECT_EQ(KHelper::toIpcAppName(QStringLiteral("lumo")), QStringLiteral("lumo"));
  EXPECT_EQ(KHelper::toIpcAppName(QStringLiteral("VeloOffice")), QStringLiteral("electronFramework@VeloOffice"));
  EXPECT_EQ(KHelper::toIpcAppName(QStringLiteral("B")), QStringLiteral("electronFramework@B"));
  // Without the framework's application no Electron application is known.
  EXPECT_EQ(KHelper::getElectronAppList(), QStringList());
  EXPECT_EQ(KHelper::getAllAppList(), KHelper::getAppOfficeList());
}

TEST(KHelperNames, TheOfficeSuiteIsReachedUnderEachOfItsProcessNames) {
#if defined(Q_OS_LINUX)
  EXPECT_EQ(KHelper::toIpcAppNames(QStringLiteral("velooffice")),
            (QStringList{QStringLiteral("velooffice"), QStringLiteral("velo"), QStringLiteral("vshow"),
                         QStringLiteral("vcalc"), QStringLiteral("pdf")}));
#else
  EXPECT_EQ(KHelper::toIpcAppNames(QStringLiteral("velooffice")), QStringList{QStringLiteral("velooffice")});
#endif
  EXPECT_EQ(KHelper::toIpcAppNames(QStringLiteral("lumo")), QStringList{QStringLiteral("lumo")});
  EXPECT_EQ(KHelper::toIpcAppNames(QStringLiteral("B")), QStringList{QStringLiteral("electronFramework@B")});
}

// The process's proxy settings are put back as the tests found them.
class KHelperProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = QNetworkProxy::applicationProxy();
    savedSystem_ = QNetworkProxyFactory::usesSystemConfiguration();
  }
  void TearDown() override {
    QNetworkProxy::setApplicationProxy(saved_);
    QNetworkProxyFactory::setUseSystemConfiguration(savedSystem_);
  }
  QNetworkProxy saved_;
  bool savedSystem_ = false;
};

TEST_F(KHelperProxyTest, TheTypeChoosesTheProxy) {
  struct Case {
    QVariant type;
    QNetworkProxy::ProxyType want;
  };
  const QVariantMap given{{QStringLiteral("proxyHost"), QStringLiteral("proxy.example")},
                          {QStringLiteral("proxyPort"), 3128},
                          {QStringLiteral("proxyUser"), QStringLiteral("ann")},
                          {QStringLiteral("proxyPassWord"), QStringLiteral("pw")}};
  for (const Case& c : {Case{QVariant(), QNetworkProxy::NoProxy}, Case{0, QNetworkProxy::NoProxy},
                        Case{2, QNetworkProxy::HttpProxy}, Case{3, QNetworkProxy::Socks5Proxy},
                        Case{7, QNetworkProxy::NoProxy}}) {
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    QVariantMap settings = given;
    if (c.type.isValid()) settings.insert(QStringLiteral("proxyType"), c.type);
    EXPECT_TRUE(KHelper::setGlobalNetworkProxy(settings));
    const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
    EXPECT_EQ(proxy.type(), c.want) << c.type.toInt();
    EXPECT_FALSE(QNetworkProxyFactory::usesSystemConfiguration()) << c.type.toInt();
    if (c.want != QNetworkProxy::NoProxy) {
      EXPECT_EQ(proxy.hostName(), QStringLiteral("proxy.example"));
      EXPECT_EQ(proxy.port(), 3128);
      EXPECT_EQ(proxy.user(), QStringLiteral("ann"));
      EXPECT_EQ(proxy.password(), QStringLiteral("pw"));
    }
  }
}

TEST_F(KHelperProxyTest, TypeOneUsesTheSystemConfigurationAndIgnoresHostAndPort) {
  EXPECT_TRUE(KHelper::setGlobalNetworkProxy({{QStringLiteral("proxyType"), 1},
                                              {QStringLiteral("proxyHost"), QStringLiteral("ignored.example")},
                                              {QStringLiteral("proxyPort"), 1}}));
  EXPECT_TRUE(QNetworkProxyFactory::usesSystemConfiguration());
  EXPECT_NE(QNetworkProxy::applicationProxy().hostName(), QStringLiteral("ignored.example"));
}

TEST_F(KHelperProxyTest, TheRunLogShowsTheProxyWithoutItsPassword) {
  testsupport::TempDir root("khelper-log-");
  testsupport::ScopedEnv xdg("XDG_DATA_HOME", root.path().c_str());
  int argc = 1;
  char name[] = "khelper_test";
  char* argv[] = {name, nullptr};
  std::unique_ptr<QCoreApplication> app;
  if (QCoreApplication::instance() == nullptr) app = std::make_unique<QCoreApplication>(argc, argv);
  const QString oldName = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName(QStringLiteral("khelper"));
  {
    BridgeLogProxy proxy;
    EXPECT_TRUE(KHelper::setGlobalNetworkProxy({{QStringLiteral("proxyType"), 2},
                                                {QStringLiteral("proxyHost"), QStringLiteral("proxy.example")},
                                                {QStringLiteral("proxyPort"), 3128},
                                                {QStringLiteral("proxyUser"), QStringLiteral("ann")},
                                                {QStringLiteral("proxyPassWord"), QStringLiteral("s3cret-pw")}}));
    EXPECT_TRUE(KHelper::setGlobalNetworkProxy({{QStringLiteral("proxyType"), 1}}));
    EXPECT_TRUE(KHelper::getElectronAppList().isEmpty());
    proxy.aboutToQuit();
  }
  QCoreApplication::setApplicationName(oldName);
  std::vector<std::string> lines;
  for (const auto& r : bridgelog::testing::readRunLog(bridgelog::testing::runLogFolder(root.path(), "khelper"))) {
    lines.push_back(r.level + " " + r.module + " " + r.data);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Info emberframework setGlobalNetworkProxy type:2 host:proxy.example port:3128 user:ann",
                       "Info emberframework setGlobalNetworkProxy default proxy",
                       "Warning emberframework getElectronAppList kelecApp is null, return empty list"}));
}

using testing::FakeScheduler;

struct Report {
  int result;
  QString from;
};

// A Qt application of the test's own while none exists, so that the wrapper's timer and deferred
// delete run.
class KGetDataWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QCoreApplication::instance() == nullptr) app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app_.reset();
  }

  // A wrapper of owner_ whose reports land in reports_.
  tallylite::KGetDataWrapper* makeWrapper() {
    auto* wrapper = new tallylite::KGetDataWrapper(&owner_);
    wrapper->setCallback([this](tallylite::CallbackTaskResult result, const QVariantMap& map) {
      reports_.push_back({static_cast<int>(result), map.value(QStringLiteral("from")).toString()});
      return true;
    });
    return wrapper;
  }
  static QVariantMap from(const char* name) { return {{QStringLiteral("from"), QString::fromLatin1(name)}}; }

  bool waitFor(const std::function<bool()>& done) {
    const QDeadlineTimer deadline(std::chrono::duration_cast<std::chrono::milliseconds>(testsupport::kWaitBound).count());
    while (!done()) {
      if (deadline.hasExpired()) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
  }

  static inline int argc_ = 1;
  static inline char name_[] = "emberframework_tests";
  static inline char* argv_[] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
  QObject owner_;
  FakeScheduler scheduler_;
  std::vector<Report> reports_;
};

TEST_F(KGetDataWrapperTest, SubmitsTheGroupToEveryOfficeApplicationWithTheIpcTimeout) {
  tallylite::KGetDataWrapper* wrapper = makeWrapper();
  ASSERT_TRUE(wrapper->getDataImp(&scheduler_, QStringLiteral("getAuthorizedUserInfoOffice"),
                                  {{QStringLiteral("source"), QStringLiteral("A")}, {QStringLiteral("ipcTimeout"), 1}}));
  ASSERT_EQ(scheduler_.submissions.size(), 2u);
  EXPECT_EQ(scheduler_.submissions[0].appNames, KHelper::toIpcAppNames(QStringLiteral("velooffice")));
  EXPECT_EQ(scheduler_.submissions[1].appNames, QStringList{QStringLiteral("lumo")});
  for (const testing::Submission& s : scheduler_.submissions) {
    EXPECT_EQ(s.groupName, QStringLiteral("getAuthorizedUserInfoOffice"));
    EXPECT_EQ(s.params, (QVariantMap{{QStringLiteral("source"), QStringLiteral("A")}, {QStringLiteral("ipcTimeout"), 3000}}));
    EXPECT_EQ(s.receiver.data(), wrapper);
  }
}

TEST_F(KGetDataWrapperTest, ReportsTheFirstSuccessOrElseTheResultThatEndedLast) {
  using R = tallylite::CallbackTaskResult;
  struct Step {
    size_t submission;
    R result;
    const char* from;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Report> want;
  };
  const std::vector<Case> cases = {
      {"failure then success", {{0, tallylite::TaskError, "a"}, {1, tallylite::TaskFinished, "b"}}, {{100, "b"}}},
      {"success then failure", {{0, tallylite::TaskFinished, "a"}, {1, tallylite::TaskError, "b"}}, {{100, "a"}}},
      {"two failures", {{1, tallylite::TaskNone, "b"}, {0, tallylite::TaskError, "a"}}, {{102, "a"}}},
      {"progress is never reported",
       {{0, tallylite::TaskSuspended, "a"}, {0, tallylite::TaskResumed, "a"}, {0, tallylite::TaskConsumed, "a"},
        {1, tallylite::TaskNone, "b"}, {0, tallylite::TaskFinished, "a2"}},
       {{100, "a2"}}},
      {"a cancellation ends its request", {{0, tallylite::TaskCanceled, "a"}, {1, tallylite::TaskNone, "b"}}, {{101, "b"}}},
      {"both cancel", {{0, tallylite::TaskCanceled, "a"}, {1, tallylite::TaskCanceled, "b"}}, {{12, "b"}}},
      {"one still running", {{0, tallylite::TaskError, "a"}, {1, tallylite::TaskSuspended, "b"}}, {}},
  };
  for (const Case& c : cases) {
    FakeScheduler scheduler;
    reports_.clear();
    QPointer<tallylite::KGetDataWrapper> wrapper = makeWrapper();
    ASSERT_TRUE(wrapper->getDataImp(&scheduler, QStringLiteral("grantAuthorizeCodeOffice"), {})) << c.name;
    for (const Step& step : c.steps) scheduler.deliver(step.submission, step.result, from(step.from));
    ASSERT_EQ(reports_.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(reports_[i].result, c.want[i].result) << c.name;
      EXPECT_EQ(reports_[i].from, c.want[i].from) << c.name;
    }
    // A wrapper that reported goes away; one still waiting stays with its owner.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(wrapper.isNull(), !c.want.empty()) << c.name;
    delete wrapper.data();
  }
}

TEST_F(KGetDataWrapperTest, RefusedSubmissionsAreNotWaitedFor) {
  scheduler_.refuse = 1;  // the first office application's
  tallylite::KGetDataWrapper* wrapper = makeWrapper();
  ASSERT_TRUE(wrapper->getDataImp(&scheduler_, QStringLiteral("grantAuthorizeCodeOffice"), {}));
  ASSERT_EQ(scheduler_.submissions.size(), 1u);
  scheduler_.deliver(0, tallylite::TaskError, from("lumo"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].result, 102);
}

TEST_F(KGetDataWrapperTest, SubmitsNothingWithoutSchedulerOrCallbackAndFailsWhenAllAreRefused) {
  auto* armed = makeWrapper();
  EXPECT_FALSE(armed->getDataImp(nullptr, QStringLiteral("grantAuthorizeCodeOffice"), {}));
  auto* unarmed = new tallylite::KGetDataWrapper(&owner_);
  EXPECT_FALSE(unarmed->getDataImp(&scheduler_, QStringLiteral("grantAuthorizeCodeOffice"), {}));
  EXPECT_TRUE(scheduler_.submissions.empty());
  // Without the framework's application the wrapper finds no scheduler.
  EXPECT_FALSE(armed->getDataImp(QStringLiteral("grantAuthorizeCodeOffice"), {}));
  scheduler_.refuse = 2;
  QPointer<tallylite::KGetDataWrapper> refused = makeWrapper();
  EXPECT_FALSE(refused->getDataImp(&scheduler_, QStringLiteral("grantAuthorizeCodeOffice"), {}));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(refused.isNull());  // it stays with its owner
  EXPECT_TRUE(reports_.empty());
}

TEST_F(KGetDataWrapperTest, RequestsThatNeverEndAreReportedAsNoneAtTheBound) {
  QPointer<tallylite::KGetDataWrapper> wrapper = makeWrapper();
  wrapper->setBound(50);
  ASSERT_TRUE(wrapper->getDataImp(&scheduler_, QStringLiteral("grantAuthorizeCodeOffice"), {}));
  scheduler_.deliver(0, tallylite::TaskError, from("a"));
  scheduler_.deliver(1, tallylite::TaskSuspended, from("b"));
  ASSERT_TRUE(waitFor([&] { return !reports_.empty() && wrapper.isNull(); }));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].result, 101);
  EXPECT_EQ(reports_[0].from, QString());
  // The late end reaches nobody: the wrapper is gone.
  scheduler_.deliver(1, tallylite::TaskFinished, from("b"));
  EXPECT_EQ(reports_.size(), 1u);
}

}  // namespace
}  // namespace emberframeworkspace::account_test
