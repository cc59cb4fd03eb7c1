// Whole-program tests of the bridge with node as its host, as the front end runs it: node loads the
// built add-on (build/lib/qvoframework.node), the add-on the bridge (libemberframework.so), the bridge
// the account library (libtallylite.so) and that the device library (libgatelite.so), all from
// build/lib. The script tests/e2e/node/ember_host.mjs takes ember-host's commands, so BridgeHost
// drives it; around it stand the peers of the bridge's other whole-program tests: the fake account
// service, a second Electron application of the suite and a process of the office suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/bridge_host.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_account_service.h"
#include "tests/e2e/ipc_peer.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace tests::e2e {
namespace {

constexpr const char* kNodeSignedInMap = R"({"code":200,"msg":"success","result":"ok"})";

class EmberNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A build configured without the add-on's headers leaves it out, and says so.
    if (!base::fs::Stat(BridgeLibDir() + "/qvoframework.node"))
      GTEST_SKIP()
          << "the Node add-on is not in this build: it was configured without node-addon-api's napi.h "
             "(scripts/bootstrap --tests installs it)";
    // Short: the sockets' paths are limited to 107 bytes.
    auto dir = base::fs::MakeTempDir("emnode");
    ASSERT_OK(dir);
    tmp_ = *dir;
    ASSERT_LT(tmp_.size(), 40u) << tmp_;
    ASSERT_OK(base::fs::MkdirAll(tmp_ + "/h"));
    static int counter = 0;
    app_ = "nd" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
    env_ = {{"HOME", tmp_ + "/h"}, {"XDG_DATA_HOME", tmp_ + "/h/data"}, {"TMPDIR", tmp_}};
    service_.Cookies("/pfx/passport/secure/api/grant_token",
                     {"uid=1001", "qvo_sid=QS-1001; Max-Age=86400", "exp=86400", "nexp=3600"});
  }
  void TearDown() override {
    if (!tmp_.empty()) (void)base::fs::RemoveAll(tmp_);
  }

  std::string Name(const std::string& base) const { return base + app_; }
  // Node with the add-on, its bridge initialised as application app_.
  std::unique_ptr<BridgeHost> Node() {
    std::map<std::string, std::string> env = env_;
    // node, which is not built with the sanitizers, must load their runtime before the add-on does.
    if (const std::string runtime = SanitizerRuntime(); !runtime.empty()) {
      env["LD_PRELOAD"] = runtime;
      // node's own heap lives to its exit.
      env["ASAN_OPTIONS"] = "detect_leaks=0";
    }
    auto node = std::make_unique<BridgeHost>(
        "/usr/bin/node",
        std::vector<std::string>{std::string(QUILLO_TEST_SOURCE_DIR) + "/tests/e2e/node/ember_host.mjs",
                                 BridgeLibDir() + "/qvoframework.node", BridgeLibDir()},
        env);
    const std::string params = R"({"app":{"appName":")" + app_ +
                               R"(","productName":"Demo","version":"2.0","localStoragePath":")" + tmp_ +
                               R"(/s","prebuildsPath":")" + BridgeLibDir() + R"("},"network":{"domain":{"account":")" +
                               service_.URL("/pfx") + R"("}}})";
    EXPECT_TRUE(node->Init(params)) << node->Output() << node->Errors();
    return node;
  }
  // Uninit, then the end of the commands: node must end by itself, whatever the add-on was left
  // holding, and every delivery must have reached the script on its thread from its event loop.
  static void EndsByItself(BridgeHost& node) {
    EXPECT_EQ(node.Run("uninit"), "uninit true\n");
    const ChildResult r = node.Quit();
    EXPECT_FALSE(r.timedOut) << "node did not end by itself\n" << node.Output();
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.exitCode << " " << r.signal << "\n" << r.err;
    EXPECT_TRUE(node.Output().ends_with("bye\n")) << node.Output();
    EXPECT_EQ(node.Count("misplaced "), 0) << node.Output();
  }
  std::vector<Received> SignIns() {
    std::vector<Received> signIns;
    for (const Received& r : service_.Received_()) {
      if (r.path == "/pfx/passport/secure/api/grant_token" && r.body.find("authorization_code") != std::string::npos) {
        signIns.push_back(r);
      }
    }
    return signIns;
  }

  FakeAccountService service_;
  std::string tmp_, app_;
  std::map<std::string, std::string> env_;
};

