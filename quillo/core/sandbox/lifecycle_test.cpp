#include "quillo/core/sandbox/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::sandbox {
namespace {

const base::Context background = base::Context::Background();

TEST(SandboxLifecycleProbe, ReadyOnlyAfterTheOneProbePassed) {
  std::atomic<int> probes = 0;
  auto ready = NewPlatformSandboxLifecycle({}, nullptr, [&](const base::Context&) {
    ++probes;
    return base::Error();
  });
  EXPECT_EQ(ready->SandboxAccountStatus(background), "ready");
  EXPECT_EQ(ready->SandboxAccountStatus(background), "ready");
  EXPECT_EQ(probes, 1);

  std::string log = testsupport::CaptureLog([] {
    auto unavailable = NewPlatformSandboxLifecycle({}, nullptr, [](const base::Context&) {
      return base::New("bwrap: Creating new namespace failed: Operation not permitted");
    });
    EXPECT_EQ(unavailable->SandboxAccountStatus(background), "unavailable");
    EXPECT_TRUE(unavailable->SandboxEnabled())
        << "the switch is the configuration's, the status the machine's";
  });
  EXPECT_NE(log.find("sandbox unavailable: the availability probe failed"), std::string::npos) << log;
  EXPECT_NE(log.find("Creating new namespace failed"), std::string::npos) << log;
}

TEST(SandboxLifecycleProbe, AnAskerThatGivesUpDoesNotStopTheProbe) {
  testsupport::Gate entered, release;
  std::atomic<int> probes = 0;
  auto lc = NewPlatformSandboxLifecycle({}, nullptr, [&](const base::Context& ctx) {
    ++probes;
    entered.Open();
    EXPECT_TRUE(release.Wait());
    return ctx.Err();
  });
  base::Result<std::string> prober;
  std::jthread first([&] { prober = lc->SandboxAccountStatus(background); });
  ASSERT_TRUE(entered.Wait());
  // A second asker waits for the running probe and gives up with its own context.
  auto [ctx, cancel] = base::WithCancel(background);
  cancel();
  EXPECT_EQ(lc->SandboxAccountStatus(ctx), std::unexpected(base::Canceled));
  release.Open();
  first.join();
  EXPECT_EQ(prober, "ready");
  EXPECT_EQ(lc->SandboxAccountStatus(background), "ready");
  EXPECT_EQ(probes, 1);
}

TEST(SandboxLifecycleProbe, TheRealProbeFollowsTheMachine) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  testsupport::TempDir tmp;
  base::Error missing = ProbeSandboxRuntime(background, {.LinuxSandboxExecutable = tmp.Join("no-bwrap")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "sandbox runtime unavailable: missing quillo-linux-sandbox executable path");
  EXPECT_EQ(NewPlatformSandboxLifecycle({.LinuxSandboxExecutable = tmp.Join("no-bwrap")})
                ->SandboxAccountStatus(background),
            "unavailable");
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  EXPECT_OK(ProbeSandboxRuntime(background, {}));
  EXPECT_EQ(NewPlatformSandboxLifecycle({})->SandboxAccountStatus(background), "ready");
}

}  // namespace
}  // namespace quillo::core::sandbox
