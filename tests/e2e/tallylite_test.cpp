// Whole-program tests of the account library: libtallylite.so loaded by its test host
// (tallylite-host, as the bridge loads it) and, for another process of the suite writing the shared
// account files, tallylite-peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/tally_host.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

int tallyMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

size_t tallyCount(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A host follows what another process writes to the account files within milliseconds (a file
// watch, then a read of the file), and another process's write is a short run of tallylite-peer:
// waits for either fail within seconds.
constexpr std::chrono::seconds kFollowBound{5};
constexpr std::chrono::seconds kPeerBound{10};

// What the library logs as its uninit closes its cross-process channel.
constexpr const char* kChannelClosing =
    "log info tallylite void tallylite::KAccountIpcServer::unregisterMethod(const QString&) success, "
    "method=callTask\n"
    "log info tallylite void tallylite::KAccountIpcServer::unregisterMethod(const QString&) success, "
    "method=cancel\n"
    "log info tallylite void tallylite::KAccountIpcServer::unregisterMethod(const QString&) success, "
    "method=getTaskList\n"
    "log info tallylite void tallylite::KAccountIpcServer::unregisterMethod(const QString&) success, "
    "method=resume\n"
    "log info tallylite virtual bool tallylite::KAccountIpcChannelLinux::destory() \n";

class TallyliteE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("tallylite-e2e");
    ASSERT_OK(dir);
    storage_ = *dir;
    // The application's processes share their signed-in lock by its name: one of this test alone.
    app_ = "tally-e2e-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    (void)base::fs::RemoveAll(storage_);
    if (silent_ >= 0) ::close(silent_);
  }

  // silentService is the origin of a port of this machine that takes connections and never answers
  // (the kernel completes them; nobody reads): a host's requests to the account service wait, as they
  // would for a service that is slow, and nothing leaves the machine.
  std::string silentService() {
    if (silent_ < 0) {
      silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      EXPECT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&addr), len), 0);
      EXPECT_EQ(::listen(silent_, 64), 0);
      EXPECT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
      silentPort_ = ntohs(addr.sin_port);
    }
    return "http://127.0.0.1:" + std::to_string(silentPort_);
  }

  // The account service is a silent port of this machine: no request of the host leaves it (the
  // build's default origin would be looked up by name).
  std::string Params(const std::string& more = "") {
    return R"({"app":{"localStoragePath":")" + storage_ +
           R"(","appName":"demo","version":"2.0","productIdentification":"abc")" + more +
           R"(},"network":{"domain":{"account":")" + silentService() + R"("}}})";
  }

  // Peer runs tallylite-peer over the test's storage and returns its output.
  std::string Peer(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--storage", storage_};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess peer(BinaryPath("tallylite-peer"), all, {});
    const ChildResult r = peer.Wait(kPeerBound);
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
    return r.out;
  }

  // SignedIn leaves userId signed in, as a process that signed in would: its data.ini and, with
  // current, its id in default.ini.
  void SignedIn(const std::string& userId, bool current) {
    Peer({"signin", userId, "qvo_sid=QS-" + userId + ";session", "rtk=R", "RTK_x=X"});
    if (current) Peer({"set-default", userId});
  }

  std::string storage_;
  std::string app_;
  int silent_ = -1;
  int silentPort_ = 0;
};

