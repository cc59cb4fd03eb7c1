#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>

#include "quillo/memory/manager/manager.h"
#include "quillo/memory/manager/manager_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/wait.h"

namespace quillo::memory::manager::testing {
namespace {

class Phase1PassTest : public ManagerTest {
 protected:
  void eligible(std::initializer_list<std::string> ids) {
    for (const auto& id : ids) {
      runner_.candidates.push_back(Session(id));
      runner_.SetWatermark(id, "5");
    }
  }
  bool pass() { return mgr_->runStage1PassWithSettings(Ctx(), "current", "dev", On()); }
  std::string runs() {
    return Rows("SELECT trigger, status, p1_prepared, p1_failed, p1_skipped FROM memory_runs");
  }
  std::string trace() {
    return Rows("SELECT phase, job_key, status, message, payload FROM memory_trace ORDER BY id");
  }
};

TEST_F(Phase1PassTest, ClaimsTwoOfThreeAndRunsThemAtTheSameTime) {
  eligible({"a", "b", "c"});
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  runner_.Sample = [&](const base::Context&, const memory::SourceSession& s,
                       const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    std::unique_lock l(mu);
    ++inside;
    cv.notify_all();
    // Both jobs are inside the sampler before either leaves it.
    EXPECT_TRUE(cv.wait_for(l, testsupport::kWaitBound, [&] { return inside == 2; })) << s.SessionID;
    return phase1::Phase1Output{.RolloutSummary = "sum " + s.SessionID, .RolloutSlug = "slug"};
  };
  bool queued = false;
  std::string log = testsupport::CaptureLog([&] { queued = pass(); });
  EXPECT_TRUE(queued);
  auto admission = LogLines(log, "memory candidate admission completed");
  ASSERT_EQ(admission.size(), 1u) << log;
  EXPECT_TRUE(Has(admission[0], R"("candidate_count":2)")) << admission[0];
  EXPECT_TRUE(Has(admission[0], R"("claimed_count":2)")) << admission[0];
  EXPECT_TRUE(Has(admission[0], R"("max_rollouts":2)")) << admission[0];
  EXPECT_EQ(runner_.samples.load(), 2);
  EXPECT_EQ(Rows("SELECT job_key, status FROM jobs WHERE kind = 'memory_stage1' ORDER BY job_key"),
            "a|done\nb|done\n");
  // The run waits for the consolidation its outputs armed.
  EXPECT_EQ(runs(), "automatic|running|2|0|0\n");
  EXPECT_EQ(Rows("SELECT source_session_id, rollout_summary FROM stage1_outputs ORDER BY 1"),
            "a|sum a\nb|sum b\n");
  EXPECT_EQ(runner_.lastFilter.DeviceID, "dev");
  EXPECT_TRUE(runner_.lastFilter.Configured);
}

TEST_F(Phase1PassTest, EmptyBatchClaimsFromTheQueueWithoutARun) {
  ASSERT_OK(db_->EnqueueJob(Ctx(), JobKindStage1, "q", "4"));
  runner_.others = {Session("q")};
  runner_.SetWatermark("q", "4");
  std::string worker;
  runner_.Sample = [&](const base::Context&, const memory::SourceSession& s,
                       const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    worker = Rows("SELECT worker_id FROM jobs WHERE job_key = 'q'");  // the claim's holder, while it runs
    return phase1::Phase1Output{.RolloutSummary = "sum " + s.SessionID, .RolloutSlug = "slug"};
  };
  EXPECT_TRUE(pass());
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(worker.rfind("p1-recovery-", 0), 0u) << worker;
  EXPECT_EQ(Rows("SELECT status FROM jobs WHERE job_key = 'q'"), "done\n");
  EXPECT_EQ(trace(), "");  // no run holds the job: nothing to trace into
}

TEST_F(Phase1PassTest, NoOpCountsPreparedAndSkipped) {
  eligible({"a"});
  runner_.Sample = [](const base::Context&, const memory::SourceSession&,
                      const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    return phase1::Phase1Output{.Noop = true};
  };
  EXPECT_FALSE(pass());
  EXPECT_EQ(runs(), "automatic|done|1|0|1\n");
  EXPECT_EQ(trace(),
            "p1|a|claimed|stage1 job claimed|\n"
            "p1|a|noop|stage1 produced no memory|{\"noop\":true,\"watermark\":\"5\"}\n");
  auto lines = recorder_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "counter app_server_memory_jobs_total 1 stage1 skipped"),
            lines.end());
}

