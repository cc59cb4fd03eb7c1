// Whole-program tests of the account library's services: libtallylite.so in its test host, with
// the real device library (libgatelite.so, loaded from the host's prebuilds folder) and a fake
// account service on 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "gatelite/src/signature_testing.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_account_service.h"
#include "tests/e2e/tally_host.h"
#include "tests/e2e/thread_data.h"
#include "testsupport/ok.h"
#include "testsupport/pattern.h"

namespace tests::e2e {
namespace {

using gatelite::testing::DecodeBase64Url;

std::string FromBase64Url(const std::string& text) {
  const auto bytes = DecodeBase64Url(text);
  return std::string(bytes.begin(), bytes.end());
}

// The directory of the built libraries, beside the programs'.
std::string LibDir() {
  const std::string host = BinaryPath("tallylite-host");
  const std::string bin = host.substr(0, host.rfind('/'));
  return bin.substr(0, bin.rfind('/')) + "/lib";
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = text.find(sep, from)) != std::string::npos; from = at + 1) out.push_back(text.substr(from, at - from));
  out.push_back(text.substr(from));
  return out;
}

class TallyliteServicesE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("tallylite-services-e2e");
    ASSERT_OK(dir);
    root_ = *dir;
    storage_ = root_ + "/storage";
    home_ = root_ + "/home";
    ASSERT_OK(base::fs::MkdirAll(home_));
    app_ = "tally-svc-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override { (void)base::fs::RemoveAll(root_); }

  std::map<std::string, std::string> Env() const { return {{"HOME", home_}}; }
  std::string Params(const std::string& account = "") const {
    return R"({"app":{"localStoragePath":")" + storage_ + R"(","prebuildsPath":")" + LibDir() +
           R"(","appName":"demo","version":"2.0","productIdentification":"abc","productName":"Demo"},)" +
           R"("account":{)" + account + R"(},"network":{"domain":{"account":")" + service_.URL("/pfx") + R"("}}})";
  }
  // SignedIn leaves userId signed in and current, as another process of the suite would.
  void SignedIn(const std::string& userId) {
    SignInAsPeer(storage_, userId, {"qvo_sid=QS-" + userId, "itk=IT1", "cv=CV1", "nexp=3600", "exp=86400", "rtk=RT1"});
  }
  static std::string Answer(const std::string& out, const std::string& command) {
    const size_t at = out.rfind("\n" + command + " ");
    const size_t from = at == std::string::npos ? (out.rfind(command + " ", 0) == 0 ? 0 : std::string::npos) : at + 1;
    if (from == std::string::npos) return "(no answer)";
    return out.substr(from + command.size() + 1, out.find('\n', from) - from - command.size() - 1);
  }

  FakeAccountService service_;
  std::string root_, storage_, home_, app_;
};