TEST_F(EmberNodeTest, AccountCallsFromNodeSignInAndQueryTheSuitesApplications) {
  // B, a second application of the suite, is signed in and grants a sign-in to whoever asks.
  IpcPeer b(Name("B"), env_);
  EXPECT_EQ(b.Run(R"(addTask grantAuthorizeCode T reply {"authCode":"CODE-B","bResult":true,"codeVerifier":"VER-B"})"),
            "addTask true\n");
  EXPECT_EQ(b.Run(R"(addTask getAuthorizedUserInfo T reply {"autoLogin":true,"bResult":true,"companyId":"c1",)"
                  R"("companyLogo":"logo","companyName":"Co","nickName":"Bea","pic":"p","productName":"B","userId":"2002"})"),
            "addTask true\n");
  // D never answers: only the bound of a query ends its wait for D.
  IpcPeer d(Name("D"), env_);
  EXPECT_EQ(d.Run("addTask getAuthorizedUserInfo T suspend"), "addTask true\n");
  auto node = Node();

  // The synchronous answer carries the key at data.data.
  EXPECT_TRUE(testsupport::Matches(node->Call("account.getJwkPublicKeyStr", "{}"),
                               R"(\{"data":\{"data":"[A-Za-z0-9_-]+","result":"ok"\},"msg":"success","result":"ok"\})"))
      << node->Output();

  // The sign-in controller's map reaches the script unchanged, once.
  EXPECT_EQ(node->AsynCall("account.loginCallback", R"({"authCode":"c","codeVerifier":"v"})"), kNodeSignedInMap)
      << node->Output() << node->Errors();
  ASSERT_EQ(SignIns().size(), 1u);
  EXPECT_NE(SignIns()[0].body.find(R"("code":"c")"), std::string::npos) << SignIns()[0].body;

  // A quick sign-in with B's grant.
  EXPECT_EQ(node->AsynCall("account.quickLogin", R"({"targetApp":")" + Name("B") + R"("})"), kNodeSignedInMap)
      << node->Output();
  EXPECT_EQ(b.WaitForLine("called "), R"(called {"keepOnline":false,"useVeloAppInfo":false,"userId":""})");
  const std::vector<Received> sent = SignIns();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find(R"("code":"CODE-B")"), std::string::npos) << sent[1].body;
  EXPECT_NE(sent[1].body.find(R"("code_verifier":"VER-B")"), std::string::npos) << sent[1].body;

  // B answers as signed in, D not at all; no office process runs, so the office applications time
  // out too.
  const std::string answer = node->AsynCall("account.getMultiAppUserInfo", "{}");
  ASSERT_EQ(answer.rfind(R"({"data":{"userInfoList":[)", 0), 0u) << answer;
  for (const std::string& entry :
       {R"({"companyId":"c1","companyLogo":"logo","companyName":"Co","nickName":"Bea","pic":"p","productName":")" +
            Name("B") + R"(","status":"logged_in","userId":"2002"})",
        R"({"productName":")" + Name("D") + R"(","status":"timeout"})",
        std::string(R"({"productName":"velooffice","status":"timeout"})"),
        std::string(R"({"productName":"lumo","status":"timeout"})")}) {
    EXPECT_NE(answer.find(entry), std::string::npos) << entry << "\nin " << answer;
  }
  int entries = 0;
  for (size_t at = answer.find("productName"); at != std::string::npos; at = answer.find("productName", at + 1)) ++entries;
  EXPECT_EQ(entries, 4) << answer;
  EXPECT_EQ(b.WaitForLine("called "),
            R"(called {"international":false,"ipcTimeout":3000,"source":")" + app_ + R"("})");

  (void)node->Run("ping settle");
  for (const char* method : {"loginCallback", "quickLogin", "getMultiAppUserInfo"}) {
    EXPECT_EQ(node->Count(std::string("answer account.") + method + " "), 1) << method << "\n" << node->Output();
  }
  // A query still waiting for D when the bridge stops keeps nothing alive.
  EXPECT_EQ(node->StartAsynCall("account.getMultiAppUserInfo", "{}"), "asynCall true\n");
  EXPECT_EQ(b.WaitForLine("called "),
            R"(called {"international":false,"ipcTimeout":3000,"source":")" + app_ + R"("})");
  EndsByItself(*node);
}

