// Whole-program tests of the browser native host that quillo embeds when QUILLO_EMBED_NATIVE_HOST
// asks for it: its port file and its loopback HTTP interface while the server runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace tests::e2e {
namespace {

using ::testing::HasSubstr;

// waitCreated waits until a file named name appears in dir.
bool waitCreated(const std::string& dir, const std::string& name, std::chrono::milliseconds bound) {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool found = false;
  if (inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!found && !base::fs::Exists(dir + "/" + name)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    }
    found = base::fs::Exists(dir + "/" + name);
  }
  close(fd);
  return found;
}

class NativeHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-e2e-nh");
    ASSERT_OK(dir);
    home_ = *dir;
    env_ = {{"HOME", home_}, {"XDG_DATA_HOME", home_ + "/data"}, {"log_dir", home_ + "/logs"}};
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }
  std::string portDir() const { return home_ + "/data/Velo Quillo/serverdir"; }
  std::string portFile() const { return portDir() + "/nativehost.port"; }

  std::string home_;
  std::map<std::string, std::string> env_;
};

TEST_F(NativeHostTest, TheEmbeddedHostServesItsLoopbackInterfaceWhileTheServerRuns) {
  env_["QUILLO_EMBED_NATIVE_HOST"] = " Yes ";
  ChildProcess child(BinaryPath("quillo"), {"--stdin"}, env_);
  ASSERT_TRUE(child.Started());
  ASSERT_THAT(Ask(child, kInitialize, "1"), HasSubstr("\"result\""));

  auto text = base::fs::ReadFile(portFile());
  ASSERT_OK(text);
  ASSERT_FALSE(text->empty());
  EXPECT_EQ(text->find_first_not_of("0123456789"), std::string::npos) << *text;
  const int port = std::stoi(*text);

  httplib::Client cli("127.0.0.1", port);
  auto status = cli.Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "{\"pluginConnected\":false}\n");
  auto cdp = cli.Post("/cdp", R"({"method":"Browser.getVersion"})", "application/json");
  ASSERT_TRUE(cdp);
  EXPECT_EQ(cdp->status, 503);
  EXPECT_EQ(cdp->body, "{\"id\":0,\"error\":{\"code\":-32004,\"message\":\"plugin not connected\"}}\n");
  auto end = cli.Post("/session_end", R"({"session_id":"s"})", "application/json");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->body, "{\"ok\":true}\n");
  // A web page's request is refused.
  auto page = cli.Post("/cdp", {{"Origin", "https://site.example"}}, R"({"method":"Browser.getVersion"})", "text/plain");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);

  ASSERT_OK(base::fs::Remove(portFile()));
  ASSERT_TRUE(waitCreated(portDir(), "nativehost.port", std::chrono::seconds(5)));
  EXPECT_EQ(base::fs::ReadFile(portFile()).value_or(""), *text);

  child.CloseStdin();
  ChildResult r = child.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(base::fs::Exists(portFile()));
  const std::string log = AppServerLog(home_);
  EXPECT_THAT(log, HasSubstr("app-server: embedded quillo-nmhost started on http://127.0.0.1:" + *text));
  EXPECT_THAT(log, HasSubstr("[quillo-nmhost] port " + *text + " written to " + portFile()));
  EXPECT_THAT(log, HasSubstr("app-server: embedded quillo-nmhost stopped"));
}

TEST_F(NativeHostTest, SwitchedOffThereIsNoHost) {
  env_["QUILLO_EMBED_NATIVE_HOST"] = "off";
  ChildProcess child(BinaryPath("quillo"), {"--stdin"}, env_);
  ASSERT_TRUE(child.Started());
  ASSERT_THAT(Ask(child, kInitialize, "1"), HasSubstr("\"result\""));
  EXPECT_FALSE(base::fs::Exists(portFile()));
  child.CloseStdin();
  EXPECT_EQ(child.Wait().exitCode, 0);
  EXPECT_FALSE(base::fs::Exists(portFile()));
}

}  // namespace
}  // namespace tests::e2e
