#include <gtest/gtest.h>

#include <thread>

#include "quillo/memory/manager/manager.h"
#include "quillo/memory/manager/manager_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"

namespace quillo::memory::manager::testing {
namespace {

class Phase2PassTest : public ManagerTest {
 protected:
  // queueGlobal queues the consolidation job at watermark for run (which it creates).
  void queueGlobal(const std::string& watermark, const std::string& run = "run-1") {
    if (!run.empty()) {
      ASSERT_OK(db_->CreateRun(Ctx(), run, "automatic"));
    }
    ASSERT_OK(db_->EnqueueJobForRun(Ctx(), JobKindConsolidateGlobal, GlobalJobKey, watermark, run));
  }
  std::string global() {
    return Rows(
        "SELECT status, input_watermark, last_success_watermark, retry_at, last_error FROM jobs"
        " WHERE kind = 'memory_consolidate_global'");
  }
  std::string step() {
    return testsupport::CaptureLog([&] { mgr_->processGlobalOnceWithSettings(Ctx(), On()); });
  }
  bool hasLine(const std::string& want) {
    auto lines = recorder_->Lines();
    return std::find(lines.begin(), lines.end(), want) != lines.end();
  }
};

TEST_F(Phase2PassTest, SuccessWithinTheCooldownIsDeferredUntilItEnds) {
  queueGlobal("1");
  auto claim = db_->TryClaimGlobalJobWithCooldown(Ctx(), JobKindConsolidateGlobal, "w", std::chrono::hours(1),
                                                  std::chrono::hours(6));
  ASSERT_OK(claim);
  ASSERT_EQ(claim->Outcome, JobClaimOutcome::Claimed);
  ASSERT_OK(db_->CompletePhase2(Ctx(), claim->Claim, {}));
  Advance(std::chrono::hours(2));
  ASSERT_OK(db_->EnqueueJob(Ctx(), JobKindConsolidateGlobal, GlobalJobKey, "2"));
  std::string log = step();
  auto decision = LogLines(log, "memory global phase decision");
  ASSERT_EQ(decision.size(), 1u) << log;
  for (const char* want : {R"("decision":"deferred")", R"("reason":"cooldown")",
                           R"("ready_at":"2025-01-01T06:00:00Z")", R"("phase":"p2")"}) {
    EXPECT_TRUE(Has(decision[0], want)) << want << "\n" << decision[0];
  }
  EXPECT_EQ(runner_.consolidations.load(), 0);
  EXPECT_FALSE(mgr_->globalWorkReady(Ctx(), On()));
}

TEST_F(Phase2PassTest, RefusedClaimsAreDeferredAndTracedExceptStageOnePending) {
  struct Case {
    JobClaimOutcome outcome;
    const char* trace;
  };
  const Case cases[] = {
      {JobClaimOutcome::SkippedStage1Pending, ""},
      {JobClaimOutcome::SkippedCooldown, "p2|skipped_cooldown|global claim skipped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Text(c.outcome));
    TearDown();
    SetUp();
    queueGlobal("1");
    jobs_->globalOutcome = c.outcome;
    std::string log = step();
    auto decision = LogLines(log, "memory global phase decision");
    ASSERT_EQ(decision.size(), 1u) << log;
    EXPECT_TRUE(Has(decision[0], std::string(R"("reason":")") + std::string(Text(c.outcome)) + "\""));
    EXPECT_EQ(Rows("SELECT phase, status, message FROM memory_trace"), c.trace);
  }
}

TEST_F(Phase2PassTest, ConsolidationWithoutCommitFailsAndRetriesInAnHour) {
  queueGlobal("1");
  runner_.Consolidate = [](const base::Context&, const Phase2Options&, const CommitFunc&) {
    return Phase2Result{};
  };
  std::string log = step();
  EXPECT_EQ(global(), "error|1|NULL|1735693200|memory atomic P2 returned without completion\n");
  EXPECT_EQ(Rows("SELECT phase, status, message FROM memory_trace ORDER BY id"),
            "p2|started|global job claimed\n"
            "p2|error|memory atomic P2 returned without completion\n");
  EXPECT_EQ(LogLines(log, "memory phase job failed").size(), 1u) << log;
  EXPECT_TRUE(hasLine("counter app_server_memory_job_retries_total 1 consolidate other"));
  EXPECT_TRUE(hasLine("counter app_server_memory_jobs_total 1 consolidate failure"));
}

TEST_F(Phase2PassTest, RefusedHeartbeatCancelsTheRunAndLostOwnershipIsLogged) {
  queueGlobal("1");
  jobs_->heartbeatErr = base::Errorf("heartbeat: %w", ErrOwnershipLost);
  jobs_->failErr = base::Errorf("fail: %w", ErrOwnershipLost);
  testsupport::Gate running;
  runner_.Consolidate = [&](const base::Context& ctx, const Phase2Options&, const CommitFunc&) {
    running.Open();
    ctx.Done().Wait();
    return Phase2Result{};
  };
  std::string log = testsupport::CaptureLog([&] {
    std::jthread pass([&] { mgr_->processGlobalOnceWithSettings(Ctx(), On()); });
    ASSERT_TRUE(running.Wait());
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    Advance(std::chrono::seconds(90));
    pass.join();
  });
  auto failed = LogLines(log, "memory operation failed");
  ASSERT_EQ(failed.size(), 1u) << log;
  EXPECT_TRUE(Has(failed[0], R"("operation":"fail_p2")")) << failed[0];
  EXPECT_TRUE(LogLines(log, "memory phase retry state persisted").empty());
  EXPECT_FALSE(hasLine("counter app_server_memory_job_retries_total 1 consolidate lease_lost"));
  EXPECT_EQ(Rows("SELECT status, message FROM memory_trace ORDER BY id DESC LIMIT 1"),
            "error|heartbeat: ownership lost\n");
}

TEST_F(Phase2PassTest, CommitCalledAgainConfirmsTheBaselineOnce) {
  queueGlobal("1");
  jobs_->completeFailures = 1;
  runner_.Consolidate = [](const base::Context& ctx, const Phase2Options&, const CommitFunc& commit) {
    Phase2Result r{.Consolidated = true};
    base::Error first = commit(ctx, r);
    EXPECT_EQ(first.Text(), "complete atomic phase2: database is locked");
    EXPECT_OK(commit(ctx, r));
    return r;
  };
  (void)step();
  EXPECT_EQ(runner_.confirms.load(), 1);
  EXPECT_EQ(jobs_->heartbeats.load(), 2);
  EXPECT_EQ(global(), "done|1|1|NULL|NULL\n");
  EXPECT_TRUE(hasLine("counter app_server_memory_jobs_total 1 consolidate success"));
}

TEST_F(Phase2PassTest, FullPassDistilsConsolidatesAndPublishes) {
  runner_.candidates = {Session("a")};
  runner_.SetWatermark("a", "7");
  runner_.Consolidate = [&](const base::Context& ctx, const Phase2Options& opts, const CommitFunc& commit) {
    EXPECT_EQ(opts.MaxInputs, 100);
    auto in = db_->LoadConsolidationInputs(ctx, static_cast<int>(opts.MaxInputs), opts.MaxUnusedDays);
    EXPECT_OK(in);
    Phase2Result r{.Consolidated = true,
                   .SelectedOutputs = in ? in->Rollouts : std::vector<Stage1Output>{},
                   .PublishedDigest = "D",
                   .Publication = SnapshotPublication{{{"memory_summary.md", "core"}}}};
    r.Error = commit(ctx, r);
    return r;
  };
  mgr_->runStartupPass(Ctx(), "current", "dev", On());
  EXPECT_EQ(Rows("SELECT trigger, status, p1_prepared, p2_consolidated, p3_published FROM memory_runs"),
            "automatic|done|1|1|1\n");
  EXPECT_EQ(Rows("SELECT phase, status, payload FROM memory_trace ORDER BY id"),
            "p1|claimed|\n"
            "p1|done|{\"noop\":false,\"watermark\":\"7\"}\n"
            "p2|started|\n"
            "p2|done|\n");
  EXPECT_EQ(Rows("SELECT revision FROM memory_publish_revisions"), "snapshot-1-D\n");
  EXPECT_EQ(Rows("SELECT source_session_id, selected_for_phase2_watermark FROM stage1_outputs"), "a|7\n");
}

}  // namespace
}  // namespace quillo::memory::manager::testing