TEST_F(TallyliteServicesE2ETest, KeyPairIsStoredOnceAndSharedByTheSuitesProcesses) {
  SignedIn("1001");
  std::string jwk;
  {
    TallyHost host(app_, Env());
    ASSERT_NE(host.Init(Params()).find("init true\n"), std::string::npos) << host.Output();
    jwk = Answer(host.Run("publicKey"), "publicKey");
    EXPECT_TRUE(testsupport::Matches(jwk, "[A-Za-z0-9_-]+")) << jwk;
    EXPECT_TRUE(testsupport::Matches(FromBase64Url(jwk),
                                 R"(\{"crv":"P-256","kty":"EC","x":"[A-Za-z0-9_-]+","y":"[A-Za-z0-9_-]+"\})"))
        << FromBase64Url(jwk);
    EXPECT_NE(host.Output().find("KECDSACrypto init success"), std::string::npos) << host.Output();
    // The device library wrote its key files under the host's home.
    EXPECT_TRUE(base::fs::Exists(home_ + "/.local/share/Orvane"));
    const ChildResult r = host.Quit();
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
  }
  auto ini = base::fs::ReadFile(storage_ + "/account/default.ini");
  ASSERT_OK(ini);
  EXPECT_NE(ini->find("[keypair]"), std::string::npos) << *ini;
  // A value holding "=" is quoted.
  EXPECT_TRUE(testsupport::Contains(*ini, "\npub=\"?@ByteArray\\(.+\\)\"?\n")) << *ini;
  EXPECT_TRUE(testsupport::Contains(*ini, "\npriv=\"?@ByteArray\\(.+\\)\"?\n")) << *ini;
  EXPECT_EQ(ini->find("BEGIN"), std::string::npos);  // protected by the device library

  TallyHost second(app_ + "-2", Env());
  ASSERT_NE(second.Init(Params()).find("init true\n"), std::string::npos);
  EXPECT_EQ(Answer(second.Run("publicKey"), "publicKey"), jwk);
  const ChildResult r = second.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteServicesE2ETest, GrantAuthorizeCodeReachesTheServiceSignedByTheKeyPair) {
  SignedIn("1001");
  TallyHost host(app_, Env());
  ASSERT_NE(host.Init(Params()).find("init true\n"), std::string::npos) << host.Output();
  const std::string jwk = Answer(host.Run("publicKey"), "publicKey");

  service_.Reply("/pfx/passport/secure/api/grant_authorize_code", R"({"result":"ok","data":{"authorization_code":"X"}})");
  EXPECT_EQ(Answer(host.Run("grantAuthorizeCode append CHALLENGE persistent"), "grantAuthorizeCode"), "sent true");
  EXPECT_EQ(host.WaitForLine("grantAuthorizeCode callback"), "grantAuthorizeCode callback true X") << host.Output();

  // Beside the records the start-up renewal of the signed-in user reads.
  std::vector<Received> received;
  for (const Received& got : service_.Received_()) {
    if (got.path.find("authorize_code") != std::string::npos) received.push_back(got);
  }
  ASSERT_EQ(received.size(), 1u);
  const Received& grant = received[0];
  EXPECT_EQ(grant.method, "POST");
  EXPECT_EQ(grant.path, "/pfx/passport/secure/api/grant_authorize_code");
  EXPECT_EQ(grant.body, R"({"code_challenge":"CHALLENGE","mode":"append","persistent":"persistent"})");
  EXPECT_EQ(grant.headers.at("Content-Type"), "application/json");
  EXPECT_EQ(grant.headers.at("User-Agent"), "demo/2.0");
  EXPECT_TRUE(testsupport::Matches(grant.headers.at("Date"),
                               R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z][a-z] \d{4} \d\d:\d\d:\d\d GMT)"))
      << grant.headers.at("Date");
  const std::string csrf = grant.headers.at("X-CSRFToken");
  EXPECT_TRUE(testsupport::Matches(csrf, "[0-9a-f]{32}")) << csrf;
  const std::vector<std::string> cookies = Split(grant.headers.at("Cookie"), ';');
  EXPECT_EQ(cookies.at(0), "csrf=" + csrf);
  for (const std::string want : {"itk=IT1", "qvo_sid=QS-1001", "uid=1001", "cv=CV1"}) {
    EXPECT_NE(std::find(cookies.begin(), cookies.end(), want), cookies.end()) << want << " in " << grant.headers.at("Cookie");
  }
  // The refresh token goes only to the grant-token endpoint.
  EXPECT_EQ(grant.headers.at("Cookie").find("rtk=RT1"), std::string::npos);

  const std::vector<std::string> token = Split(grant.headers.at("X-Pop-Token"), '.');
  ASSERT_EQ(token.size(), 3u);
  EXPECT_EQ(FromBase64Url(token[0]), R"({"alg":"ES256","typ":"JWT"})");
  EXPECT_TRUE(testsupport::Matches(FromBase64Url(token[1]),
                               R"(\{"cv":"CV1","htm":"POST","htu":"/pfx/passport/secure/api/grant_authorize_code","iat":\d{10}\})"))
      << FromBase64Url(token[1]);
  EXPECT_EQ(token[2].size(), 86u);
  EXPECT_TRUE(gatelite::testing::VerifyDeviceSignature(jwk, token[0] + "." + token[1], token[2]));

  // "OK" is no success.
  service_.Reply("/pfx/passport/secure/api/grant_authorize_code", R"({"result":"OK","data":{"authorization_code":"X"}})");
  EXPECT_EQ(Answer(host.Run("grantAuthorizeCode append CHALLENGE persistent"), "grantAuthorizeCode"), "sent true");
  EXPECT_EQ(host.WaitForLine("grantAuthorizeCode callback"), "grantAuthorizeCode callback false ");

  // Another process's quick sign-in: a duplicate grant for this process's user, answered with the
  // code and its verifier.
  service_.Reply("/pfx/passport/secure/api/grant_authorize_code", R"({"result":"ok","data":{"authorization_code":"Q"}})");
  const std::string called = host.Run(R"(callTask grantAuthorizeCode KDataBridgeService {"userId":"1001"})");
  EXPECT_NE(called.find("callTask grantAuthorizeCode true suspended {}\n"), std::string::npos) << called;
  const std::string answer = host.WaitForLine("task grantAuthorizeCode");
  EXPECT_TRUE(testsupport::Matches(answer, R"(task grantAuthorizeCode \{"authCode":"Q","bResult":true,"codeVerifier":"[0-9a-f]{43,128}"\})"))
      << answer;
  EXPECT_EQ(service_.Received_().back().body.find(R"("mode":"duplicate")") != std::string::npos, true);
  EXPECT_NE(service_.Received_().back().body.find(R"("persistent":"session")"), std::string::npos);
  // Another user's process gets nothing.
  EXPECT_NE(host.Run(R"(callTask grantAuthorizeCode KDataBridgeService {"userId":"2002"})")
                .find("login userId not match! quick login userid:2002, current userid:1001\n"),
            std::string::npos);
#if defined(__SANITIZE_ADDRESS__)
  // The host, checked for leaks at its exit, opened no library with thread-local data: neither the
  // account library, nor the device library the key pair is made with, nor what the requests load.
  const std::vector<std::string> openedLate =
      ThreadDataOpenedSince(host.Pid(), ThreadDataLinkedInto(BinaryPath("tallylite-host")));
  EXPECT_TRUE(openedLate.empty()) << "opened after the start: " << base::Join(openedLate, ", ");
#endif
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteServicesE2ETest, CookiesGoOnlyToTheAccountService) {
  SignedIn("1001");
  TallyHost host(app_, Env());
  ASSERT_NE(host.Init(Params()).find("init true\n"), std::string::npos) << host.Output();
  const std::string grant = Answer(host.Run("cookies " + service_.URL("/pfx/passport/secure/api/grant_token")), "cookies");
  std::vector<std::string> names;
  for (const std::string& cookie : Split(grant, ' ')) names.push_back(cookie.substr(0, cookie.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"itk", "appv", "rtk", "kwtid", "qvo_sid", "uid", "cv"})) << grant;
  EXPECT_EQ(Answer(host.Run("cookies https://elsewhere.test/pfx/passport/secure/api/grant_token"), "cookies"), "");
  EXPECT_EQ(Answer(host.Run("webviewCookies https://elsewhere.test/"), "webviewCookies"), "");
  const std::string web = Answer(host.Run("webviewCookies https://account.quillo.example/"), "webviewCookies");
  EXPECT_EQ(web, "itk=IT1;account.quillo.example;/pfx/passport appv=abc%3A2.0;account.quillo.example;/pfx/passport");
  // The device access service answers from the device library.
  EXPECT_NE(Answer(host.Run("deviceInfo"), "deviceInfo").find(R"("system":"linux")"), std::string::npos);
  EXPECT_EQ(Answer(host.Run("deviceHeader"), "deviceHeader"), "");
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteServicesE2ETest, LoginServiceGivesASignInAddressOnTheTargetsArea) {
  TallyHost host(app_, Env());
  ASSERT_NE(host.Init(Params()).find("init true\n"), std::string::npos) << host.Output();
  // The missing address is named first, then the missing sign-in.
  // (Both answered before the start returns.)
  EXPECT_NE(host.Run("authorizeUrl {}")
                .find("authorizeUrl callback {\"msg\":\"invalidParams\",\"result\":\"invalidParams\"}\n"
                      "authorizeUrl started false\n"),
            std::string::npos);
  EXPECT_NE(host.Run(R"(authorizeUrl {"url":"https://docs.test/"})")
                .find("authorizeUrl callback {\"msg\":\"userNotLogined\",\"result\":\"userNotLogined\"}\n"
                      "authorizeUrl started false\n"),
            std::string::npos);
  ASSERT_TRUE(host.Quit().exited);

  SignedIn("1001");
  TallyHost signedIn(app_, Env());
  ASSERT_NE(signedIn.Init(Params()).find("init true\n"), std::string::npos) << signedIn.Output();
  service_.Reply("/pfx/api/authorization/get_dst_sso_url", R"({"dst_sso_url":"https://area.test/"})");
  service_.Reply("/pfx/passport/secure/api/grant_authorize_code", R"({"result":"ok","data":{"authorization_code":"X"}})");
  EXPECT_EQ(Answer(signedIn.Run(R"(authorizeUrl {"url":"https://docs.test/a?b=1&c=/"})"), "authorizeUrl"),
            "started true");
  const std::string answer = signedIn.WaitForLine("authorizeUrl callback");
  EXPECT_TRUE(testsupport::Matches(
      answer, R"(authorizeUrl callback \{"result":"ok","url":"https://area.test/passport/checkin\?code=X&)"
                         R"(cb=https%3A%2F%2Fdocs.test%2Fa%3Fb%3D1%26c%3D%2F&uid=1001&codeverifier=[0-9a-f]{43,128}"\})"))
      << answer;
  // Beside the records the start-up renewal of the signed-in user reads.
  std::vector<Received> received;
  for (const Received& got : service_.Received_()) {
    if (got.path.find("/api/authorization/") != std::string::npos || got.path.find("authorize_code") != std::string::npos)
      received.push_back(got);
  }
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/pfx/api/authorization/get_dst_sso_url");
  EXPECT_EQ(received[0].query, "dst_url=https://docs.test/a?b=1&c=/");  // one parameter, decoded
  EXPECT_EQ(received[1].path, "/pfx/passport/secure/api/grant_authorize_code");
  const ChildResult r = signedIn.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteServicesE2ETest, MonitoringRecordsReachTheHostsCollectorInOrder) {
  SignedIn("1001");
  TallyHost host(app_, Env());
  ASSERT_NE(host.Init(Params(R"("infoCollect":true)")).find("init true\n"), std::string::npos) << host.Output();
  service_.Reply("/pfx/passport/secure/api/grant_authorize_code", R"({"result":"ok","data":{"authorization_code":"X"}})");
  (void)host.Run("grantAuthorizeCode append C persistent");
  EXPECT_EQ(host.WaitForLine("grantAuthorizeCode callback"), "grantAuthorizeCode callback true X");
  // Its record waits for a collector, which gets it with the next one.
  EXPECT_EQ(Answer(host.Run("collect"), "collect"), "true");
  EXPECT_EQ(Answer(host.Run("collect"), "collect"), "false");
  service_.Reply("/pfx/passport/secure/api/grant_authorize_code", R"({"result":"Busy"})");
  (void)host.Run("grantAuthorizeCode append C persistent");
  const auto record = [](const std::string& result) {
    return std::string(R"(infoc \{"api":"/pfx/passport/secure/api/grant_authorize_code","callsource":"[^"]*","detail":"",)"
                       R"("duration":"\d+","eventname":"rpcmonitor","host":"127.0.0.1","httpcode":200,)"
                       R"("httpmethod":"GrantAuthorizeCode","resulttype":"GrantAuthorizeCode","rpcresult":")") +
           result + R"("\})";
  };
  // The records of the start-up renewal's requests come among them, and a record may be written
  // while another command runs: they are looked for in the whole output, in order.
  size_t from = 0;
  const auto next = [&host, &from]() -> std::string {
    const std::string marker = R"(infoc {"api":"/pfx/passport/secure/api/grant_authorize_code")";
    for (int tries = 0; tries < 2; ++tries) {
      const size_t at = host.Output().find(marker, from);
      if (at != std::string::npos && host.Output().find('\n', at) != std::string::npos) {
        const size_t end = host.Output().find('\n', at);
        from = end + 1;
        return host.Output().substr(at, end - at);
      }
      if (!host.WaitForNext(marker) || !host.WaitForNext("\n")) break;
    }
    return std::string();
  };
  const std::string first = next();
  EXPECT_TRUE(testsupport::Matches(first, record("ok"))) << first;
  const std::string second = next();
  EXPECT_TRUE(testsupport::Matches(second, record("Busy"))) << second;
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

std::vector<std::string> Paths(const std::vector<Received>& received) {
  std::vector<std::string> paths;
  for (const Received& r : received) paths.push_back(r.path);
  return paths;
}

TEST_F(TallyliteServicesE2ETest, SignInReadsTheRecordsBeforeItAnswers) {
  TallyHost host(app_, Env());
  ASSERT_NE(host.Init(Params(R"("autoUpdateAccountInfo":true,"infoCollect":true)")).find("init true\n"), std::string::npos)
      << host.Output();
  // The start-up renewal ran its controllers, finding nobody signed in.
  EXPECT_EQ(host.Output().find("not found controllper"), std::string::npos) << host.Output();
  EXPECT_NE(host.Output().find(" start timer: 0\n"), std::string::npos) << host.Output();
  EXPECT_EQ(Answer(host.Run("collect"), "collect"), "true");
  service_.Cookies("/pfx/passport/secure/api/grant_token",
                   {"uid=1001", "qvo_sid=QS-1001; Max-Age=86400", "exp=86400", "nexp=3600"});
  service_.Reply("/pfx/p/auth/check", R"({"result":"ok","userid":1001,"nickname":"Ann"})");
  EXPECT_EQ(Answer(host.Run(R"(login {"authCode":"c","codeVerifier":"v"})"), "login"), "started true");
  EXPECT_EQ(host.WaitForLine("login callback"), R"(login callback {"msg":"","result":"ok"})");
  std::vector<std::string> paths = Paths(service_.Received_());
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "/pfx/passport/secure/api/grant_token");
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/pfx/passport/secure/api/grant_token", "/pfx/api/v3/mine/corp",
                                             "/pfx/p/auth/check", "/pfx/passport/api/switch_users"}));
  // Four requests and the sign-in itself reach the collector.
  const auto records = [&host] {
    std::vector<std::string> lines;
    for (const std::string& line : Split(host.Output(), '\n')) {
      if (line.rfind("infoc ", 0) == 0) lines.push_back(line);
    }
    return lines;
  };
  int rpc = 0;
  int login = 0;
  const auto count = [&] {
    rpc = 0;
    login = 0;
    for (const std::string& record : records()) {
      rpc += record.find(R"("eventname":"rpcmonitor")") != std::string::npos;
      login += record.find(R"("eventname":"apimonitor")") != std::string::npos &&
               record.find(R"("login")") != std::string::npos;
    }
    return rpc >= 4 && login >= 1;
  };
  while (!count() && !host.WaitForLine("infoc ").empty()) {
  }
  EXPECT_EQ(rpc, 4) << host.Output();
  EXPECT_EQ(login, 1);
  // The session id sign-in needs its ids (answered before the start returns).
  EXPECT_NE(host.Run(R"(login {"loginType":"ssid","ssid":"S"})")
                .find("login callback {\"msg\":\"ssid is empty\",\"result\":\"fail\"}\n"),
            std::string::npos);
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteServicesE2ETest, SwitchSignOutAndUpgradeThroughTheLoginService) {
  SignedIn("1001");
  TallyHost host(app_, Env());
  ASSERT_NE(host.Init(Params()).find("init true\n"), std::string::npos) << host.Output();
  EXPECT_NE(host.Run(R"(switchAccount {"dstUserId":"1001"})")
                .find(R"(switchAccount callback {"msg":"switch userid is current account","result":"ok"})"),
            std::string::npos);
  // A target the service does not know any more is signed out (the service handing the current
  // session back at each sign-out).
  service_.Cookies("/pfx/passport/secure/api/logout", {"uid=1001", "qvo_sid=QS-1001; Max-Age=86400", "nexp=3600"});
  service_.Status("/pfx/passport/secure/api/switch_user", 403);
  service_.Reply("/pfx/passport/secure/api/switch_user", R"({"result":"UserNotExists","msg":"gone"})");
  (void)host.Run(R"(switchAccount {"dstUserId":"1002"})");
  EXPECT_EQ(host.WaitForLine("switchAccount callback"),
            R"(switchAccount callback {"code":403,"msg":"gone","result":"UserNotExists"})");
  // Session ids that would break the Cookie header are refused before anything is sent.
  EXPECT_NE(host.Run(R"(upgradeAccount {"velo_sid":"a;uid=1","velo_sids":"b"})")
                .find(R"(upgradeAccount callback {"msg":"velosid or velosids is invalid","result":"invalidParams"})"),
            std::string::npos);
  // The sign-out of the user, after that of the target.
  (void)host.Run(R"(logout {"userIds":"1001"})");
  EXPECT_EQ(host.WaitForLine("logout callback"), R"(logout callback {"code":200,"msg":"success","result":"ok"})");
  std::vector<std::string> logouts;
  for (const Received& got : service_.Received_()) {
    EXPECT_NE(got.path, "/pfx/passport/secure/api/upgrade");
    if (got.path == "/pfx/passport/secure/api/logout") logouts.push_back(got.body);
  }
  ASSERT_EQ(logouts.size(), 2u);
  EXPECT_NE(logouts[0].find("1002"), std::string::npos) << logouts[0];
  EXPECT_EQ(logouts[1].find("1002"), std::string::npos) << logouts[1];
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

}  // namespace
}  // namespace tests::e2e
