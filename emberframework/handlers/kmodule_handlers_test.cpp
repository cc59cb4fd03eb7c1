// The network, utils, accessbase and meeting modules, driven as the dispatcher drives them: by
// method name through the handler base, over account services of the tests' own (and the account
// library's real device access service over a device library of the tests' own).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkProxyFactory>
#include <memory>
#include <thread>

#include "emberframework/handlers/gatebase_handler.h"
#include "emberframework/handlers/handler_testing.h"
#include "emberframework/handlers/khelper.h"
#include "emberframework/handlers/kmeeting_handler.h"
#include "emberframework/handlers/knetwork_handler.h"
#include "emberframework/handlers/kutils_handler.h"
#include "tallylite/src/accessbase/gatebase_manager.h"
#include "tallylite/src/service/gatebase_service.h"

namespace emberframeworkspace {
namespace {

using testing::FakeDomainMgr;
using testing::FakeScheduler;
using testing::ScopedAccountServices;

using testing::jsonOf;

// ModuleAnswers collects every answer of one asynchronous-style call.
struct ModuleAnswers {
  QList<QVariantMap> got;
  CallBackFunc callback() {
    return [this](const QVariantMap& answer) { got.append(answer); };
  }
};

QByteArray fail(const char* message) { return QByteArray(R"({"msg":")") + message + R"(","result":"fail"})"; }

// ---- network

TEST(NetworkHandler, ProxyUpdateInstallsTheProxyAndAnswersOk) {
  KNetworkHandler handler(nullptr);
  EXPECT_EQ(jsonOf(handler.call("updateProxyInfo", {{"proxyType", 2},
                                                    {"proxyHost", "proxy.local"},
                                                    {"proxyPort", 3128},
                                                    {"proxyUser", "u"},
                                                    {"proxyPassWord", "secret"}})),
            R"({"data":{"result":"ok"},"msg":"success","result":"ok"})");
  const QNetworkProxy proxy = QNetworkProxy::applicationProxy();
  EXPECT_EQ(proxy.type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(proxy.hostName(), "proxy.local");
  EXPECT_EQ(proxy.port(), 3128);
  EXPECT_EQ(proxy.password(), "secret");

  // An empty map: no proxy at all, and still a success.
  EXPECT_EQ(jsonOf(handler.call("updateProxyInfo", {})),
            R"({"data":{"result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(QNetworkProxy::applicationProxy().type(), QNetworkProxy::NoProxy);
  EXPECT_FALSE(QNetworkProxyFactory::usesSystemConfiguration());
}

TEST(NetworkHandler, CustomDomainsReachTheDomainManagerInKeyOrder) {
  FakeDomainMgr domains;
  ScopedAccountServices services({.domainMgr = &domains});
  KNetworkHandler handler(nullptr);
  EXPECT_EQ(jsonOf(handler.call(
                "setCustomDomain",
                {{"zeta", "https://z.example/"}, {"account", "https://a.example"}, {"port", 8080}})),
            R"({"data":{"result":"ok"},"msg":"success","result":"ok"})");
  const QList<std::pair<QString, QString>> expected{
      {"account", "https://a.example"}, {"port", "8080"}, {"zeta", "https://z.example/"}};
  EXPECT_EQ(domains.calls, expected);

  // An entry the manager refuses does not make the call fail.
  domains.calls.clear();
  EXPECT_EQ(jsonOf(handler.call("setCustomDomain", {{"refused", "ftp://x"}})),
            R"({"data":{"result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(domains.calls.size(), 1);
}

TEST(NetworkHandler, CustomDomainRefusals) {
  KNetworkHandler handler(nullptr);
  {
    ScopedAccountServices none({});
    // Both faults: the empty map is reported first.
    EXPECT_EQ(jsonOf(handler.call("setCustomDomain", {})), fail("param is empty"));
    EXPECT_EQ(jsonOf(handler.call("setCustomDomain", {{"account", "https://a.example"}})),
              fail("domainMgr is null"));
  }
  FakeDomainMgr domains;
  ScopedAccountServices services({.domainMgr = &domains});
  EXPECT_EQ(jsonOf(handler.call("setCustomDomain", {})), fail("param is empty"));
  EXPECT_TRUE(domains.calls.isEmpty());
}

TEST(NetworkHandler, IsNotCalledFromAnotherThread) {
  KNetworkHandler handler(nullptr);
  QVariantMap answer;
  std::thread([&] { answer = handler.call("updateProxyInfo", {}); }).join();
  EXPECT_EQ(jsonOf(answer), fail("method:updateProxyInfo not support thread safe"));
}

// ---- utils

TEST(NetworkHandler, ProxyUpdateLogsTheProxyWithoutItsPassword) {
  testing::ScopedRunLog log;
  KNetworkHandler handler(nullptr);
  (void)handler.call("updateProxyInfo", {{"proxyType", 3},
                                         {"proxyHost", "socks.local"},
                                         {"proxyPort", 1080},
                                         {"proxyUser", "alice"},
                                         {"proxyPassWord", "pa55-word"}});
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Info setGlobalNetworkProxy type:3 host:socks.local port:1080 user:alice"});
  for (const std::string& line : lines) EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
  QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

TEST(UtilsHandler, LogPathIsTheRunLogFolder) {
  testing::ScopedRunLog log;
  KUtilsHandler handler(nullptr);
  EXPECT_EQ(
      jsonOf(handler.call("getLogPath", {})),
      QByteArray(R"({"data":{"path":")") + log.folder().c_str() + R"("},"msg":"success","result":"ok"})");
}

TEST(UtilsHandler, LogPathBeforeAnyRunLog) {
  KUtilsHandler handler(nullptr);
  QVariantMap answer;
  // Thread-safe: answered on the caller's thread as well.
  std::thread([&] { answer = handler.call("getLogPath", {}); }).join();
  EXPECT_EQ(jsonOf(answer), fail("log proxy is nullptr"));
}

// ---- accessbase

// TestDeviceLibrary loads the tests' device library and makes an account library device manager over
// its four functions, which the tests hand to the device access service.
class TestDeviceLibrary {
 public:
  TestDeviceLibrary() {
    handle_ =
        ::dlopen(QUILLO_TEST_BUILD_DIR "/tests/lib/libemberframework_test_device.so", RTLD_LOCAL | RTLD_NOW);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
    if (handle_ == nullptr) return;
    tallylite::GateBaseFunctions functions;
    functions.getDeviceInfo = reinterpret_cast<GateliteGetDeviceInfoFunc>(::dlsym(handle_, "getDeviceInfo"));
    functions.getDeviceNetworkStatus =
        reinterpret_cast<GateliteGetDeviceNetworkStatusFunc>(::dlsym(handle_, "getDeviceNetworkStatus"));
    functions.getDeviceHeader =
        reinterpret_cast<GateliteGetDeviceHeaderFunc>(::dlsym(handle_, "getDeviceHeader"));
    functions.deletePtr = reinterpret_cast<GateliteDeletePtrFunc>(::dlsym(handle_, "deletePtr"));
    outstanding_ = reinterpret_cast<int (*)()>(::dlsym(handle_, "testDeviceOutstandingTexts"));
    manager_ = std::make_unique<tallylite::GateBaseManager>(functions);
  }
  ~TestDeviceLibrary() {
    manager_.reset();
    if (handle_ != nullptr) ::dlclose(handle_);
  }
  TestDeviceLibrary(const TestDeviceLibrary&) = delete;
  TestDeviceLibrary& operator=(const TestDeviceLibrary&) = delete;
  int outstandingTexts() const { return outstanding_ != nullptr ? outstanding_() : -1; }
  tallylite::GateBaseManager* manager() const { return manager_.get(); }

 private:
  void* handle_ = nullptr;
  int (*outstanding_)() = nullptr;
  std::unique_ptr<tallylite::GateBaseManager> manager_;
};

class GatebaseHandlerTest : public ::testing::Test {
 protected:
  TestDeviceLibrary device_;
  tallylite::GatebaseService service_{nullptr, device_.manager()};
  ScopedAccountServices services_{{.accessbaseService = &service_}};
  GatebaseHandler handler_{nullptr};
};

TEST_F(GatebaseHandlerTest, DeviceHeaderFactorsReachTheDeviceLibraryAsTextsInKeyOrder) {
  EXPECT_EQ(
      jsonOf(handler_.call("getDeviceHeader", {{"deviceCode", QVariantMap{{"b", 2}, {"a", "x"}}}})),
      R"({"data":{"data":"header:{\"header\":{\"a\":\"x\",\"b\":\"2\"}}","result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(
      jsonOf(handler_.call("getDeviceHeader", {{"deviceCode", QVariantMap{{"on", true}, {"n", 1.5}}}})),
      R"({"data":{"data":"header:{\"header\":{\"n\":\"1.5\",\"on\":\"true\"}}","result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(device_.outstandingTexts(), 0);
}

TEST_F(GatebaseHandlerTest, DeviceCodeThatIsNoMapWithEntriesIsRefused) {
  const QList<QVariantMap> cases{
      {{"deviceCode", "{\"a\":\"x\"}"}},
      {{"deviceCode", QVariantMap{}}},
      {{"deviceCode", QVariantList{1, 2}}},
      {},
  };
  for (const QVariantMap& params : cases) {
    EXPECT_EQ(jsonOf(handler_.call("getDeviceHeader", params)), fail("deviceCode is empty"))
        << jsonOf(params).toStdString();
  }
  EXPECT_EQ(device_.outstandingTexts(), 0);
}

TEST_F(GatebaseHandlerTest, DeviceQueriesAnswerTheLibrarysTextsFromAnyThread) {
  QVariantMap info, status;
  std::thread([&] {
    info = handler_.call("getDeviceInfo", {});
    status = handler_.call("getDeviceNetworkStatus", {});
  }).join();
  EXPECT_EQ(jsonOf(info),
            R"({"data":{"data":"{\"system\":\"test\"}","result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(jsonOf(status), R"({"data":{"data":"online","result":"ok"},"msg":"success","result":"ok"})");
}

TEST(GatebaseHandler, WithoutTheDeviceAccessServiceEveryMethodSaysSo) {
  ScopedAccountServices none({});
  GatebaseHandler handler(nullptr);
  for (const char* method : {"getDeviceInfo", "getDeviceNetworkStatus", "getDeviceHeader"}) {
    // The missing service comes before a missing deviceCode.
    EXPECT_EQ(jsonOf(handler.call(method, {})), fail("accessbaseService is nullptr")) << method;
  }
}

// ---- meeting

class MeetingHandlerTest : public ::testing::Test {
 protected:
  ModuleAnswers answers_;  // outlives the handler, which may answer as it goes
  FakeScheduler scheduler_;
  ScopedAccountServices services_{{.taskScheduler = &scheduler_}};
  std::unique_ptr<KMeetingHandler> handler_ = std::make_unique<KMeetingHandler>(nullptr);

  void change(const QVariantMap& params) { handler_->changeMeetingStatus(params, answers_.callback()); }
  static QVariantMap valid() {
    return {{"event", "busy"}, {"busyType", "call"}, {"data", QVariantMap{{"id", 1}}}};
  }
};

TEST(OfficeChannelNames, AreEveryProcessOfTheOfficeSuite) {
  // The answers keep the office application names; the requests go to each process's channel.
  EXPECT_EQ(KAccountServices::officeChannelNames(),
            (QStringList{"velooffice", "velo", "vshow", "vcalc", "pdf", "lumo"}));
}

TEST_F(MeetingHandlerTest, StatusGoesToTheOfficeApplicationsAsOneMessage) {
  change({{"event", 7}, {"busyType", "call"}, {"data", QVariantMap{{"id", 1}}}, {"other", "dropped"}});
  ASSERT_EQ(scheduler_.submissions.size(), 1);
  const testing::Submission& sent = scheduler_.submissions.first();
  EXPECT_EQ(sent.groupName, "notifyOfficeMsg");
  EXPECT_EQ(sent.appNames, KAccountServices::officeChannelNames());
  EXPECT_EQ(jsonOf(sent.params),
            R"({"busyType":"call","data":{"id":1},"event":"7","msgType":"getMeetingStatus"})");
  EXPECT_TRUE(answers_.got.isEmpty());  // the answer comes from the office task
}

TEST_F(MeetingHandlerTest, MissingPartsAreRefusedWithoutSubmitting) {
  const QList<QVariantMap> cases{
      {{"event", "busy"}, {"busyType", "call"}, {"data", QVariantMap{}}},
      {{"event", "busy"}, {"busyType", "call"}, {"data", "not a map"}},
      {{"event", ""}, {"busyType", "call"}, {"data", QVariantMap{{"id", 1}}}},
      {{"event", "busy"}, {"data", QVariantMap{{"id", 1}}}},
  };
  for (const QVariantMap& params : cases) {
    answers_.got.clear();
    change(params);
    ASSERT_EQ(answers_.got.size(), 1) << jsonOf(params).toStdString();
    EXPECT_EQ(jsonOf(answers_.got.first()), fail("event, data or busyType is empty"));
  }
  EXPECT_TRUE(scheduler_.submissions.isEmpty());
}

TEST_F(MeetingHandlerTest, RefusedSubmissionAndMissingScheduler) {
  scheduler_.accept = false;
  change(valid());
  ASSERT_EQ(answers_.got.size(), 1);
  EXPECT_EQ(jsonOf(answers_.got.first()), fail("submit to office fail"));

  ScopedAccountServices none({});
  answers_.got.clear();
  change({});  // the missing scheduler comes before the missing parameters
  ASSERT_EQ(answers_.got.size(), 1);
  EXPECT_EQ(jsonOf(answers_.got.first()), fail("scheduler is null"));
}

TEST_F(MeetingHandlerTest, EverySubmissionIsAnsweredOnceByItsResults) {
  struct Case {
    const char* name;
    QList<std::pair<tallylite::CallbackTaskResult, QVariantMap>> results;
    QByteArray answer;  // empty: none (yet)
  };
  const QVariantMap ok{{"taskResult", QVariantMap{{"bResult", true}}}};
  const QVariantMap notOk{{"taskResult", QVariantMap{{"bResult", false}}}};
  const QList<Case> cases{
      {"office task succeeded", {{tallylite::TaskFinished, ok}}, R"({"msg":"success","result":"ok"})"},
      {"office task failed", {{tallylite::TaskFinished, notOk}}, fail("changeMeetingStatus fail")},
      {"no office application", {{tallylite::TaskNone, {}}}, fail("no office app")},
      {"next task could not be called", {{tallylite::TaskError, {}}}, fail("changeMeetingStatus fail")},
      {"progress is no answer", {{tallylite::TaskSuspended, {}}, {tallylite::TaskConsumed, ok}}, ""},
      // The cancelled submission hears nothing more: it fails rather than waiting for ever.
      {"office task cancelled",
       {{tallylite::TaskSuspended, {}}, {tallylite::TaskCanceled, {}}},
       fail("changeMeetingStatus fail")},
      {"second final result after the answer",
       {{tallylite::TaskFinished, ok}, {tallylite::TaskFinished, notOk}},
       R"({"msg":"success","result":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scheduler_.submissions.clear();
    answers_.got.clear();
    change(valid());
    ASSERT_EQ(scheduler_.submissions.size(), 1);
    for (const auto& [result, map] : c.results) (void)scheduler_.submissions.first().deliver(result, map);
    if (c.answer.isEmpty()) {
      EXPECT_TRUE(answers_.got.isEmpty());
    } else {
      ASSERT_EQ(answers_.got.size(), 1);
      EXPECT_EQ(jsonOf(answers_.got.first()), c.answer);
    }
  }
}

TEST_F(MeetingHandlerTest, CallsStillWaitingWhenTheHandlerGoesAreAnsweredOnce) {
  change(valid());
  change(valid());
  (void)scheduler_.submissions.first().deliver(tallylite::TaskFinished,
                                               {{"taskResult", QVariantMap{{"bResult", true}}}});
  ASSERT_EQ(answers_.got.size(), 1);
  handler_.reset();
  ASSERT_EQ(answers_.got.size(), 2);
  EXPECT_EQ(jsonOf(answers_.got.last()), fail("changeMeetingStatus fail"));
  // The scheduler drops results of a receiver that is gone.
  EXPECT_FALSE(scheduler_.submissions.last().deliver(tallylite::TaskFinished, {}));
  EXPECT_EQ(answers_.got.size(), 2);
}

}  // namespace
}  // namespace emberframeworkspace
