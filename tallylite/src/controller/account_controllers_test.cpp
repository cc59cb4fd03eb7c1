#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tallylite/src/accessbase/gatebase_testing.h"
#include "tallylite/src/controller/account_controller_manager.h"
#include "tallylite/src/controller/refresh_token_controller.h"
#include "tallylite/src/controller/update_info_callback_controller.h"
#include "tallylite/src/data/account_data.h"
#include "tallylite/src/data/account_data_manager.h"
#include "tallylite/src/service/kauthorization_service.h"
#include "tallylite/tallylite_testing.h"
#include "testsupport/temp_dir.h"

namespace tallylite {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

// One canned reply of the fake account service.
struct Reply {
  int status = 200;
  std::string body = R"({"result":"ok"})";
  std::vector<std::string> cookies;  // Set-Cookie values
};

std::vector<std::string> SignInCookies(const std::string& uid) {
  return {"uid=" + uid, "qvo_sid=QS-" + uid + "; Max-Age=86400", "exp=86400", "nexp=3600"};
}

// The account service on this machine: every request is recorded as "<path>[ <body's user_id>]" and
// answered from the replies set per path (a queue per path, its last entry kept).
class ControllersTest : public ::testing::Test {
 protected:
  explicit ControllersTest(bool autoUpdate = true) {
    internal::resetKeyPairForTesting();
    for (const char* path : {"/passport/secure/api/grant_token", "/p/auth/check", "/passport/secure/api/logout",
                             "/passport/secure/api/login", "/passport/secure/api/switch_user",
                             "/passport/secure/api/upgrade"}) {
      server.srv().Post(path, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    }
    for (const char* path : {"/api/v3/mine/corp", "/passport/api/switch_users", "/p/session/correlate",
                             R"(/api/v3/session/app_exchange/.*)"}) {
      server.srv().Get(path, [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    }
    server.Start();
    kernel = std::make_unique<testing::LoggingKernel>(
        QString::fromStdString(dir.path()),
        QVariantMap{
            {"account", QVariantMap{{"autoUpdateAccountInfo", autoUpdate}}},
            {"network",
             QVariantMap{{"domain", QVariantMap{{"account", QString::fromStdString(server.URL(""))}}}}}},
        KAccountKernelOptions{.clock = &clock});
    requests.clear();
  }
  ~ControllersTest() override {
    kernel.reset();
    server.Stop();
    internal::resetKeyPairForTesting();
  }

  void answer(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string entry = req.path;
    std::smatch user;
    if (std::regex_search(req.body, user, std::regex(R"re("user_id"\s*:\s*"?([0-9]+))re"))) entry += " " + user[1].str();
    requests.push_back(entry);
    cookies[req.path] = req.get_header_value("Cookie");
    std::vector<Reply>& queue = replies[req.path.starts_with("/api/v3/session/app_exchange/") ? "exchange" : req.path];
    const Reply reply = queue.empty() ? Reply{} : queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    res.status = reply.status;
    for (const std::string& cookie : reply.cookies) res.set_header("Set-Cookie", cookie);
    res.set_content(reply.body, "application/json");
  }
  void setReplies(const std::string& path, std::vector<Reply> queue) {
    std::lock_guard lock(mu);
    replies[path] = std::move(queue);
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return requests;
  }

  // Start starts type with params and a callback that records every answer.
  bool Start(ControlType type, QVariantMap params) {
    params.insert("callbackTask", QVariant::fromValue(CallbackFunction([this](const QVariantMap& result) {
                    answers.push_back(result);
                  })));
    return getAccountControllerMgr()->start(type, params);
  }
  // Run starts type and waits for its one answer.
  QVariantMap Run(ControlType type, QVariantMap params) {
    const size_t before = answers.size();
    (void)Start(type, std::move(params));
    EXPECT_TRUE(testing::WaitFor([&] { return answers.size() > before; }));
    testing::Drain();
    EXPECT_EQ(answers.size(), before + 1);
    return answers.empty() ? QVariantMap() : answers.back();
  }
  KAccountData* current() { return kernel->kernel()->getDataManager()->getCurrentAccount(); }

  testsupport::TempDir dir{"tallylite-controllers-"};
  testing::ScopedFakeDeviceLibrary device;
  LocalServer server;
  std::mutex mu;
  std::vector<std::string> requests;
  std::map<std::string, std::vector<Reply>> replies;  // "exchange" for every exchanged code
  std::map<std::string, std::string> cookies;          // the last Cookie header per path
  std::vector<QVariantMap> answers;
  testing::FakeClock clock;  // the kernel's
  std::unique_ptr<testing::LoggingKernel> kernel;
};

const QVariantMap kUpdated{{"result", "ok"}, {"msg", ""}};

TEST_F(ControllersTest, SignInMakesTheUserCurrentAndAnswersOnceTheRecordsAreIn) {
  setReplies("/passport/secure/api/grant_token", {{200, R"({"result":"ok"})", SignInCookies("7")}});
  setReplies("/p/auth/check", {{200, R"({"result":"ok","userid":7,"nickname":"Ann"})"}});
  setReplies("/passport/api/switch_users",
             {{200, R"({"result":"ok","data":{"users":[{"userid":7},{"userid":8}],"login_account_num_limit":5}})"}});
  EXPECT_EQ(Run(LoginControl, {{"authCode", "c"}, {"codeVerifier", "v"}, {"needInfoReady", true}, {"source", "apiCall"}}),
            kUpdated);
  std::vector<std::string> got = sent();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "/passport/secure/api/grant_token");
  std::sort(got.begin() + 1, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/passport/secure/api/grant_token", "/api/v3/mine/corp", "/p/auth/check",
                                           "/passport/api/switch_users"}));
  ASSERT_TRUE(current()->isLoggedIn());
  EXPECT_EQ(current()->getUserId(), "7");
  EXPECT_EQ(current()->getUserInfo().nickname, "Ann");
  EXPECT_EQ(current()->getAccountListInfo().size(), 2);
}

TEST_F(ControllersTest, SignInWithoutWaitingForTheRecordsIsAnsweredAtOnce) {
  setReplies("/passport/secure/api/grant_token", {{201, R"({"result":"ok"})", SignInCookies("7")}});
  EXPECT_EQ(Run(LoginControl, {{"authCode", "c"}, {"codeVerifier", "v"}}),
            (QVariantMap{{"result", "ok"}, {"msg", "success"}, {"code", 201}}));
  // The records are still read, with nobody to answer.
  EXPECT_TRUE(testing::WaitFor([&] { return sent().size() == 4; }));
}

TEST_F(ControllersTest, SignInFailures) {
  struct Case {
    QVariantMap params;
    QVariantMap answer;
    size_t requests;
  };
  const Case cases[] = {
      {{{"loginType", "ssid"}, {"ssid", "S"}}, {{"result", "fail"}, {"msg", "ssid is empty"}}, 0},
      {{{"loginType", "ssid"}, {"userIds", "1"}}, {{"result", "fail"}, {"msg", "ssid is empty"}}, 0},
      // The type is told apart by exact case: this one is a sign-in by code.
      {{{"loginType", "SSID"}, {"userIds", "1"}, {"ssid", "S"}}, {{"result", "fail"}, {"msg", "authCode is empty"}}, 0},
      {{{"authCode", "c"}}, {{"result", "fail"}, {"msg", "authCode is empty"}}, 0},
      {{{"authCode", "c"}, {"codeVerifier", "v"}}, {{"result", "Denied"}, {"msg", "resopnse empty"}, {"code", 403}}, 1},
  };
  setReplies("/passport/secure/api/grant_token", {{403, R"({"result":"Denied"})"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.keys().join(",").toStdString());
    requests.clear();
    EXPECT_EQ(Run(LoginControl, c.params), c.answer);
    EXPECT_EQ(sent().size(), c.requests);
  }
  EXPECT_FALSE(current()->isLoggedIn());
}

TEST_F(ControllersTest, RecordsUpdate) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  // Nothing asked: answered at once, nothing sent.
  EXPECT_EQ(Run(UpdateAccountInfoControl, {{"updateAccountInfoOption", 0}}), kUpdated);
  EXPECT_TRUE(sent().empty());
  // The option as text fails the check: no answer.
  EXPECT_FALSE(Start(UpdateAccountInfoControl, {{"updateAccountInfoOption", "14"}}));
  EXPECT_TRUE(kernel->log.Has("warning", " param=updateAccountInfoOption type error"));
  EXPECT_TRUE(answers.size() == 1);
  // A failed company record still counts as read.
  setReplies("/api/v3/mine/corp", {{500, R"({"result":"ServerError"})"}});
  EXPECT_EQ(Run(UpdateAccountInfoControl, {{"updateAccountInfoOption", 14}}), kUpdated);
  EXPECT_EQ(sent().size(), 3u);
  // The session first, then the others.
  requests.clear();
  setReplies("/passport/secure/api/grant_token", {{200, R"({"result":"ok"})", SignInCookies("7")}});
  EXPECT_EQ(Run(UpdateAccountInfoControl, {{"updateAccountInfoOption", 15}}), kUpdated);
  ASSERT_EQ(sent().size(), 4u);
  EXPECT_EQ(sent()[0], "/passport/secure/api/grant_token");
  // A failed user record answers with the service's words.
  requests.clear();
  setReplies("/p/auth/check", {{500, R"({"result":"ServerError","msg":"down"})"}});
  EXPECT_EQ(Run(UpdateAccountInfoControl, {{"updateAccountInfoOption", 2}}),
            (QVariantMap{{"result", "ServerError"}, {"msg", "down"}, {"code", 500}}));
}

TEST_F(ControllersTest, AnInvalidAccountIsSignedOutAndTheSignOutAnswers) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  setReplies("/p/auth/check", {{401, R"({"result":"TokenInvalid","msg":"t"})"}});
  setReplies("/passport/secure/api/logout", {{200, R"({"result":"ok"})"}});
  EXPECT_EQ(Run(UpdateAccountInfoControl, {{"updateAccountInfoOption", 2}, {"source", "apiCall"}}),
            (QVariantMap{{"result", "ok"}, {"msg", "success"}, {"code", 200}}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"/p/auth/check", "/passport/secure/api/logout"}));
  EXPECT_TRUE(kernel->log.Has("warning", " handlerLogoutInvalidAccount, userId=7"));
  EXPECT_TRUE(kernel->log.Has("info", " remove userid:7"));
  EXPECT_FALSE(current()->isLoggedIn());
}

TEST_F(ControllersTest, TwoStartsOfOneTypeRunInOrder) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  setReplies("/p/auth/check", {{500, R"({"result":"First"})"}, {500, R"({"result":"Second"})"}});
  EXPECT_TRUE(Start(UpdateAccountInfoControl, {{"updateAccountInfoOption", 2}}));
  EXPECT_TRUE(Start(UpdateAccountInfoControl, {{"updateAccountInfoOption", 2}}));
  EXPECT_TRUE(kernel->log.Has("info", " already have controller running, delay run"));
  ASSERT_TRUE(testing::WaitFor([&] { return answers.size() == 2; }));
  testing::Drain();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].value("result"), "First");
  EXPECT_EQ(answers[1].value("result"), "Second");
}

