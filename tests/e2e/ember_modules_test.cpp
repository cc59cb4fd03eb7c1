// Whole-program tests of the bridge's network, utils, accessbase and meeting modules and its meeting
// relay: the built bridge library with the real account and device libraries in ember-host, and for
// the meeting a process that joins the channel as the office suite's "velooffice"
// (tallylite-ipc-peer --office) serving the meeting queries and status messages and pushing meeting
// data to the bridge's process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "emberframework/log/bridge_log_testing.h"
#include "tests/e2e/bridge_host.h"
#include "tests/e2e/ipc_peer.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

class EmberModulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the sockets' paths are limited to 107 bytes.
    auto dir = base::fs::MakeTempDir("emmt");
    ASSERT_OK(dir);
    tmp_ = *dir;
    ASSERT_LT(tmp_.size(), 40u) << tmp_;
    static int counter = 0;
    app_ = "meet" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
    env_ = {{"TMPDIR", tmp_}, {"HOME", tmp_}, {"XDG_DATA_HOME", tmp_ + "/data"}};
  }
  void TearDown() override { (void)base::fs::RemoveAll(tmp_); }

  std::unique_ptr<IpcPeer> StartOffice(const std::string& answers) {
    auto office = std::make_unique<IpcPeer>("velooffice", env_, true);
    EXPECT_EQ(office->Run("officeServe " + answers), "officeServe true\n");
    return office;
  }
  std::unique_ptr<BridgeHost> StartBridge() {
    auto host = std::make_unique<BridgeHost>(env_);
    // The account service is a closed port of this machine: nothing is looked up by name.
    const std::string params = R"({"app":{"appName":")" + app_ +
                               R"(","productName":"Meet","version":"1.0",)" + R"("localStoragePath":")" +
                               tmp_ + R"(/storage","prebuildsPath":")" + BridgeLibDir() +
                               R"("},"network":{"domain":{"account":"http://127.0.0.1:9"}}})";
    EXPECT_EQ(host->Run("init " + params), "init true\n");
    return host;
  }
  // The whole run log of the bridge's application, one "<level> <module> <data>" line a record.
  std::string RunLog() const {
    std::string log;
    for (const auto& record :
         bridgelog::testing::readRunLog(bridgelog::testing::runLogFolder(tmp_ + "/data", app_))) {
      log += record.level + " " + record.module + " " + record.data + "\n";
    }
    return log;
  }

  std::string tmp_, app_;
  std::map<std::string, std::string> env_;
};

const char* kStatusMessage = R"({"busyType":"call","data":{"room":7},"event":"busy"})";