TEST_F(TallyliteE2ETest, ExportsMakeOneKernelThatInitsOnce) {
  TallyHost host(app_);
  EXPECT_EQ(host.Run("GetInterface"), "GetInterface true null\n");
  EXPECT_EQ(host.Run("init {}"), "init no-interface\n");
  EXPECT_EQ(host.Run("InitInterface"), "InitInterface true\n");
  const std::string first = host.Run("GetInterface");
  EXPECT_EQ(host.Run("InitInterface"), "InitInterface true\n");
  EXPECT_EQ(host.Run("GetInterface"), first);
  EXPECT_NE(first, "GetInterface true null\n");

  const std::string init = host.Run("init " + Params());
  EXPECT_NE(init.find("init true\n"), std::string::npos) << init;
  // initFinished comes from the event loop, after init has returned.
  const size_t answered = host.Output().find("init true\n");
  const size_t finished = host.Output().find("event initFinished\n");
  ASSERT_NE(finished, std::string::npos) << host.Output();
  EXPECT_GT(finished, answered);
  EXPECT_NE(init.find("log info tallylite virtual bool tallylite::KAccountKernel::init(const QVariantMap&, "
                      "IBridgeLogProxy*) accountDataPath=" +
                      storage_ +
                      "/account, appVersion=abc%3A2.0, "
                      "userAgent=demo/2.0\n"),
            std::string::npos)
      << init;
  // The start-up renewal begins with the token refresh, which finds nobody signed in.
  EXPECT_NE(init.find("KRefreshTokenController::startImp(const tallylite::ExtParamsType&) account is nullptr "
                      "or not logined\n"),
            std::string::npos)
      << init;
  EXPECT_EQ(init.find("not found controllper"), std::string::npos) << init;

  EXPECT_EQ(host.Run("init " + Params()), "init false\n");
  EXPECT_EQ(tallyCount(host.Output(), "event initFinished\n"), 1u);

  EXPECT_EQ(host.Run("createTaskScheduler null"),
            "log warning tallylite virtual tallylite::ITaskScheduler* "
            "tallylite::KAccountKernel::createTaskScheduler("
            "QObject*) const createTaskScheduler requires a non-null parent\n"
            "createTaskScheduler null\n");
  EXPECT_EQ(host.Run("createTaskScheduler parent"), "createTaskScheduler object\n");
  EXPECT_EQ(host.Run("services"),
            "services taskScheduler=1 taskService=1 loginService=1 authorizationService=1 cookieFactory=1 "
            "infoCollectHandler=0 accessbaseService=1 domainMgr=1\n");
  EXPECT_EQ(host.Run("electronAppNames"), "electronAppNames \n");
  EXPECT_NE(host.Run("account").find("\"isLoggedIn\":false"), std::string::npos);

  // The task server's methods go, then the channel closes.
  EXPECT_EQ(host.Run("uninit"), std::string(kChannelClosing) + "uninit done\n");
  EXPECT_EQ(host.Run("account"), "account null\n");
  EXPECT_EQ(host.Run("services"),
            "services taskScheduler=0 taskService=0 loginService=0 authorizationService=0 cookieFactory=0 "
            "infoCollectHandler=0 accessbaseService=0 domainMgr=1\n");
  EXPECT_EQ(host.Run("UninitInterface"), "UninitInterface true\n");
  EXPECT_EQ(host.Run("GetInterface"), "GetInterface true null\n");
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
  EXPECT_NE(r.out.find("bye\n"), std::string::npos);
}