TEST_F(ControllersTest, SignOutOfSeveralUsersEndsWithTheCurrentOne) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "1"));
  KAccountDataManager* data = kernel->kernel()->getDataManager();
  for (const char* other : {"2", "3"}) {
    KAccountData* account = data->ensureAccount(QString::fromLatin1(other));
    account->setAuthInfo(QList<QNetworkCookie>{QNetworkCookie("uid", other), QNetworkCookie("qvo_sid", "QS")});
  }
  // Each sign-out hands back the session of the current user, the last one none.
  setReplies("/passport/secure/api/logout", {{200, R"({"result":"ok"})", SignInCookies("1")},
                                             {200, R"({"result":"ok"})", SignInCookies("1")},
                                             {200, R"({"result":"ok"})"}});
  EXPECT_EQ(Run(LogoutControl, {{"userIds", "2,1,3"}, {"needInfoReady", true}}),
            (QVariantMap{{"result", "ok"}, {"msg", "success"}, {"code", 200}}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"/passport/secure/api/logout 2", "/passport/secure/api/logout 3",
                                              "/passport/secure/api/logout"}));
  EXPECT_FALSE(current()->isLoggedIn());
  EXPECT_FALSE(data->getAccountByUserId("3")->isLoggedIn());
}

TEST_F(ControllersTest, AFailedSignOutStopsTheChainButClearsItsUser) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "1"));
  KAccountDataManager* data = kernel->kernel()->getDataManager();
  for (const char* other : {"2", "3"}) {
    data->ensureAccount(QString::fromLatin1(other))
        ->setAuthInfo(QList<QNetworkCookie>{QNetworkCookie("uid", other), QNetworkCookie("qvo_sid", "QS")});
  }
  setReplies("/passport/secure/api/logout", {{200, R"({"result":"ok"})", SignInCookies("1")},
                                             {500, R"({"result":"ServerError","msg":"m"})"}});
  EXPECT_EQ(Run(LogoutControl, {{"userIds", "2,3,1"}}),
            (QVariantMap{{"result", "ServerError"}, {"msg", "m"}, {"code", 500}}));
  // The records of the one still signed in are read again, in any order, with nobody to answer.
  EXPECT_TRUE(testing::WaitFor([&] { return sent().size() == 5; }));
  std::vector<std::string> got = sent();
  std::sort(got.begin() + 2, got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"/passport/secure/api/logout 2", "/passport/secure/api/logout 3",
                                           "/api/v3/mine/corp", "/p/auth/check", "/passport/api/switch_users"}));
  EXPECT_FALSE(data->getAccountByUserId("3")->isLoggedIn());
  EXPECT_TRUE(current()->isLoggedIn());
}