TEST_F(EmberModulesTest, RegisteredCallbackGetsTheOfficesDataAndItsPushesAndTheStatusReachesTheOffice) {
  auto office = StartOffice(R"({"enterMeeting":{"bResult":true,"meetingUrl":"https://m.example/j/7?pwd=k3y",)"
                            R"("accessCode":"4711"},"setLang":{"bResult":true,"lang":"de"},)"
                            R"("getMeetingStatus":{"bResult":true}})");
  auto bridge = StartBridge();
  LineCursor callbacks(*bridge, "callbackFunc meetingDataChangeTask ");
  LineCursor answers(*bridge, "answer ");
  EXPECT_EQ(bridge->Run("registerCallbackFunc meetingDataChangeTask"), "registerCallbackFunc true\n");

  // The registration asks the office for its language, meeting and invitation (the office has none
  // to show: no callback for that one).
  EXPECT_EQ(office->WaitForLine("office "), R"(office {"msgType":"setLang"})");
  EXPECT_EQ(callbacks.Next(), R"({"data":{"lang":"de"},"dataType":"setLang"})");
  EXPECT_EQ(office->WaitForLine("office "), R"(office {"msgType":"enterMeeting"})");
  EXPECT_EQ(
      callbacks.Next(),
      R"({"data":{"accessCode":"4711","meetingUrl":"https://m.example/j/7?pwd=k3y"},"dataType":"enterMeeting"})");
  EXPECT_EQ(office->WaitForLine("office "), R"(office {"msgType":"showInvite"})");
  // A second registration keeps the first callback and asks the office nothing more.
  EXPECT_EQ(bridge->Run("registerCallbackFunc meetingDataChangeTask"), "registerCallbackFunc true\n");

  // The office asks for the meeting status; the front end answers through the meeting module.
  EXPECT_EQ(office->Run("submitTo electronFramework@" + app_ +
                        R"( notifyElectronMsg {"msgType":"getMeetingStatus"})"),
            "submit true\n");
  EXPECT_EQ(callbacks.Next(), R"({"dataType":"getMeetingStatus"})");
  EXPECT_EQ(office->WaitForLine("task "),
            R"(task 100 {"groupName":"notifyElectronMsg","taskName":"meetingDataChanged","taskResult":{}})");

  EXPECT_EQ(bridge->StartAsynCall("meeting.changeMeetingStatus", kStatusMessage), "asynCall true\n");
  EXPECT_EQ(office->WaitForLine("office "),
            R"(office {"busyType":"call","data":{"room":7},"event":"busy","msgType":"getMeetingStatus"})");
  EXPECT_EQ(answers.Next(), R"(meeting.changeMeetingStatus {"msg":"success","result":"ok"})");

  // A pushed meeting reaches the front end whole; the run log shows the link without its query and
  // no access code.
  EXPECT_EQ(
      office->Run(
          "submitTo electronFramework@" + app_ +
          R"( notifyElectronMsg {"msgType":"enterMeeting","meetingUrl":"https://m.example/j/8?pwd=s3cret","accessCode":"5150"})"),
      "submit true\n");
  EXPECT_EQ(
      callbacks.Next(),
      R"({"data":{"accessCode":"5150","meetingUrl":"https://m.example/j/8?pwd=s3cret"},"dataType":"enterMeeting"})");
  // The push's own task ends before the next command: its line could otherwise fall among that
  // command's output.
  EXPECT_EQ(office->WaitForLine("task "),
            R"(task 100 {"groupName":"notifyElectronMsg","taskName":"meetingDataChanged","taskResult":{}})");

  // A push the relay cannot use reaches nobody; the office's call still completes.
  EXPECT_EQ(
      office->Run("submitTo electronFramework@" + app_ + R"( notifyElectronMsg {"msgType":"enterMeeting"})"),
      "submit true\n");
  EXPECT_EQ(office->WaitForLine("task "),
            R"(task 100 {"groupName":"notifyElectronMsg","taskName":"meetingDataChanged","taskResult":{}})");
  EXPECT_EQ(bridge->Run("ping x"), "pong x\n");
  EXPECT_EQ(bridge->Count("callbackFunc "), 4);
  EXPECT_EQ(office->Count("office "), 4);  // the three queries and the one status

  bridge.reset();
  const std::string log = RunLog();
  EXPECT_NE(log.find("Info emberframework operator() meeting data changed meetingUrl:https://m.example/j/8, "
                     "accessCode:******\n"),
            std::string::npos)
      << log;
  for (const char* secret : {"s3cret", "5150", "k3y", "4711"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

TEST_F(EmberModulesTest, StatusWithoutAnOfficeOrWithACancelledOfficeTaskFailsOnce) {
  auto bridge = StartBridge();
  LineCursor answers(*bridge, "answer ");
  EXPECT_EQ(bridge->StartAsynCall("meeting.changeMeetingStatus", kStatusMessage), "asynCall true\n");
  EXPECT_EQ(answers.Next(), R"(meeting.changeMeetingStatus {"msg":"no office app","result":"fail"})");

  // An office task that suspends and then cancels: the call fails rather than waiting for ever. The
  // office process is another of the suite, which the call reaches as it reaches "velooffice".
  IpcPeer office("vshow", env_,
                 true);  // another process of the suite; its lock is not shared with other tests
  EXPECT_EQ(office.Run("addTask notifyOfficeMsg status suspend"), "addTask true\n");
  EXPECT_EQ(bridge->StartAsynCall("meeting.changeMeetingStatus", kStatusMessage), "asynCall true\n");
  EXPECT_EQ(office.WaitForLine("called "),
            R"(called {"busyType":"call","data":{"room":7},"event":"busy","msgType":"getMeetingStatus"})");
  EXPECT_EQ(office.Run("cancel notifyOfficeMsg"), "cancel true\n");
  EXPECT_EQ(answers.Next(),
            R"(meeting.changeMeetingStatus {"msg":"changeMeetingStatus fail","result":"fail"})");
  EXPECT_EQ(bridge->Run("ping y"), "pong y\n");
  EXPECT_EQ(bridge->Count("answer "), 2);
}

TEST_F(EmberModulesTest, NetworkUtilsAndAccessbaseAnswerThroughTheBuiltBridge) {
  auto bridge = StartBridge();
  LineCursor answers(*bridge, "answer ");
  const std::string logFolder = bridgelog::testing::runLogFolder(tmp_ + "/data", app_);
  EXPECT_EQ(bridge->Run("call utils.getLogPath {}"), R"(call {"data":{"path":")" + logFolder +
                                                         R"("},"msg":"success","result":"ok"})"
                                                         "\n");
  EXPECT_EQ(bridge->Run("call accessbase.getDeviceNetworkStatus {}").substr(0, 22),
            R"(call {"data":{"data":")");

  // The factors reach the real device library as texts, which it hands back among its headers.
  const std::string header = bridge->Run(R"(call accessbase.getDeviceHeader {"deviceCode":{"b":2,"a":"x"}})");
  EXPECT_NE(header.find(R"(\"a\":\"x\")"), std::string::npos) << header;
  EXPECT_NE(header.find(R"(\"b\":\"2\")"), std::string::npos) << header;
  EXPECT_NE(header.find(R"("msg":"success","result":"ok"})"), std::string::npos) << header;
  EXPECT_EQ(bridge->Run(R"(call accessbase.getDeviceHeader {"deviceCode":"b=2"})"),
            "call {\"msg\":\"deviceCode is empty\",\"result\":\"fail\"}\n");

  // The network module runs on the application thread only.
  const std::string proxy =
      R"({"proxyType":2,"proxyHost":"proxy.local","proxyPort":3128,"proxyUser":"alice","proxyPassWord":"pa55-word"})";
  EXPECT_EQ(bridge->Run("call network.updateProxyInfo " + proxy),
            "call {\"msg\":\"method:updateProxyInfo not support thread safe\",\"result\":\"fail\"}\n");
  EXPECT_EQ(bridge->StartAsynCall("network.updateProxyInfo", proxy), "asynCall true\n");
  EXPECT_EQ(answers.Next(),
            R"(network.updateProxyInfo {"data":{"result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(bridge->StartAsynCall("network.setCustomDomain", R"({"account":"http://127.0.0.1:9/"})"),
            "asynCall true\n");
  EXPECT_EQ(answers.Next(),
            R"(network.setCustomDomain {"data":{"result":"ok"},"msg":"success","result":"ok"})");
  EXPECT_EQ(bridge->StartAsynCall("network.setCustomDomain", "{}"), "asynCall true\n");
  EXPECT_EQ(answers.Next(), R"(network.setCustomDomain {"msg":"param is empty","result":"fail"})");

  bridge.reset();
  const std::string log = RunLog();
  EXPECT_NE(
      log.find("Info emberframework setGlobalNetworkProxy type:2 host:proxy.local port:3128 user:alice\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("pa55"), std::string::npos) << log;
}

}  // namespace
}  // namespace tests::e2e
