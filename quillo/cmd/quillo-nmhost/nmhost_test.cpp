#include "quillo/cmd/quillo-nmhost/nmhost.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "adk/sandbox/pty/streams.h"
#include "base/fs.h"
#include "quillo/internal/nativehost/nativehost_testing.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace quillo::cmd::quillo_nmhost {
namespace {

TEST(NMHostVersionTest, EmptyBuildValuesReadAsDefaults) {
  EXPECT_EQ(VersionLine({}), "quillo-nmhost dev (commit unknown, built unknown)");
  EXPECT_EQ(VersionLine({"1.2", "abc", "2026-01-02T03:04:05Z"}), "quillo-nmhost 1.2 (commit abc, built 2026-01-02T03:04:05Z)");
}

TEST(NMHostServeTest, ASilentBrowserEndsTheHostLikeAnyOtherWayOut) {
  testsupport::TempDir dir("nmhost-");
  testsupport::ScopedEnv data("XDG_DATA_HOME", dir.path().c_str());
  const std::string portFile = dir.Join("Velo Quillo/serverdir/nativehost.port");
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  adk::sandbox::pty::PipeReader in(p[0]);  // the browser never writes
  base::FakeClock clock;
  internal::nativehost::testing::Lines log;
  auto frames = std::make_shared<internal::nativehost::testing::Frames>();
  auto served = std::async(std::launch::async, [&] {
    return Serve(base::Context::Background(), {.In = &in,
                                               .Interrupt = [&in] { (void)in.Close(); },
                                               .Clock = &clock,
                                               .Log = log.Func(),
                                               .Stdout = frames});
  });
  ASSERT_TRUE(log.WaitFor("Native host started, reading from plugin..."));
  EXPECT_TRUE(base::fs::Exists(portFile));
  for (int tick = 0; tick < 7; ++tick) {  // the seventh tick is 70 s after the last frame
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(std::chrono::seconds(10));
  }
  ASSERT_EQ(served.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  EXPECT_TRUE(log.Has("stdin idle for 1m0s, exiting to prevent zombie process"));
  EXPECT_FALSE(log.Has("Stdin closed, exiting"));
  EXPECT_FALSE(base::fs::Exists(portFile));  // the host was stopped, not left behind
  EXPECT_EQ(frames->Bodies(), std::vector<std::string>{R"({"type":"connect"})"});
  ::close(p[1]);
}

}  // namespace
}  // namespace quillo::cmd::quillo_nmhost