TEST_F(ControllersTest, SignOutWithoutASignedInUser) {
  EXPECT_EQ(Run(LogoutControl, {{"userIds", "1"}}), (QVariantMap{{"result", "userNotLogined"}, {"msg", "userNotLogined"}}));
  EXPECT_TRUE(sent().empty());
}

TEST_F(ControllersTest, RefreshIsTriedAgainOnlyAfterTransientFailures) {
  struct Case {
    std::vector<Reply> replies;
    QVariantMap answer;
    size_t attempts;
  };
  const Case cases[] = {
      {{{500, R"({"result":"ServerError","code":500})"}}, {{"result", "fail"}, {"msg", "refresh token fail"}}, 10},
      // The user is signed out, and the sign-out's answer (refused as well here) ends the refresh.
      {{{401, R"({"result":"TokenInvalid"})"}}, {{"result", "fail"}, {"msg", "refresh token fail"}}, 1},
      {{{500, R"({"result":"ServerError"})"}, {200, R"({"result":"ok"})", SignInCookies("7")}},
       {{"result", "ok"}, {"msg", "refresh token finish"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
    requests.clear();
    setReplies("/passport/secure/api/grant_token", c.replies);
    setReplies("/passport/secure/api/logout", {{401, R"({"result":"TokenInvalid"})"}});
    // Refreshes while the session is not due and after another of the user's processes held the
    // signed-in lock: only a forced one goes out.
    EXPECT_EQ(Run(RefreshTokenControl, {{"source", "t"}}), (QVariantMap{{"result", "ok"}, {"msg", "do not neet refresh"}}));
    EXPECT_TRUE(sent().empty());
    const size_t before = answers.size();
    ASSERT_TRUE(Start(RefreshTokenControl, {{"source", "t"}, {"forceRefreshToken", true}}));
    // Every retry waits half a minute on the kernel's clock, and not a moment less.
    size_t retries = 0;
    for (;;) {
      ASSERT_TRUE(testing::WaitFor([&] { return answers.size() > before || clock.Waiting() > 0; }));
      if (clock.Waiting() == 0) break;
      clock.Advance(internal::kRefreshRetryInterval - 1);
      ASSERT_EQ(clock.Waiting(), 1u);
      clock.Advance(1);
      ASSERT_EQ(clock.Waiting(), 0u);
      ++retries;
    }
    testing::Drain();
    ASSERT_EQ(answers.size(), before + 1);
    EXPECT_EQ(answers.back(), c.answer) << answers.back().value("msg").toString().toStdString();
    size_t attempts = 0;
    for (const std::string& r : sent()) attempts += r == "/passport/secure/api/grant_token";
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(retries, c.attempts - 1);
  }
  EXPECT_TRUE(kernel->log.Has("info", " retry update auth info ,try count:10"));
  EXPECT_FALSE(kernel->log.Has("info", " retry update auth info ,try count:11"));
}

// A manager whose record update never starts.
class NoUpdateManager : public KAccountControllerManager {
 public:
  using KAccountControllerManager::KAccountControllerManager;

 protected:
  QPointer<KAccountBaseController> createController(ControlType type) override {
    if (type == UpdateAccountInfoControl) return nullptr;
    return KAccountControllerManager::createController(type);
  }
};

TEST_F(ControllersTest, ARefreshThatCouldNotStartReleasesItsLock) {
  internal::setControllerManagerForTesting(*kernel->kernel(), new NoUpdateManager(nullptr));
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Run(RefreshTokenControl, {{"forceRefreshToken", true}}),
              (QVariantMap{{"result", "fail"}, {"msg", "controller start fail"}}));
  }
  size_t locked = 0;
  for (const std::string& line : kernel->log.Lines()) {
    locked += line.ends_with(" lock refresh process success, start request auth info");
  }
  EXPECT_EQ(locked, 2u);
}

TEST(RenewalIntervalTest, NearExpiryMomentThirtySecondsAtTheLeast) {
  const QDateTime now = QDateTime::currentDateTime();
  struct Case {
    QDateTime last;
    quint64 nearExpire;
    qint64 interval;
  };
  const Case cases[] = {
      {now.addSecs(-600), 3600, 3000000},
      {now.addSecs(-3595), 3600, 30000},
      {now.addSecs(-4000), 3600, 30000},
      {now, 90ULL * 24 * 3600, 2147483647},
      {QDateTime(), 3600, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::renewalInterval(c.last, c.nearExpire, now), c.interval) << c.nearExpire;
  }
}

TEST_F(ControllersTest, RenewalTimerFollowsTheSessionAndTheCurrentAccount) {
  KAccountControllerManager* manager = getAccountControllerMgr();
  // The start-up renewal started it with nobody signed in: connected, not armed.
  auto* scheduled = manager->findChild<KScheduledUpdateTokenController*>();
  ASSERT_NE(scheduled, nullptr);
  EXPECT_FALSE(scheduled->isTimerActive());
  EXPECT_TRUE(manager->start(ScheduledUpdateTokenControl, {{"startTimerImmediately", false}}));
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  EXPECT_TRUE(kernel->log.Has("info", " current account changed, update timer"));
  EXPECT_TRUE(scheduled->isTimerActive());
  EXPECT_NEAR(scheduled->timerInterval(), 3600000, 5000);
  // Started twice, connected once.
  emit kernel->kernel()->authInfoChanged();
  size_t armed = 0;
  for (const std::string& line : kernel->log.Lines()) armed += line.ends_with(" onAuthInfoChanged, update timer");
  EXPECT_EQ(armed, 1u);
  // Signed out: stopped, and a later session change finds nobody to arm it for.
  ASSERT_TRUE(kernel->kernel()->getDataManager()->setCurrentAccount(QList<QNetworkCookie>()));
  EXPECT_FALSE(scheduled->isTimerActive());
  emit kernel->kernel()->authInfoChanged();
  EXPECT_FALSE(scheduled->isTimerActive());
}

TEST(InvalidAccountResultTest, NamesInAnyCaseOnly) {
  const std::pair<const char*, bool> cases[] = {{"tokeninvalid", true}, {"TokenInvalidX", false},  {"USERNOTEXISTS", true},
                                                {"InvalidVelosid", true}, {"PopTokenInvalid", true}, {"userNotLogin", true},
                                                {"StorageDataNotFound", false}, {"", false}};
  for (const auto& [result, invalid] : cases) {
    EXPECT_EQ(KUpdateInfoCallbackController::isInvalideAccountResult(QString::fromLatin1(result)), invalid) << result;
  }
}

class ControllersWithoutAutoUpdateTest : public ControllersTest {
 protected:
  ControllersWithoutAutoUpdateTest() : ControllersTest(false) {}
};

TEST_F(ControllersWithoutAutoUpdateTest, SignInAnswersWithoutReadingTheRecords) {
  setReplies("/passport/secure/api/grant_token", {{200, R"({"result":"ok"})", SignInCookies("7")}});
  EXPECT_EQ(Run(LoginControl, {{"authCode", "c"}, {"codeVerifier", "v"}, {"needInfoReady", true}}),
            (QVariantMap{{"result", "ok"}, {"msg", "success"}, {"code", 200}}));
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(kernel->log.Has("info", " skip update account info, direct callback."));
}

TEST_F(ControllersTest, SwitchToTheCurrentUserSendsNothing) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  EXPECT_EQ(Run(SwitchAccountControl, {{"dstUserId", "7"}}),
            (QVariantMap{{"result", "ok"}, {"msg", "switch userid is current account"}}));
  EXPECT_FALSE(Start(SwitchAccountControl, {{"dstUserId", ""}}));
  EXPECT_TRUE(kernel->log.Has("warning", " param=dstUserId is empty"));
  testing::Drain();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(answers.size(), 1u);
}

