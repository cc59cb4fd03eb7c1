#include "quillo/memory/manager/manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "quillo/memory/manager/manager_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"

namespace quillo::memory::manager::testing {
namespace {

using ManagerLifecycleTest = ManagerTest;

TEST_F(ManagerLifecycleTest, RunRefusesABlankDeviceWithoutReadingSettings) {
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  const int before = settings_.calls.load();
  base::Error err = mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = " \t "});
  EXPECT_EQ(err.Text(), "memory orchestrator: empty device id");
  EXPECT_EQ(settings_.calls.load(), before);
}

TEST_F(ManagerLifecycleTest, RunBeforeStartAndAfterStopIsNotRunning) {
  EXPECT_EQ(mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = "dev"}).Text(),
            "memory orchestrator: not running");
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  EXPECT_EQ(mgr_->Start(base::Context::Background()).Text(), "memory manager: already started");
  mgr_->Stop();
  EXPECT_EQ(mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = "dev"}).Text(),
            "memory orchestrator: not running");
  EXPECT_EQ(mgr_->Start(base::Context::Background()).Text(), "memory manager: already closed");
}

TEST_F(ManagerLifecycleTest, StartWithoutDependenciesFails) {
  MemoryJobManager bare(nullptr, &settings_, &runner_);
  EXPECT_EQ(bare.Start(base::Context::Background()).Text(), "memory manager: dependencies unavailable");
}

TEST_F(ManagerLifecycleTest, StartThatCannotReadSettingsLeavesTheManagerNew) {
  settings_.err = base::New("config unreadable");
  EXPECT_EQ(mgr_->Start(base::Context::Background()).Text(), "config unreadable");
  settings_.err = {};
  EXPECT_OK(mgr_->Start(base::Context::Background()));
}

TEST_F(ManagerLifecycleTest, DisabledGenerationSkipsThePass) {
  settings_.Set(Settings{});  // generate_memories absent
  runner_.candidates = {Session("a")};
  runner_.SetWatermark("a", "5");
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  std::string log = testsupport::CaptureLog([&] {
    EXPECT_OK(mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = "dev"}));
    EXPECT_OK(mgr_->Close());
  });
  auto skipped = LogLines(log, "memory orchestration skipped");
  ASSERT_EQ(skipped.size(), 1u) << log;
  EXPECT_TRUE(Has(skipped[0], R"("status":"skipped_disabled")")) << skipped[0];
  EXPECT_TRUE(Has(skipped[0], R"("level":"info")")) << skipped[0];
  EXPECT_TRUE(LogLines(log, "memory orchestration finished").empty());
  EXPECT_EQ(runner_.samples.load(), 0);
}

TEST_F(ManagerLifecycleTest, UnreadableSettingsSkipThePassWithAWarning) {
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  settings_.err = base::New("config unreadable");
  std::string log = testsupport::CaptureLog(
      [&] { EXPECT_OK(mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = "dev"})); });
  auto skipped = LogLines(log, "memory orchestration skipped");
  ASSERT_EQ(skipped.size(), 1u) << log;
  EXPECT_TRUE(Has(skipped[0], R"("status":"skipped_config_error")"));
  auto failed = LogLines(log, "memory operation failed");
  ASSERT_EQ(failed.size(), 1u) << log;
  EXPECT_TRUE(Has(failed[0], R"("operation":"read_memory_settings")"));
}

TEST_F(ManagerLifecycleTest, AcceptedPassReportsItsSettingsAndFinishes) {
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  // A pass run to its end: nothing to distil, no global work.
  std::string log = testsupport::CaptureLog([&] { mgr_->runStartupPass(Ctx(), "current", "dev", On()); });
  auto finished = LogLines(log, "memory orchestration finished");
  ASSERT_EQ(finished.size(), 1u) << log;
  EXPECT_TRUE(Has(finished[0], R"("outcome":"no_runnable_global_work")")) << finished[0];

  log = testsupport::CaptureLog([&] {
    EXPECT_OK(mgr_->Run(Ctx(), {.CurrentSessionID = "current", .DeviceID = " dev "}));
    EXPECT_OK(mgr_->Close());
  });
  auto accepted = LogLines(log, "memory orchestration accepted");
  ASSERT_EQ(accepted.size(), 1u) << log;
  for (const char* want : {R"("max_rollouts_per_startup":2)", R"("source_session_id":"current")",
                           R"("device_scoped":true)", R"("device_id":"dev")", R"("operation":"orchestrate")"}) {
    EXPECT_TRUE(Has(accepted[0], want)) << want << "\n" << accepted[0];
  }
}