TEST_F(TallyliteE2ETest, LibraryLoadedAgainStartsAfresh) {
  SignedIn("1001", true);
  TallyHost host(app_);
  EXPECT_NE(host.Init(Params()).find("event currentAccountChanged 1001\n"), std::string::npos);
  EXPECT_EQ(host.Run("reload"), std::string(kChannelClosing) + "loaded\n");
  EXPECT_EQ(host.Run("GetInterface"), "GetInterface true null\n");
  const std::string again = host.Init(Params());
  EXPECT_NE(again.find("init true\n"), std::string::npos) << again;
  EXPECT_NE(again.find("event currentAccountChanged 1001\n"), std::string::npos) << again;
  ASSERT_NE(again.find("event initFinished\n"), std::string::npos) << again;
  EXPECT_GT(again.find("event initFinished\n"), again.find("init true\n")) << again;
  EXPECT_NE(host.Run("account").find(R"("isLoggedIn":true)"), std::string::npos);
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteE2ETest, InternationalEditionKeepsItsOwnFolder) {
  TallyHost host(app_);
  EXPECT_NE(host.Init(Params(R"(,"international":true)")).find("init true\n"), std::string::npos);
  EXPECT_TRUE(base::fs::Exists(storage_ + "/account_international/default.ini"));
  EXPECT_FALSE(base::fs::Exists(storage_ + "/account"));
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteE2ETest, DefaultAccountOfTheSharedFilesIsCurrentAndFollowed) {
  SignedIn("1001", true);
  SignedIn("22", false);
  // The account files hold credentials: private to the user.
  EXPECT_EQ(tallyMode(storage_ + "/account/1001/data.ini"), 0600);
  EXPECT_EQ(tallyMode(storage_ + "/account/default.ini"), 0600);
  EXPECT_EQ(tallyMode(storage_ + "/account/1001"), 0700);
  EXPECT_EQ(tallyMode(storage_ + "/account"), 0700);
  auto data = base::fs::ReadFile(storage_ + "/account/1001/data.ini");
  ASSERT_OK(data);
  EXPECT_EQ(data->find("QS-1001"), std::string::npos);

  TallyHost host(app_);
  const std::string init = host.Init(Params());
  EXPECT_NE(init.find("event currentAccountChanged 1001\n"), std::string::npos) << init;
  const std::string account = host.Run("account");
  EXPECT_NE(account.find(R"("userId":"1001")"), std::string::npos) << account;
  EXPECT_NE(account.find(R"("isLoggedIn":true)"), std::string::npos) << account;
  EXPECT_NE(account.find(R"("qvoSid":"QS-1001")"), std::string::npos) << account;
  EXPECT_NE(account.find(R"("bSession":true)"), std::string::npos) << account;
  EXPECT_NE(account.find(R"("refreshTokenList":{"RTK_x":"X"})"), std::string::npos) << account;

  // Another process rewrites "userId" three times (each a new file renamed over the old one): the
  // host follows every time.
  for (const std::string id : {"22", "333", "1001"}) {
    Peer({"set-default", id});
    ASSERT_TRUE(host.WaitForNext("event currentAccountChanged " + id + "\n", kFollowBound)) << id << "\n"
                                                                                            << host.Output();
  }
  EXPECT_EQ(tallyCount(host.Output(), "event currentAccountChanged 1001\n"), 2u);
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteE2ETest, RecordsAnotherProcessWritesAreReloaded) {
  SignedIn("1001", true);
  TallyHost host(app_);
  EXPECT_NE(host.Init(Params()).find("event currentAccountChanged 1001\n"), std::string::npos);
  Peer({"set-user", "1001", R"({"nickname":"Ann","userid":"1001"})"});
  ASSERT_TRUE(host.WaitForNext("event userInfoChanged\n", kFollowBound)) << host.Output();
  EXPECT_NE(host.Run("account").find(R"("userInfo":{"nickname":"Ann","userid":"1001"})"), std::string::npos);
  // A new sign-in written by another process reaches the host's sign-in record too, while its
  // start-up token refresh still waits on the silent service.
  Peer({"signin", "1001", "qvo_sid=QS-new"});
  ASSERT_TRUE(host.WaitForNext("event authInfoChanged\n", kFollowBound)) << host.Output();
  EXPECT_NE(host.Run("account").find(R"("qvoSid":"QS-new")"), std::string::npos);
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
}

TEST_F(TallyliteE2ETest, SecondSignedInProcessOfAnApplicationKnowsTheFirst) {
  SignedIn("1001", true);
  const std::string mutexLine = "tallylite::KAccountDataManager::ensureLoginMutex() isAnotherProcessRunning=";
  TallyHost first(app_);
  EXPECT_NE(first.Init(Params()).find(mutexLine + "false\n"), std::string::npos) << first.Output();
  TallyHost second(app_);
  EXPECT_NE(second.Init(Params()).find(mutexLine + "true\n"), std::string::npos) << second.Output();
  // Another application's processes have their own lock.
  TallyHost other(app_ + "-other");
  EXPECT_NE(other.Init(Params()).find(mutexLine + "false\n"), std::string::npos) << other.Output();
  // Once the first has ended, a new process is the first again.
  EXPECT_TRUE(first.Quit().exited);
  TallyHost third(app_);
  EXPECT_NE(third.Init(Params()).find(mutexLine + "false\n"), std::string::npos) << third.Output();
  for (TallyHost* host : {&second, &other, &third}) {
    const ChildResult r = host->Quit();
    EXPECT_TRUE(r.exited && r.exitCode == 0) << r.err;
  }
  EXPECT_FALSE(base::fs::Exists("/tmp/__#_TALLYLITE_" + app_ + "_LOGINED_KEY_#__.lock"));
}

}  // namespace
}  // namespace tests::e2e
