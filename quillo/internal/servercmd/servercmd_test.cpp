#include "quillo/internal/servercmd/servercmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::internal::servercmd {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedEnv;

class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("servercmd-config");
    ASSERT_OK(dir);
    home_ = *dir;
    env_.emplace("HOME", home_.c_str());
  }
  void TearDown() override {
    env_.reset();
    (void)base::fs::RemoveAll(home_);
  }
  std::string home_;
  std::optional<ScopedEnv> env_;
};

TEST_F(LoadConfigTest, EmptyPathMeansTheDefaultPath) {
  auto got = LoadConfig("");
  ASSERT_OK(got);
  EXPECT_EQ(*got, core::DefaultConfig());

  std::string dir = base::fs::Join({home_, ".quillo"});
  ASSERT_OK(base::fs::MkdirAll(dir));
  ASSERT_FALSE(
      base::fs::WriteFile(base::fs::Join({dir, "config.json"}), R"({"log_dir": "/from/default/path"})"));
  got = LoadConfig("");
  ASSERT_OK(got);
  EXPECT_EQ(got->LogDir, "/from/default/path");
}

TEST_F(LoadConfigTest, MissingFileGivesDefaultsAndBadFileFails) {
  auto missing = LoadConfig(base::fs::Join({home_, "none.json"}));
  ASSERT_OK(missing);
  EXPECT_EQ(*missing, core::DefaultConfig());

  std::string bad = base::fs::Join({home_, "bad.json"});
  ASSERT_OK(base::fs::WriteFile(bad, "{"));
  auto got = LoadConfig(bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "parse config: " + bad + ":1:2: unexpected end of JSON input");
}

// fakeServer behaves like the app server: Start blocks until its context ends or Shutdown ran.
class fakeServer : public StdioServer {
 public:
  base::Error startErr, shutdownErr;
  bool startReturnsAtOnce = false;
  std::atomic<int> shutdowns{0};
  std::atomic<bool> shutdownCtxLive{false};
  std::optional<base::Context> shutdownCtx;

  base::Error Start(const base::Context& ctx) override {
    if (!startReturnsAtOnce) {
      base::Signal wake;
      auto a = ctx.Done().OnFire([wake] { wake.Fire(); });
      auto b = stopped_.OnFire([wake] { wake.Fire(); });
      wake.Wait();
    }
    return startErr;
  }
  base::Error Shutdown(const base::Context& ctx) override {
    shutdowns++;
    shutdownCtxLive = !ctx.Err() && !ctx.Deadline().has_value();
    shutdownCtx = ctx;
    stopped_.Fire();
    return shutdownErr;
  }

 private:
  base::Signal stopped_;
};

TEST(RunStdioWithServer, EndOfInputShutsDownAndIgnoresStartsResult) {
  fakeServer server;
  server.startErr = base::New("server context ended");
  base::Signal transportDone;
  std::jthread closer([transportDone] { transportDone.Fire(); });
  base::Error err = runStdioWithServer(base::Context::Background(), server, transportDone);
  EXPECT_OK(err);
  EXPECT_EQ(server.shutdowns, 1);
  EXPECT_TRUE(server.shutdownCtxLive);
  ASSERT_TRUE(server.shutdownCtx.has_value());
  EXPECT_TRUE(server.shutdownCtx->Done().Fired());  // cancelled once shutdown returned
}

TEST(RunStdioWithServer, CancellationShutsDown) {
  fakeServer server;
  server.shutdownErr = base::New("close listeners: busy");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] { cancel(); });
  base::Error err = runStdioWithServer(ctx, server, base::Signal());
  EXPECT_EQ(err.Text(), "close listeners: busy");
  EXPECT_EQ(server.shutdowns, 1);
  EXPECT_TRUE(server.shutdownCtxLive);
}

TEST(RunStdioWithServer, StartReturningEndsTheWaitAndJoinsBothErrors) {
  struct Case {
    base::Error startErr, shutdownErr;
    std::string want;
  };
  const Case cases[] = {
      {base::New("listen: refused"), base::New("shutdown: late"), "listen: refused\nshutdown: late"},
      {base::New("listen: refused"), {}, "listen: refused"},
      {{}, base::New("shutdown: late"), "shutdown: late"},
      {{}, {}, "<nil>"},
  };
  for (const auto& c : cases) {
    fakeServer server;
    server.startReturnsAtOnce = true;
    server.startErr = c.startErr;
    server.shutdownErr = c.shutdownErr;
    base::Error err = runStdioWithServer(base::Context::Background(), server, base::Signal());
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(server.shutdowns, 1);
  }
}

}  // namespace
}  // namespace quillo::internal::servercmd