TEST_F(ControllersTest, SwitchAdoptsTheTargetsSession) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  setReplies("/passport/secure/api/switch_user", {{202, R"({"result":"ok"})", SignInCookies("8")}});
  EXPECT_EQ(Run(SwitchAccountControl, {{"dstUserId", "8"}}),
            (QVariantMap{{"result", "ok"}, {"msg", "success"}, {"code", 202}}));
  EXPECT_EQ(current()->getUserId(), "8");
  EXPECT_TRUE(current()->isLoggedIn());
  EXPECT_TRUE(testing::WaitFor([&] { return sent().size() == 4; }));
}

TEST_F(ControllersTest, SwitchToAnAccountTheServiceNoLongerKnowsSignsItOut) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7"));
  setReplies("/passport/secure/api/switch_user", {{403, R"({"result":"usernotexists","msg":"gone"})"}});
  // The sign-out of the target hands back the current session.
  setReplies("/passport/secure/api/logout", {{200, R"({"result":"ok"})", SignInCookies("7")}});
  EXPECT_EQ(Run(SwitchAccountControl, {{"dstUserId", "8"}, {"needInfoReady", true}}),
            (QVariantMap{{"result", "usernotexists"}, {"msg", "gone"}, {"code", 403}}));
  // The target is signed out and the records of the unchanged current account read again (by the
  // switch and, as its session comes back, by the sign-out too).
  EXPECT_TRUE(testing::WaitFor([&] { return kernel->log.Has("info", " clear cache userid:8"); }));
  const std::vector<std::string> got = sent();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "/passport/secure/api/switch_user");
  EXPECT_EQ(std::count(got.begin(), got.end(), "/passport/secure/api/logout 8"), 1);
  EXPECT_GE(std::count(got.begin(), got.end(), "/p/auth/check"), 1);
  EXPECT_TRUE(kernel->log.Has("warning", " handlerLogoutInvalidAccount, userId=8"));
  EXPECT_EQ(current()->getUserId(), "7");
}