TEST_F(ManagerLifecycleTest, CloseTwiceWaitsForThePassAndClosesTheStoreOnce) {
  runner_.candidates = {Session("a")};
  runner_.SetWatermark("a", "5");
  testsupport::Gate sampling, stopped, release;
  runner_.Sample = [&](const base::Context& ctx, const memory::SourceSession&,
                       const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    sampling.Open();
    ctx.Done().Wait();  // the close stops the pass
    stopped.Open();
    EXPECT_TRUE(release.Wait());
    return phase1::Phase1Output{.Noop = true};
  };
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  ASSERT_OK(mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = "dev"}));
  ASSERT_TRUE(sampling.Wait());
  std::atomic<bool> closed{false};
  std::jthread closer([&] {
    EXPECT_OK(mgr_->Close());
    closed = true;
  });
  ASSERT_TRUE(stopped.Wait());
  // The close waits for the pass: the store is still open for it.
  EXPECT_FALSE(closed.load());
  EXPECT_EQ(jobs_->closes.load(), 0);
  release.Open();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_OK(mgr_->Close());
  EXPECT_EQ(jobs_->closes.load(), 1);
  // The pass was cancelled, and its job recorded all the same.
  EXPECT_EQ(Rows("SELECT status FROM jobs WHERE job_key = 'a'"), "error\n");
}

TEST_F(ManagerLifecycleTest, PassCancelledInPhaseOneEndsThere) {
  runner_.candidates = {Session("a")};
  runner_.SetWatermark("a", "5");
  testsupport::Gate sampling;
  runner_.Sample = [&](const base::Context& ctx, const memory::SourceSession&,
                       const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    sampling.Open();
    ctx.Done().Wait();
    return std::unexpected(ctx.Err());
  };
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  std::string log = testsupport::CaptureLog([&] {
    ASSERT_OK(mgr_->Run(Ctx(), {.CurrentSessionID = "s", .DeviceID = "dev"}));
    ASSERT_TRUE(sampling.Wait());
    mgr_->Stop();
    EXPECT_OK(mgr_->Close());
  });
  auto finished = LogLines(log, "memory orchestration finished");
  ASSERT_EQ(finished.size(), 1u) << log;
  EXPECT_TRUE(Has(finished[0], R"("outcome":"canceled_after_p1")")) << finished[0];
  EXPECT_TRUE(LogLines(log, "memory global phase decision").empty());
  EXPECT_EQ(runner_.consolidations.load(), 0);
  // The cancelled job was still recorded, with the detached context.
  EXPECT_EQ(Rows("SELECT status FROM jobs WHERE job_key = 'a'"), "error\n");
  auto lines = recorder_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "counter app_server_memory_jobs_total 1 stage1 canceled"),
            lines.end());
}

TEST_F(ManagerLifecycleTest, StartRecoversLeasesAndPrunesButRunsNoPass) {
  ASSERT_OK(db_->EnqueueJob(Ctx(), JobKindStage1, "old", "3"));
  auto claimed = db_->ClaimStage1Candidate(
      Ctx(), {.SessionID = "old", .InputWatermark = "3", .WorkerID = "w", .Lease = std::chrono::seconds(10)});
  ASSERT_OK(claimed);
  Advance(std::chrono::seconds(11));
  std::string log = testsupport::CaptureLog([&] { ASSERT_OK(mgr_->Start(base::Context::Background())); });
  auto recovered = LogLines(log, "expired memory job leases recovered");
  ASSERT_EQ(recovered.size(), 1u) << log;
  EXPECT_TRUE(Has(recovered[0], R"("recovered_count":1)"));
  EXPECT_EQ(runner_.samples.load(), 0);
}

