// Whole-program tests of the bridge library: the real libemberframework.so, loaded from build/lib by
// ember-host as the front end's add-on loads it, with the real libtallylite.so beside it as the
// account library (app.prebuildsPath), under a home of the test's own.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/bridge_host.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

class EmberFrameworkE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("ember-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    storage_ = home_ + "/storage";
    // The application's processes share their channel and signed-in lock by its name.
    app_ = "ember-e2e-" + std::to_string(::getpid());
    // A port of this machine that takes connections and never answers: the account library's
    // start-up requests wait, and nothing leaves the machine.
    silent_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(silent_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(silent_, 64), 0);
    ASSERT_EQ(::getsockname(silent_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    service_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  void TearDown() override {
    (void)base::fs::RemoveAll(home_);
    if (silent_ >= 0) ::close(silent_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", home_}, {"XDG_DATA_HOME", home_ + "/data"}};
  }

  std::string Params() const {
    return R"({"app":{"appName":")" + app_ + R"(","productName":"Ember","version":"2.0","localStoragePath":")" +
           storage_ + R"(","prebuildsPath":")" + BridgeLibDir() + R"("},"network":{"domain":{"account":")" + service_ +
           R"("}}})";
  }

  // Peer signs userId in as another process of the suite would, and makes it the current account.
  void PeerSignsIn(const std::string& userId) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"signin", userId, "qvo_sid=QS-" + userId + ";session"},
          std::vector<std::string>{"set-default", userId}}) {
      std::vector<std::string> all{"--storage", storage_};
      all.insert(all.end(), args.begin(), args.end());
      ChildProcess peer(BinaryPath("tallylite-peer"), all, {});
      const ChildResult r = peer.Wait();
      EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
    }
  }

  std::string home_, storage_, app_, service_;
  int silent_ = -1;
};

TEST_F(EmberFrameworkE2ETest, TheBridgeRunsTheAccountLibraryFromInitToUninit) {
  BridgeHost host(Env());
  EXPECT_EQ(host.Run("call account.logout {}"), "call false\n");  // nothing before init
  ASSERT_EQ(host.Run("init " + Params()), "init true\n") << host.Output();
  EXPECT_EQ(host.Run("init " + Params()), "init true\n");

  // Calls reach the module handlers and answer envelopes.
  EXPECT_EQ(host.Run("call account.logout {}"),
            "call {\"msg\":\"method:logout not support thread safe\",\"result\":\"fail\"}\n");
  EXPECT_EQ(host.Run("call nope.m {}"), "call {\"msg\":\"nope not found\",\"result\":\"fail\"}\n");
  EXPECT_EQ(host.StartAsynCall("account.zzz", "{}"), "asynCall true\n");
  EXPECT_TRUE(host.WaitFor("answer account.zzz {\"msg\":\"method:zzz asynCall failed\",\"result\":\"fail\"}\n"))
      << host.Output();

  // Another process signs in: the account library follows, and the listeners hear of it.
  EXPECT_EQ(host.Run("addListener Account.cookieUpdated"), "addListener 0\n");
  const std::string added = host.Run("addListener account.currentAccountChanged");
  ASSERT_EQ(added.rfind("addListener ", 0), 0u);
  EXPECT_NE(added, "addListener 0\n");
  EXPECT_NE(host.Run("addListener account.cookieUpdated"), "addListener 0\n");
  PeerSignsIn("1001");
  EXPECT_TRUE(host.WaitFor("event account.currentAccountChanged {}\n")) << host.Output();
  EXPECT_TRUE(host.WaitFor("event account.cookieUpdated {}\n")) << host.Output();

  EXPECT_EQ(host.Run("uninit"), "uninit true\n");
  EXPECT_EQ(host.Run("call account.logout {}"), "call false\n");
  EXPECT_EQ(host.Run("uninit"), "uninit false\n");
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
  EXPECT_NE(r.out.find("bye\n"), std::string::npos);

  // The run log of the application was written under the test's data folder.
  const std::string folder = home_ + "/data/Orvane/" + app_ + "/runninglog";
  DIR* dir = ::opendir(folder.c_str());
  ASSERT_NE(dir, nullptr) << folder;
  int files = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string(entry->d_name).rfind(app_ + "_log_", 0) == 0) ++files;
  }
  ::closedir(dir);
  EXPECT_EQ(files, 1);
}

TEST_F(EmberFrameworkE2ETest, AnInitAfterUninitStartsAgain) {
  BridgeHost host(Env());
  EXPECT_EQ(host.Run("init {}"), "init false\n");
  EXPECT_EQ(host.Run("init " + Params()), "init false\n");  // failed until uninit
  EXPECT_EQ(host.Run("uninit"), "uninit true\n");
  ASSERT_EQ(host.Run("init " + Params()), "init true\n");
  EXPECT_EQ(host.Run("uninit"), "uninit true\n");
  ASSERT_EQ(host.Run("init " + Params()), "init true\n");
  EXPECT_EQ(host.StartAsynCall("x", "{}"), "asynCall true\n");
  EXPECT_TRUE(host.WaitFor("answer x {\"msg\":\"Wrong number of arguments\",\"result\":\"fail\"}\n"));
  EXPECT_EQ(host.Run("uninit"), "uninit true\n");
  const ChildResult r = host.Quit();
  EXPECT_TRUE(r.exited && r.exitCode == 0) << r.out << r.err;
}

}  // namespace
}  // namespace tests::e2e