TEST_F(ControllersTest, UpgradeRefusesSessionIdsThatWouldBreakTheCookieHeader) {
  struct Case {
    QString sid;
    QString sids;
  };
  const Case cases[] = {{"a;uid=1", "b"}, {"a", "b\r\nX-Evil: 1"}, {"a\nb", "c"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Run(UpgradeAccountInfoControl, {{"velo_sid", c.sid}, {"velo_sids", c.sids}}),
              (QVariantMap{{"result", "invalidParams"}, {"msg", "velosid or velosids is invalid"}}));
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(ControllersTest, RandomCodeSignInRunsAnUpgradeThatAnswers) {
  setReplies("exchange", {{200, R"({"result":"ok","session":{"velo_sid":"VS","velo_sids":"VSS"}})"}});
  setReplies("/passport/secure/api/upgrade", {{200, R"({"result":"ok"})", SignInCookies("9")}});
  EXPECT_EQ(Run(RandcodeLoginControl, {{"randcode", "R1"}, {"needInfoReady", true}, {"source", "apiCall"}}), kUpdated);
  const std::vector<std::string> got = sent();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "/api/v3/session/app_exchange/R1");
  EXPECT_EQ(got[1], "/passport/secure/api/upgrade");
  EXPECT_NE(cookies["/passport/secure/api/upgrade"].find("velo_sid=VS;velo_sids=VSS;"), std::string::npos)
      << cookies["/passport/secure/api/upgrade"];
  EXPECT_EQ(current()->getUserId(), "9");
  // The random-code controller is free again at once.
  requests.clear();
  setReplies("exchange", {{200, R"({"result":"ok","session":{"velo_sid":"VS"}})"}});
  EXPECT_EQ(Run(RandcodeLoginControl, {{"randcode", "R2"}}),
            (QVariantMap{{"result", "ok"}, {"msg", "resopnse empty"}, {"code", 200}}));
  EXPECT_EQ(sent(), (std::vector<std::string>{"/api/v3/session/app_exchange/R2"}));
  EXPECT_EQ(Run(RandcodeLoginControl, {}), (QVariantMap{{"result", "fail"}, {"msg", "randcode is empty"}}));
}

TEST_F(ControllersTest, DowngradeAnswersTheSessionBeforeClearingTheAccounts) {
  ASSERT_TRUE(testing::SignIn(kernel->kernel(), "7", {{"velo_sid", "V7"}}));
  current()->updateAccountListInfo({QVariantMap{{"userid", "7"}}, QVariantMap{{"userid", "8"}}}, 5);
  kernel->kernel()->getDataManager()->ensureAccount("8")->setAuthInfo(
      QList<QNetworkCookie>{QNetworkCookie("uid", "8"), QNetworkCookie("qvo_sid", "QS")});
  setReplies("/p/session/correlate", {{200, R"({"result":"ok","code":"X1"})"}});
  setReplies("exchange", {{200, R"({"result":"ok","session":{"userid":"6"}})"},
                          {200, R"({"result":"ok","session":{"userid":"7","velo_sid":"V7"}})"}});
  // Another user in the answer: a failure, nothing cleared.
  EXPECT_EQ(Run(DowngradeAuthInfoControl, {{"source", "apiCall"}}),
            (QVariantMap{{"result", "ok"}, {"msg", "resopnse empty"}, {"code", 200}}));
  EXPECT_TRUE(kernel->log.Has("warning", " userId changed"));
  EXPECT_TRUE(current()->isLoggedIn());
  bool signedInWhenAnswered = false;
  QVariantMap answer;
  QVariantMap params{{"callbackTask", QVariant::fromValue(CallbackFunction([&](const QVariantMap& result) {
                        answer = result;
                        signedInWhenAnswered = current()->isLoggedIn();
                      }))}};
  ASSERT_TRUE(getAccountControllerMgr()->start(DowngradeAuthInfoControl, params));
  ASSERT_TRUE(testing::WaitFor([&] { return !answer.isEmpty(); }));
  EXPECT_EQ(answer, (QVariantMap{{"result", "ok"},
                                 {"code", 200},
                                 {"data", QVariantMap{{"userid", "7"}, {"velo_sid", "V7"}}}}));
  EXPECT_TRUE(signedInWhenAnswered);
  EXPECT_FALSE(current()->isLoggedIn());
  EXPECT_FALSE(kernel->kernel()->getDataManager()->getAccountByUserId("8")->isLoggedIn());
  const std::vector<std::string> got = sent();
  EXPECT_EQ(std::count(got.begin(), got.end(), "/p/session/correlate"), 2);
}

}  // namespace
}  // namespace tallylite