TEST_F(EmberNodeTest, TheOfficesMeetingDataReachesTheScriptAndTheScriptsStatusReachesTheOffice) {
  IpcPeer office("velooffice", env_, true);
  ASSERT_NE(office.ConnId(), "") << "another test's velooffice holds the name";
  EXPECT_EQ(office.Run(R"(officeServe {"enterMeeting":{"bResult":true,"meetingUrl":"https://m.example/j/7",)"
                       R"("accessCode":"4711"},"setLang":{"bResult":true,"lang":"de"},"getMeetingStatus":{"bResult":true}})"),
            "officeServe true\n");
  auto node = Node();
  LineCursor callbacks(*node, "callbackFunc meetingDataChangeTask ");
  LineCursor answers(*node, "answer ");

  // Registering asks the office for its language and meeting; a second registration keeps the one
  // function and asks nothing more.
  EXPECT_EQ(node->Run("registerCallbackFunc meetingDataChangeTask"), "registerCallbackFunc true\n");
  EXPECT_EQ(callbacks.Next(), R"({"data":{"lang":"de"},"dataType":"setLang"})") << node->Output() << node->Errors();
  EXPECT_EQ(callbacks.Next(), R"({"data":{"accessCode":"4711","meetingUrl":"https://m.example/j/7"},"dataType":"enterMeeting"})");
  EXPECT_EQ(office.WaitForLine("office "), R"(office {"msgType":"setLang"})");
  EXPECT_EQ(office.WaitForLine("office "), R"(office {"msgType":"enterMeeting"})");
  EXPECT_EQ(office.WaitForLine("office "), R"(office {"msgType":"showInvite"})");
  EXPECT_EQ(node->Run("registerCallbackFunc meetingDataChangeTask"), "registerCallbackFunc true\n");

  // The office pushes a meeting it entered, with its link only.
  EXPECT_EQ(office.Run("submitTo electronFramework@" + app_ +
                       R"( notifyElectronMsg {"msgType":"enterMeeting","meetingUrl":"https://m.example/j/8"})"),
            "submit true\n");
  EXPECT_EQ(callbacks.Next(), R"({"data":{"accessCode":"","meetingUrl":"https://m.example/j/8"},"dataType":"enterMeeting"})");
  EXPECT_EQ(office.WaitForLine("task "),
            R"(task 100 {"groupName":"notifyElectronMsg","taskName":"meetingDataChanged","taskResult":{}})");

  // The script's status reaches the office, and the script has one answer.
  EXPECT_EQ(node->StartAsynCall("meeting.changeMeetingStatus", R"({"busyType":"call","data":{"room":7},"event":"busy"})"),
            "asynCall true\n");
  EXPECT_EQ(office.WaitForLine("office "),
            R"(office {"busyType":"call","data":{"room":7},"event":"busy","msgType":"getMeetingStatus"})");
  EXPECT_EQ(answers.Next(), R"(meeting.changeMeetingStatus {"msg":"success","result":"ok"})");
  EXPECT_EQ(node->Run("ping settle"), "pong settle\n");
  EXPECT_EQ(node->Count("answer "), 1) << node->Output();
  EXPECT_EQ(node->Count("callbackFunc "), 3) << node->Output();
  EXPECT_EQ(office.Count("office "), 4);

  // The callback function stays registered: node ends all the same.
  EndsByItself(*node);
}

}  // namespace
}  // namespace tests::e2e