TEST_F(Phase1PassTest, FailedJobCountsARetryWithItsReason) {
  struct Case {
    const char* name;
    base::Error err;
    const char* reason;
  };
  const Case cases[] = {
      {"plain failure", base::New("agent broke"), "other"},
      {"deadline", base::DeadlineExceeded, "timeout"},
      {"claim lost", base::Errorf("sample: %w", ErrOwnershipLost), "lease_lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    eligible({"a"});
    runner_.Sample = [&](const base::Context&, const memory::SourceSession&,
                         const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
      return std::unexpected(c.err);
    };
    std::string log = testsupport::CaptureLog([&] { EXPECT_FALSE(pass()); });
    EXPECT_EQ(runs(), "automatic|running|1|1|0\n");
    EXPECT_EQ(Rows("SELECT status FROM memory_trace ORDER BY id"), "claimed\nerror\n");
    EXPECT_EQ(LogLines(log, "memory stage1 failed").size(), 1u) << log;
    auto state = LogLines(log, "memory phase retry state persisted");
    ASSERT_EQ(state.size(), 1u) << log;
    EXPECT_TRUE(Has(state[0], R"("terminal":false)")) << state[0];
    EXPECT_TRUE(Has(state[0], R"("retry_at":"2025-01-01T01:00:00Z")")) << state[0];
    auto lines = recorder_->Lines();
    const std::string want = std::string("counter app_server_memory_job_retries_total 1 stage1 ") + c.reason;
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

// A job whose failure the store refused (its disk full) still runs under its holder's claim: the
// holder releases it at its next pass that finds the store writing again, not at the lease's end.
TEST_F(Phase1PassTest, AFailureTheStoreRefusedIsWrittenAtTheNextPass) {
  eligible({"a"});
  runner_.Sample = [](const base::Context&, const memory::SourceSession&,
                      const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    return std::unexpected(base::PathErr("write", "/tmp/x", ENOSPC));
  };
  jobs_->failErr = base::PathErr("write", "memory.db-journal", ENOSPC);
  EXPECT_FALSE(pass());
  EXPECT_EQ(Rows("SELECT status FROM jobs WHERE job_key = 'a'"), "running\n");
  // Still full at the next pass: the job stays held, to be written later.
  EXPECT_FALSE(pass());
  EXPECT_EQ(Rows("SELECT status FROM jobs WHERE job_key = 'a'"), "running\n");
  jobs_->failErr = {};
  std::string log = testsupport::CaptureLog([&] { EXPECT_FALSE(pass()); });
  EXPECT_EQ(Rows("SELECT status, lease_until IS NULL, last_error FROM jobs WHERE job_key = 'a'"),
            "error|1|write /tmp/x: no space left on device\n");
  EXPECT_EQ(LogLines(log, "memory stage1 failure written after the store refused it").size(), 1u) << log;
  // Written once: a later pass has nothing left to write.
  log = testsupport::CaptureLog([&] { EXPECT_FALSE(pass()); });
  EXPECT_TRUE(LogLines(log, "memory stage1 failure written after the store refused it").empty()) << log;
}

TEST_F(Phase1PassTest, ClaimsRunWhenTheRunCannotBeRecorded) {
  eligible({"a"});
  jobs_->createRunErr = base::New("disk full");
  std::string log = testsupport::CaptureLog([&] { EXPECT_TRUE(pass()); });
  auto failed = LogLines(log, "memory operation failed");
  ASSERT_EQ(failed.size(), 1u) << log;
  EXPECT_TRUE(Has(failed[0], R"("operation":"claim_automatic_stage1")")) << failed[0];
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(Rows("SELECT status FROM jobs WHERE job_key = 'a'"), "done\n");
}

}  // namespace
}  // namespace quillo::memory::manager::testing
