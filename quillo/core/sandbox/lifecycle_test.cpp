#include "quillo/core/sandbox/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/clock.h"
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

TEST(SandboxLifecycleProbe, TurnedOffItIsDisabledWithoutProbing) {
  std::atomic<int> probes = 0;
  bool on = false;
  auto lc = NewPlatformSandboxLifecycle(
      {}, [&] { return on; },
      [&](const base::Context&) {
        ++probes;
        return base::New("no namespaces");
      });
  EXPECT_EQ(lc->SandboxAccountStatus(background), "disabled");
  EXPECT_EQ(lc->SandboxUnavailableReason(), "");
  EXPECT_EQ(probes, 0);
  on = true;
  EXPECT_EQ(lc->SandboxAccountStatus(background), "unavailable");
  EXPECT_EQ(lc->SandboxUnavailableReason(), "no namespaces");
  on = false;
  EXPECT_EQ(lc->SandboxAccountStatus(background), "disabled");
  EXPECT_EQ(lc->SandboxUnavailableReason(), "");
}

TEST(SandboxLifecycleProbe, AFailedProbeIsTriedAgainAfterABackOffThatGrows) {
  base::FakeClock clock;
  std::atomic<int> probes = 0;
  auto lc = NewPlatformSandboxLifecycle(
      {}, nullptr,
      [&](const base::Context&) {
        return ++probes < 3 ? base::Errorf("bwrap failed (%d)", int64_t(probes)) : base::Error();
      },
      &clock);
  struct step {
    base::Duration advance;
    std::string state, reason;
    int probes;
  };
  const std::vector<step> steps = {
      {{}, "unavailable", "bwrap failed (1)", 1},
      {ProbeRetryBackoff - std::chrono::milliseconds(1), "unavailable", "bwrap failed (1)", 1},
      {std::chrono::milliseconds(1), "unavailable", "bwrap failed (2)", 2},
      // The back-off has doubled.
      {ProbeRetryBackoff, "unavailable", "bwrap failed (2)", 2},
      {ProbeRetryBackoff, "ready", "", 3},
      {ProbeRetryBackoffLimit, "ready", "", 3},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.Advance(steps[i].advance);
    EXPECT_EQ(lc->SandboxAccountStatus(background), steps[i].state) << i;
    EXPECT_EQ(lc->SandboxUnavailableReason(), steps[i].reason) << i;
    EXPECT_EQ(probes, steps[i].probes) << i;
  }
}

TEST(SandboxLifecycleProbe, AProbeEndsWithinItsAskersDeadlineAndCountsAsFailed) {
  base::FakeClock clock;
  testsupport::Gate entered;
  std::atomic<int> probes = 0;
  auto lc = NewPlatformSandboxLifecycle(
      {}, nullptr,
      [&](const base::Context& ctx) {
        ++probes;
        entered.Open();
        ctx.Done().Wait();
        return ctx.Err();
      },
      &clock);
  // The asker gives the probe two seconds, less than its own bound.
  auto [ctx, cancel] = base::WithTimeout(background, std::chrono::seconds(2), clock);
  base::Result<std::string> got;
  std::jthread asker([&, ctx = ctx] { got = lc->SandboxAccountStatus(ctx); });
  ASSERT_TRUE(entered.Wait());
  clock.Advance(std::chrono::seconds(2));
  asker.join();
  cancel();
  EXPECT_EQ(got, "unavailable");
  EXPECT_EQ(lc->SandboxUnavailableReason(),
            "sandbox probe did not finish within its time: context deadline exceeded");
  EXPECT_EQ(probes, 1);
}

TEST(SandboxLifecycleProbe, AProbeItsAskerCancelsAnswersNothing) {
  std::atomic<int> probes = 0;
  auto [ctx, cancel] = base::WithCancel(background);
  auto lc = NewPlatformSandboxLifecycle({}, nullptr, [&, cancel = cancel](const base::Context& c) {
    if (++probes > 1) return base::Error();
    cancel();  // the asker gives up while its probe runs
    return c.Err();
  });
  EXPECT_EQ(lc->SandboxAccountStatus(ctx), std::unexpected(base::Canceled));
  EXPECT_EQ(lc->SandboxUnavailableReason(), "");
  EXPECT_EQ(lc->SandboxAccountStatus(ctx), std::unexpected(base::Canceled))
      << "a cancelled asker starts none";
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(lc->SandboxAccountStatus(background), "ready");
  EXPECT_EQ(probes, 2);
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
