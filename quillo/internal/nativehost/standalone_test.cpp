#include "quillo/internal/nativehost/standalone.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "adk/sandbox/pty/streams.h"
#include "quillo/internal/nativehost/nativehost_testing.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::internal::nativehost {
namespace {

std::string frame(std::string_view body) {
  const auto n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)} +
         std::string(body);
}

class IdleMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_.Start(base::Context::Background());
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  }
  // ticks moves the clock by n ticks of 10 s and waits until the watch sleeps again after each.
  bool ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(std::chrono::seconds(10));
      if (!clock_.BlockUntilWaiters(1)) return false;
    }
    return true;
  }

  base::FakeClock clock_;
  testing::Lines log_;
  StdinIdleMonitor monitor_{std::chrono::seconds(60), &clock_, log_.Func()};
};

TEST_F(IdleMonitorTest, FramesKeepItAliveAndSilenceEndsItAtTheFirstTickPastTheLimit) {
  for (int round = 0; round < 6; ++round) {  // a frame every 50 s for five minutes
    ASSERT_TRUE(ticks(5));
    monitor_.Touch();
  }
  EXPECT_FALSE(monitor_.Expired().Fired());
  ASSERT_TRUE(ticks(6));  // exactly 60 s of silence is not over the limit
  EXPECT_FALSE(monitor_.Expired().Fired());
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(monitor_.Expired().WaitFor(testsupport::kWaitBound));
  EXPECT_EQ(log_.All(), std::vector<std::string>{"stdin idle for 1m0s, exiting to prevent zombie process"});
}

TEST_F(IdleMonitorTest, AFrameReadWholeTouchesTheMonitorAndAFailedReadDoesNot) {
  base::StringReader in(frame(""));  // a zero-length frame, then the end
  FrameReader read = TouchingFrameReader(in, [] {}, monitor_);
  ASSERT_TRUE(ticks(5));
  clock_.Advance(std::chrono::seconds(5));  // 0:55
  auto empty = read(base::Context::Background());
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");
  clock_.Advance(std::chrono::seconds(5));  // 1:00
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  ASSERT_TRUE(ticks(5));  // 1:50: 55 s after the frame, 110 s after the start
  EXPECT_FALSE(monitor_.Expired().Fired());
  clock_.Advance(std::chrono::seconds(5));  // 1:55
  EXPECT_EQ(read(base::Context::Background()).error().Text(), "read length: EOF");
  clock_.Advance(std::chrono::seconds(5));  // 2:00: 65 s after the frame
  EXPECT_TRUE(monitor_.Expired().WaitFor(testsupport::kWaitBound));
}

TEST(TouchingFrameReaderTest, TheEndOfTheHostsContextEndsAWaitingRead) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  adk::sandbox::pty::PipeReader in(p[0]);
  StdinIdleMonitor monitor(std::chrono::seconds(60));
  FrameReader read = TouchingFrameReader(in, [&in] { (void)in.Close(); }, monitor);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto got = std::async(std::launch::async, [&, c = ctx] { return read(c); });
  cancel();
  ASSERT_EQ(got.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_FALSE(got.get());
  ::close(p[1]);
}

TEST(LogDirTest, LogFolderFromTheEnvironment) {
  struct Case {
    const char* logDir;
    const char* state;
    std::string want;
  } cases[] = {
      {"/logs", "/state", "/logs/app-server"},
      {"", "/state", "/state/Velo Quillo/app-server"},
      {nullptr, nullptr, "/home/u/.local/state/Velo Quillo/app-server"},
  };
  for (const auto& k : cases) {
    auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    testsupport::ScopedEnvSet env;
    env.Set("log_dir", value(k.logDir));
    env.Set("XDG_STATE_HOME", value(k.state));
    env.Set("HOME", "/home/u");
    EXPECT_EQ(LogDir(), k.want) << (k.logDir ? k.logDir : "<unset>");
  }
}

}  // namespace
}  // namespace quillo::internal::nativehost
