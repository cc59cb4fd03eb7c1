// Whole-program tests of a start of `quillo --stdin` as a newcomer makes it: the first
// conversation of the README leaves a log without warnings or errors, and the process has not
// loaded the libraries it only needs for images, outbound requests, text drawing, Markdown, zip
// archives or mail.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/fake_backend.h"
#include "testsupport/ok.h"

namespace tests::e2e {
namespace {

class StartE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("quillo-start-e2e");
    ASSERT_OK(dir);
    home_ = *dir;
    env_["HOME"] = home_;
    env_["log_dir"] = home_ + "/logs";
    env_["QUILLO_AUTH_FILE"] = home_ + "/auth/auth.json";
    env_["QUILLO_VELO_SID"] = "newcomer-credential";
    // The account is bound over the fake backend, named by the default configuration file.
    cloud_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/.quillo", 0700));
    ASSERT_OK(base::fs::WriteFile(home_ + "/.quillo/config.json", cloud_.ConfigJSON(), 0600));
  }
  void TearDown() override { (void)base::fs::RemoveAll(home_); }

  std::unique_ptr<ChildProcess> StartAndGreet() {
    auto child = std::make_unique<ChildProcess>(
        BinaryPath("quillo"), std::vector<std::string>{"--stdin", "--data-dir", home_ + "/state"}, env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(std::string(kInitialize) + "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }

  std::string home_;
  FakeBackend cloud_;
  std::map<std::string, std::string> env_;
};

TEST_F(StartE2ETest, TheFirstConversationLogsNoWarningOrError) {
  auto child = StartAndGreet();
  child->WriteStdin(Request(2, "session/start", "{}") + "\n" + Request(3, "session/list", "{}") + "\n");
  EXPECT_TRUE(child->WaitForStdout("\"id\":3,")) << child->Stdout();
  EXPECT_TRUE(child->WaitForStdout("\"id\":2,")) << child->Stdout();
  child->CloseStdin();
  const ChildResult done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;

  const std::string log = AppServerLog(home_);
  ASSERT_NE(log.find("session started"), std::string::npos) << log;
  for (const auto& line : Lines(log)) {
    // Among them the built-in skills found beside the program and the machine number of the run
    // ids, which is only made (and cut to its mask, with a warning) at the first run.
    EXPECT_EQ(line.find("level=warning"), std::string::npos) << line;
    EXPECT_EQ(line.find("level=error"), std::string::npos) << line;
  }
}

// A credential at start binds its account, which asks the backend (and so loads the HTTP
// library): the start measured here is the one without.
TEST_F(StartE2ETest, AStartedServerHasNotLoadedTheImageOrHTTPLibraries) {
  env_.erase("QUILLO_VELO_SID");
  auto child = StartAndGreet();
  EXPECT_NE(Ask(*child, Request(2, "config/read", "{}"), "2").find("\"result\""), std::string::npos);
  auto maps = base::fs::ReadFile("/proc/" + std::to_string(child->Pid()) + "/maps");
  ASSERT_OK(maps);
  // They are opened on the first image, the first request, the first text drawn, Markdown read,
  // skill archive made or mail connector made; with them mapped a start costs several times the
  // time and memory.
  for (const char* lib : {"libquillo_imagecodec", "libvips", "libcurl", "libgnutls", "libfreetype", "libcmark-gfm",
                          "libzip", "libquillo_mailmime", "libgmime", "libglib-2.0", "libgpgme"}) {
    EXPECT_EQ(maps->find(lib), std::string::npos) << lib << " is mapped:\n" << *maps;
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