// claimAs claims the stage-1 jobs of sessions at watermark 5 for an hour, as the process that
// holder names would have: a server before this one, or one beside it on the same data.
void claimAs(const std::string& dbPath, const base::Clock* clock, const std::string& holder,
             std::initializer_list<std::string> sessions) {
  auto other = OpenStoreContext(Ctx(), dbPath, {.Clock = clock, .Holder = holder});
  ASSERT_OK(other);
  for (const auto& s : sessions) {
    auto c = (*other)->ClaimStage1Candidate(
        Ctx(),
        {.SessionID = s, .InputWatermark = "5", .WorkerID = "p1-other", .Lease = std::chrono::hours(1)});
    ASSERT_OK(c);
    ASSERT_EQ(c->Outcome, JobClaimOutcome::Claimed) << s;
  }
  ASSERT_OK((*other)->Close());
}

TEST_F(ManagerLifecycleTest, StartReleasesAKilledServersClaimsWhichAreRetriedAfterTheirDelay) {
  for (const char* id : {"a", "b", "new"}) {
    runner_.candidates.push_back(Session(id));
    runner_.SetWatermark(id, "5");
  }
  const std::string dbPath = AccountRoot() + "/memory.db";
  claimAs(dbPath, &clock_, memory::testing::EndedHolder(memory::HolderLockDir(dbPath)), {"a", "b"});
  std::string log = testsupport::CaptureLog([&] { ASSERT_OK(mgr_->Start(base::Context::Background())); });
  auto released = LogLines(log, "memory job claims of ended processes released");
  ASSERT_EQ(released.size(), 1u) << log;
  EXPECT_TRUE(Has(released[0], R"("released_count":2)")) << released[0];
  EXPECT_EQ(Rows("SELECT job_key, status, retry_remaining FROM jobs ORDER BY job_key"),
            "a|error|2\nb|error|2\n");

  // The cap is free: the next pass runs the new session at once; the released jobs wait their delay.
  EXPECT_TRUE(mgr_->runStage1PassWithSettings(Ctx(), "current", "dev", On()));
  EXPECT_EQ(Rows("SELECT job_key, status FROM jobs WHERE kind = 'memory_stage1' ORDER BY job_key"),
            "a|error\nb|error\nnew|done\n");
  Advance(std::chrono::hours(1));
  EXPECT_TRUE(mgr_->runStage1PassWithSettings(Ctx(), "current", "dev", On()));
  EXPECT_EQ(
      Rows("SELECT job_key, status, retry_remaining FROM jobs WHERE kind = 'memory_stage1' ORDER BY job_key"),
      "a|done|2\nb|done|2\nnew|done|3\n");
  EXPECT_EQ(runner_.samples.load(), 3);
}

TEST_F(ManagerLifecycleTest, ALiveServersClaimsSurviveAnotherStartAndKeepCounting) {
  runner_.candidates = {Session("new")};
  runner_.SetWatermark("new", "5");
  const std::string dbPath = AccountRoot() + "/memory.db";
  memory::testing::HeldChild beside(memory::HolderLockDir(dbPath));
  claimAs(dbPath, &clock_, beside.Holder(), {"a", "b"});
  const std::string held = Rows("SELECT job_key, status, ownership_token FROM jobs ORDER BY job_key");
  ASSERT_OK(mgr_->Start(base::Context::Background()));
  EXPECT_EQ(Rows("SELECT job_key, status, ownership_token FROM jobs ORDER BY job_key"), held);
  // Its two claims fill the cap.
  EXPECT_FALSE(mgr_->runStage1PassWithSettings(Ctx(), "current", "dev", On()));
  EXPECT_EQ(runner_.samples.load(), 0);
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM jobs WHERE job_key = 'new'"), "0\n");
}

}  // namespace
}  // namespace quillo::memory::manager::testing
