// Whole-program tests of the bridge's account module: the real libemberframework.so in ember-host,
// the real libtallylite.so beside it, a fake account service on 127.0.0.1, and the other
// applications of the suite as tallylite-ipc-peer processes (Electron applications, and processes
// of the office suite joining under their bare names). Each test runs its processes under names of
// its own and a temporary folder of its own (sockets, markers), so that tests running at the same
// time never see each other; the office processes' names are spread over the tests for the same
// reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "tests/e2e/bridge_host.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_account_service.h"
#include "tests/e2e/ipc_peer.h"
#include "tests/e2e/tally_host.h"
#include "tests/e2e/thread_data.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace tests::e2e {
namespace {

constexpr const char* kSignedInMap = R"({"code":200,"msg":"success","result":"ok"})";

class EmberAccountE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the sockets' paths are limited to 107 bytes.
    auto dir = base::fs::MakeTempDir("emacc");
    ASSERT_OK(dir);
    tmp_ = *dir;
    ASSERT_LT(tmp_.size(), 40u) << tmp_;
    storage_ = tmp_ + "/s";
    ASSERT_OK(base::fs::MkdirAll(tmp_ + "/h"));
    static int counter = 0;
    prefix_ = "e" + std::to_string(::getpid()) + "n" + std::to_string(++counter);
    // A sign-in answers with the session's cookies.
    service_.Cookies("/pfx/passport/secure/api/grant_token",
                     {"uid=1001", "qvo_sid=QS-1001; Max-Age=86400", "exp=86400", "nexp=3600"});
  }
  void TearDown() override { (void)base::fs::RemoveAll(tmp_); }

  std::string Name(const std::string& base) const { return base + prefix_; }
  std::map<std::string, std::string> Env() const {
    return {{"HOME", tmp_ + "/h"}, {"XDG_DATA_HOME", tmp_ + "/h/data"}, {"TMPDIR", tmp_}};
  }
  std::string Params() const {
    return R"({"app":{"appName":")" + Name("A") + R"(","productName":"Demo","version":"2.0","localStoragePath":")" +
           storage_ + R"(","prebuildsPath":")" + BridgeLibDir() + R"("},"network":{"domain":{"account":")" +
           service_.URL("/pfx") + R"("}}})";
  }
  // An Electron application of the suite, or a process of the office suite.
  std::unique_ptr<IpcPeer> Peer(const std::string& app, bool office = false) {
    return std::make_unique<IpcPeer>(app, Env(), office);
  }
  // A bridge host whose framework is initialised as application A.
  std::unique_ptr<BridgeHost> Bridge() {
    auto host = std::make_unique<BridgeHost>(Env());
    EXPECT_TRUE(host->Init(Params())) << host->Output();
    return host;
  }
  // SignedIn leaves userId signed in and current, as another process of the suite would.
  void SignedIn(const std::string& userId) {
    SignInAsPeer(storage_, userId, {"qvo_sid=QS-" + userId, "cv=CV1", "nexp=3600", "exp=86400"});
  }
  // The sign-in requests the account service received.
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
  std::string tmp_, storage_, prefix_;
};

TEST_F(EmberAccountE2ETest, KeysAndCookiesAnswerSynchronouslyAtDataData) {
  SignedIn("1001");
  auto bridge = Bridge();
  EXPECT_TRUE(testsupport::Matches(bridge->Call("account.getJwkPublicKeyStr", "{}"),
                               R"(\{"data":\{"data":"[A-Za-z0-9_-]+","result":"ok"\},"msg":"success","result":"ok"\})"))
      << bridge->Output();
  EXPECT_TRUE(testsupport::Matches(
      bridge->Call("account.generatePKCEParam", "{}"),
      R"(\{"data":\{"data":\{"code_challenge":"[A-Za-z0-9_-]{43}","code_verifier":"[0-9a-f]{43,128}"\},)"
                 R"("result":"ok"\},"msg":"success","result":"ok"\})"));

  // A web view of a site under the account's cookie domain gets the account's cookies.
  const std::string cookies = bridge->Call("account.queryWebviewCookies", R"({"url":"https://docs.quillo.example/x"})");
  ASSERT_EQ(cookies.rfind(R"({"data":{"cookieList":[")", 0), 0u) << cookies;
  EXPECT_NE(cookies.find(R"("{\"domain\":\".quillo.example\",\"httpOnly\":true,\"name\":\"qvo_sid\",\"path\":\"/\",)"
                         R"(\"sameSite\":\"no_restriction\",\"secure\":true,\"url\":\"https://docs.quillo.example/x\",)"
                         R"(\"value\":\"QS-1001\"}")"),
            std::string::npos)
      << cookies;
  EXPECT_NE(cookies.find(R"(\"domain\":\".docs.quillo.example\",\"httpOnly\":true,\"name\":\"itk\",)"), std::string::npos)
      << cookies;
  const auto count = [&cookies](const std::string& text) {
    int n = 0;
    for (size_t at = cookies.find(text); at != std::string::npos; at = cookies.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"(\"sameSite\":\"no_restriction\")"), count(R"(\"name\":)"));
  EXPECT_EQ(count(".."), 0) << cookies;
  // Another site's web view gets none.
  EXPECT_EQ(bridge->Call("account.queryWebviewCookies", R"({"url":"https://elsewhere.test/"})"),
            R"({"data":{"cookieList":[]},"msg":"success","result":"ok"})");
  EXPECT_NE(bridge->Call("account.getAccountListInfo", "{}").find(R"(\"userid\":\"1001\")"), std::string::npos);
  EXPECT_EQ(bridge->Call("account.getElectronAppList", "{}"), R"({"data":{"appList":[]},"msg":"success","result":"ok"})");
#if defined(__SANITIZE_ADDRESS__)
  // The host, checked for leaks at its exit, opened no library with thread-local data: neither the
  // bridge and Qt, nor the account and device libraries, nor what the requests load.
  const std::vector<std::string> openedLate =
      ThreadDataOpenedSince(bridge->Pid(), ThreadDataLinkedInto(BinaryPath("ember-host")));
  EXPECT_TRUE(openedLate.empty()) << "opened after the start: " << base::Join(openedLate, ", ");
#endif
}

TEST_F(EmberAccountE2ETest, SignInOperationsAnswerTheControllersMapOnce) {
  auto bridge = Bridge();
  EXPECT_EQ(bridge->AsynCall("account.loginCallback", R"({"authCode":"c","codeVerifier":"v"})"), kSignedInMap)
      << bridge->Output();
  ASSERT_EQ(SignIns().size(), 1u);
  // A controller the account library refuses to start is answered all the same.
  EXPECT_EQ(bridge->AsynCall("account.switchAccount", "{}"), R"({"msg":"controller start fail","result":"fail"})");
  // One whose start fails after answering is answered only that once.
  EXPECT_EQ(bridge->AsynCall("account.getUrlWithAuthorizeCode", "{}"), R"({"msg":"invalidParams","result":"invalidParams"})");
  (void)bridge->Run("ping settle");
  EXPECT_EQ(bridge->Count("answer account.getUrlWithAuthorizeCode "), 1) << bridge->Output();
  EXPECT_EQ(bridge->Count("answer account.switchAccount "), 1);
}

// One quick sign-in through the Electron application that serves it.
struct QuickLoginCase {
  const char* name;
  const char* task;    // the peer's grantAuthorizeCode task ("" for none)
  const char* params;  // besides targetApp
  const char* answer;
  const char* called;  // the grant task's parameters ("" when it is not called)
  bool signsIn;
  const char* cookie = "";  // what the sign-in request's cookies hold of the call's extParam
};

TEST_F(EmberAccountE2ETest, QuickLoginSignsInWithTheGrantOfTheTargetApplication) {
  const std::vector<QuickLoginCase> cases = {
      {"granted", R"(reply {"authCode":"CODE-B","bResult":true,"codeVerifier":"VER-B","deviceHeaders":{"h":"1"}})", "",
       kSignedInMap, R"({"keepOnline":false,"useVeloAppInfo":false,"userId":""})", true},
      {"with the device headers",
       R"(reply {"authCode":"CODE-B","bResult":true,"codeVerifier":"VER-B","deviceHeaders":{"h":"1"}})",
       R"("keepOnline":true,"useVeloAppInfo":true,"userId":"7",)",
       R"({"code":200,"deviceHeaders":{"h":"1"},"msg":"success","result":"ok"})",
       R"({"keepOnline":true,"useVeloAppInfo":true,"userId":"7"})", true},
      {"the call's device values",
       R"(reply {"authCode":"CODE-B","bResult":true,"codeVerifier":"VER-B","extParam":{"x-qvo-device-name":"GRANT"}})",
       R"("extParam":{"x-qvo-device-id":"DEV1"},"useVeloAppInfo":true,)",
       R"({"code":200,"deviceHeaders":null,"msg":"success","result":"ok"})",
       R"({"keepOnline":false,"useVeloAppInfo":true,"userId":""})", true, "x-qvo-device-id=DEV1"},
      {"granted without a code", R"(reply {"bResult":true})", "", R"({"msg":"authCode is empty","result":"fail"})",
       R"({"keepOnline":false,"useVeloAppInfo":false,"userId":""})", false},
      {"refused", R"(reply {"bResult":false})", "", R"({"msg":"grantAuthorizeCode failed","result":"fail"})",
       R"({"keepOnline":false,"useVeloAppInfo":false,"userId":""})", false},
      {"no grant task", "", "", R"({"msg":"target app timeout","result":"fail"})", "", false},
  };
  // The applications run before the bridge starts, so that it lists them.
  std::vector<std::unique_ptr<IpcPeer>> peers;
  for (size_t i = 0; i < cases.size(); ++i) {
    peers.push_back(Peer(Name("B" + std::to_string(i))));
    if (*cases[i].task != '\0') {
      EXPECT_EQ(peers.back()->Run(std::string("addTask grantAuthorizeCode T ") + cases[i].task), "addTask true\n");
    }
  }
  auto bridge = Bridge();
  size_t signIns = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const QuickLoginCase& c = cases[i];
    const std::string target = Name("B" + std::to_string(i));
    EXPECT_EQ(bridge->AsynCall("account.quickLogin", std::string("{") + c.params + R"("targetApp":")" + target + R"("})"),
              c.answer)
        << c.name << "\n" << bridge->Output();
    if (*c.called != '\0') {
      EXPECT_EQ(peers[i]->WaitForLine("called "), std::string("called ") + c.called) << c.name;
    }
    if (c.signsIn) ++signIns;
    const std::vector<Received> sent = SignIns();
    ASSERT_EQ(sent.size(), signIns) << c.name;
    if (c.signsIn) {
      EXPECT_NE(sent.back().body.find(R"("code":"CODE-B")"), std::string::npos) << sent.back().body;
      EXPECT_NE(sent.back().body.find(R"("code_verifier":"VER-B")"), std::string::npos) << sent.back().body;
      // The call's extParam replaces the grant's.
      const std::string cookies = sent.back().headers.count("Cookie") ? sent.back().headers.at("Cookie") : "";
      EXPECT_NE(cookies.find(c.cookie), std::string::npos) << c.name << ": " << cookies;
      EXPECT_EQ(cookies.find("GRANT"), std::string::npos) << c.name << ": " << cookies;
    }
  }
  EXPECT_EQ(bridge->AsynCall("account.quickLogin", R"({"targetApp":")" + Name("Z") + R"("})"),
            R"({"msg":"target app not found","result":"fail"})");
}

TEST_F(EmberAccountE2ETest, AQuickLoginGrantCancelledByTheTargetIsAnsweredAsRefused) {
  auto target = Peer(Name("B"));
  EXPECT_EQ(target->Run("addTask grantAuthorizeCode T suspend"), "addTask true\n");
  auto bridge = Bridge();
  EXPECT_EQ(bridge->StartAsynCall("account.quickLogin", R"({"targetApp":")" + Name("B") + R"("})"), "asynCall true\n");
  (void)target->WaitForLine("called ");
  EXPECT_EQ(target->Run("cancel grantAuthorizeCode"), "cancel true\n");
  EXPECT_EQ(bridge->WaitForLine("answer account.quickLogin "), R"({"msg":"grantAuthorizeCode failed","result":"fail"})")
      << bridge->Output();
  (void)bridge->Run("ping settle");
  EXPECT_EQ(bridge->Count("answer account.quickLogin "), 1) << bridge->Output();
  EXPECT_TRUE(SignIns().empty());
}

TEST_F(EmberAccountE2ETest, QuickLoginAsksTheOfficeSuitesProcessesUnderTheirOwnNames) {
  // A process of the office suite that is not "velooffice" itself.
  auto office = Peer("vcalc", true);
  ASSERT_NE(office->ConnId(), "") << "another test's vcalc holds the name:\n"
                                  << office->Child().Stdout() << office->Child().Stderr();
  EXPECT_EQ(office->Run(R"(addTask grantAuthorizeCodeOffice T reply {"authCode":"CODE-B","bResult":true,"codeVerifier":"VER-B"})"),
            "addTask true\n");
  auto bridge = Bridge();
  // Every office application is asked, with the IPC time-out.
  EXPECT_EQ(bridge->AsynCall("account.quickLogin", "{}"), kSignedInMap) << bridge->Output();
  EXPECT_EQ(office->WaitForLine("called "), R"(called {"ipcTimeout":3000,"keepOnline":false,"useVeloAppInfo":false,"userId":""})");
  // The suite by its name.
  EXPECT_EQ(bridge->AsynCall("account.quickLogin", R"({"targetApp":"velooffice"})"), kSignedInMap);
  EXPECT_EQ(office->WaitForLine("called "), R"(called {"keepOnline":false,"useVeloAppInfo":false,"userId":""})");
  EXPECT_EQ(SignIns().size(), 2u);
  EXPECT_EQ(bridge->AsynCall("account.quickLogin", R"({"targetApp":"VeloOffice"})"),
            R"({"msg":"target app not found","result":"fail"})");
}

TEST_F(EmberAccountE2ETest, MultiAppUserInfoHasOneEntryPerApplicationWithinTheBound) {
  auto signedIn = Peer(Name("B"));
  EXPECT_EQ(signedIn->Run(R"(addTask getAuthorizedUserInfo T reply {"autoLogin":true,"bResult":true,"companyId":"c1",)"
                          R"("companyLogo":"logo","companyName":"Co","nickName":"Bea","pic":"p","productName":"B","userId":"2002"})"),
            "addTask true\n");
  auto signedOut = Peer(Name("C"));
  EXPECT_EQ(signedOut->Run(R"(addTask getAuthorizedUserInfo T reply {"bResult":false})"), "addTask true\n");
  // It never answers: the bound of the query ends its wait.
  auto silent = Peer(Name("D"));
  EXPECT_EQ(silent->Run("addTask getAuthorizedUserInfo T suspend"), "addTask true\n");
  auto bridge = Bridge();
  const std::string answer = bridge->AsynCall("account.getMultiAppUserInfo", "{}");
  ASSERT_EQ(answer.rfind(R"({"data":{"userInfoList":[)", 0), 0u) << answer;
  for (const std::string& entry :
       {std::string(R"({"companyId":"c1","companyLogo":"logo","companyName":"Co","nickName":"Bea","pic":"p","productName":")") +
            Name("B") + R"(","status":"logged_in","userId":"2002"})",
        std::string(R"({"productName":")") + Name("C") + R"(","status":"not_logged_in"})",
        std::string(R"({"productName":")") + Name("D") + R"(","status":"timeout"})",
        std::string(R"({"productName":"velooffice","status":"timeout"})"),
        std::string(R"({"productName":"lumo","status":"timeout"})")}) {
    EXPECT_NE(answer.find(entry), std::string::npos) << entry << "\nin " << answer;
  }
  int entries = 0;
  for (size_t at = answer.find("productName"); at != std::string::npos; at = answer.find("productName", at + 1)) ++entries;
  EXPECT_EQ(entries, 5) << answer;
  EXPECT_EQ(signedIn->WaitForLine("called "),
            R"(called {"international":false,"ipcTimeout":3000,"source":")" + Name("A") + R"("})");
  (void)bridge->Run("ping settle");
  EXPECT_EQ(bridge->Count("answer account.getMultiAppUserInfo "), 1);
}

TEST_F(EmberAccountE2ETest, OfficeUserInfoIsTheOfficeSuitesUserOrTheReasonItHasNone) {
  auto bridge = Bridge();
  EXPECT_EQ(bridge->AsynCall("account.getOfficeUserInfo", "{}"), R"({"msg":"getUserInfo failed","result":"fail"})");
  {
    auto office = Peer("pdf", true);
    ASSERT_NE(office->ConnId(), "") << "another test's pdf holds the name:\n"
                                    << office->Child().Stdout() << office->Child().Stderr();
    EXPECT_EQ(office->Run(R"(addTask getAuthorizedUserInfoOffice T reply {"bResult":true,"nickName":"Oz","userId":"3003"})"),
              "addTask true\n");
    EXPECT_EQ(bridge->AsynCall("account.getOfficeUserInfo", "{}"),
              R"({"data":{"bResult":true,"nickName":"Oz","result":"ok","userId":"3003"},"msg":"success","result":"ok"})");
    EXPECT_EQ(office->WaitForLine("called "),
              R"(called {"international":false,"ipcTimeout":3000,"source":")" + Name("A") + R"("})");
  }
  auto office = Peer("pdf", true);
  // What the peer said of its channel tells which holder of the name it met.
  ASSERT_NE(office->ConnId(), "") << office->Child().Stdout() << office->Child().Stderr();
  EXPECT_EQ(office->Run(R"(addTask getAuthorizedUserInfoOffice T reply {"bResult":false,"reason":"not auto login"})"),
            "addTask true\n");
  EXPECT_EQ(bridge->AsynCall("account.getOfficeUserInfo", "{}"), R"({"msg":"not auto login","result":"fail"})");
}

TEST_F(EmberAccountE2ETest, TheAccountListMarksTheCurrentAccountAndTheOfficeUserMustBeANewOne) {
  SignedIn("1001");
  service_.Reply("/pfx/passport/api/switch_users",
                 R"({"result":"ok","data":{"login_account_num_limit":5,"users":[)"
                 R"({"userid":"1001","nickname":"Ann","is_current":true,"is_login":true},{"userid":"2002","nickname":"Bob"}]}})");
  service_.Reply("/pfx/p/auth/check", R"({"result":"ok","userid":1001,"nickname":"Ann","regtime":"1700000000"})");
  auto bridge = Bridge();
  EXPECT_EQ(bridge->AsynCall("account.updateAccountInfo", "{}"), R"({"msg":"","result":"ok"})") << bridge->Output();
  // Each entry is a JSON text of its own; only the current account's has the three more members.
  const auto text = [](std::string json) {
    for (size_t at = json.find('"'); at != std::string::npos; at = json.find('"', at + 2)) json.insert(at, "\\");
    return "\"" + json + "\"";
  };
  const std::string common =
      R"("avatar_url":"","company_custom_domain":"","company_id":"","company_logo":"","company_name":"",)"
      R"("is_company_account":false,)";
  const std::string current =
      R"({"avatar_url":"","coa_Id":"","company_custom_domain":"","company_id":"","company_logo":"","company_name":"",)"
      R"("is_company_account":false,"is_current":true,"is_login":true,"keep_online":true,"link_text":"","link_url":"",)"
      R"("login_account_limit":5,"loginmode":"","logout_reason":"","need_tfa":false,"nickname":"Ann","reason":"",)"
      R"("reg_time":"1700000000","session_status":"","status":"","userid":"1001"})";
  const std::string other = "{" + common +
                            R"("is_current":false,"is_login":false,"link_text":"","link_url":"",)"
                            R"("login_account_limit":5,"loginmode":"","logout_reason":"","need_tfa":false,"nickname":"Bob",)"
                            R"("reason":"","session_status":"","status":"","userid":"2002"})";
  EXPECT_EQ(bridge->Call("account.getAccountListInfo", "{}"),
            R"({"data":{"accountListInfo":[)" + text(current) + "," + text(other) + R"(]},"msg":"success","result":"ok"})");

  auto office = Peer("velo", true);
  ASSERT_NE(office->ConnId(), "") << "another test's velo holds the name:\n"
                                  << office->Child().Stdout() << office->Child().Stderr();
  EXPECT_EQ(office->Run(R"(addTask getAuthorizedUserInfoOffice T reply {"bResult":true,"userId":"2002"})"), "addTask true\n");
  EXPECT_EQ(bridge->AsynCall("account.getOfficeUserInfo", "{}"), R"({"msg":"already logined user","result":"fail"})");
}

}  // namespace
}  // namespace tests::e2e
