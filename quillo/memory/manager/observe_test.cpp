#include <gtest/gtest.h>

#include "quillo/memory/manager/manager.h"
#include "quillo/memory/manager/manager_testing.h"
#include "testsupport/log_capture.h"
#include "testsupport/scoped_env.h"

namespace quillo::memory::manager::testing {
namespace {

using ObserveTest = ManagerTest;

TEST_F(ObserveTest, TraceGoesToEveryRunHoldingTheJobNewestLinkFirst) {
  ASSERT_OK(db_->CreateRun(Ctx(), "r-old", "automatic"));
  ASSERT_OK(db_->CreateRun(Ctx(), "r-new", "automatic"));
  ASSERT_OK(db_->EnqueueJobForRun(Ctx(), JobKindStage1, "a", "5", "r-old"));
  Advance(std::chrono::seconds(1));
  ASSERT_OK(db_->EnqueueJobForRun(Ctx(), JobKindStage1, "a", "5", "r-new"));
  (void)testsupport::CaptureLog([&] {
    mgr_->traceJob(Ctx(), "given", "p1", "a", "5", "done", "stage1 completed", "{}");
    // No run holds the job at this watermark: the given run alone, none without one.
    mgr_->traceJob(Ctx(), "given", "p1", "a", "9", "done", "stage1 completed", "");
    mgr_->traceJob(Ctx(), "", "p1", "a", "9", "done", "stage1 completed", "");
  });
  EXPECT_EQ(Rows("SELECT run_id, job_key, status, payload FROM memory_trace ORDER BY id"),
            "r-new|a|done|{}\nr-old|a|done|{}\ngiven|a|done|\n");
}

TEST_F(ObserveTest, LongIDsAreCutInTheLogAndKeptWholeInTheRow) {
  const std::string key(200, 'k');
  std::string log = testsupport::CaptureLog([&] {
    mgr_->traceJob(Ctx(), "r1", "p1", key, "5", "error", "Authorization: Bearer abc.def.ghi failed", "");
  });
  auto failed = LogLines(log, "memory phase job failed");
  ASSERT_EQ(failed.size(), 1u) << log;
  EXPECT_TRUE(Has(failed[0], "\"job_key\":\"" + std::string(128, 'k') + "...[truncated]\"")) << failed[0];
  EXPECT_FALSE(Has(failed[0], "abc.def.ghi")) << failed[0];
  EXPECT_EQ(Rows("SELECT job_key FROM memory_trace"), key + "\n");
  EXPECT_EQ(Rows("SELECT message FROM memory_trace").find("abc.def.ghi"), std::string::npos);
}

TEST_F(ObserveTest, RefreshFinishesRunsByTheirJobs) {
  struct Case {
    const char* name;
    const char* failedLink;  // the run's watermark of the job that failed for good (its input is 5)
    const char* want;
  };
  const Case cases[] = {
      {"a job failed for good fails the run", "5", "error|boom\n"},
      {"a failure of older input does not", "6", "running|NULL\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_OK(db_->CreateRun(Ctx(), "r1", "automatic"));
    ASSERT_OK(db_->EnqueueJobForRun(Ctx(), JobKindStage1, "a", "5", "r1"));
    ASSERT_OK(db_->EnqueueJobForRun(Ctx(), JobKindStage1, "b", "5", ""));
    Exec(
        "INSERT INTO memory_run_jobs (run_id, kind, job_key, input_watermark, created_at) VALUES (?, ?, ?, "
        "?, 0)",
        {"r1", JobKindStage1, "b", c.failedLink});
    Exec("UPDATE jobs SET status = 'done', last_success_watermark = '5' WHERE job_key = 'a'");
    Exec("UPDATE jobs SET status = 'error', retry_remaining = 0, last_error = 'boom' WHERE job_key = 'b'");
    ASSERT_OK(mgr_->refreshDiagnosticRuns(Ctx()));
    EXPECT_EQ(Rows("SELECT status, error FROM memory_runs"), c.want);
  }
}

TEST_F(ObserveTest, RefreshLeavesRunsWithoutLinksAndWaitingOnConsolidation) {
  ASSERT_OK(db_->CreateRun(Ctx(), "bare", "automatic"));
  ASSERT_OK(db_->CreateRun(Ctx(), "r2", "automatic"));
  ASSERT_OK(db_->EnqueueJobForRun(Ctx(), JobKindConsolidateGlobal, GlobalJobKey, "1", "r2"));
  Exec("UPDATE jobs SET status = 'error', retry_remaining = 0, last_error = 'boom'");
  ASSERT_OK(mgr_->refreshDiagnosticRuns(Ctx()));
  EXPECT_EQ(Rows("SELECT run_id, status FROM memory_runs ORDER BY run_id"), "bare|running\nr2|running\n");
}

TEST(RetryMetricReasonTest, FirstMatchWins) {
  struct Case {
    base::Error err;
    bool storeErr;
    std::string_view want;
  };
  const Case cases[] = {
      {{}, true, "retry"},
      {base::Errorf("x: %w", base::DeadlineExceeded), true, "timeout"},
      {base::Errorf("x: %w", ErrOwnershipLost), true, "lease_lost"},
      {base::New("disk"), true, "store_error"},
      {base::New("disk"), false, "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(retryMetricReason(c.err, c.storeErr), c.want) << c.err.Text();
}

TEST_F(ObserveTest, TimesAreWrittenInUTCWhateverTheLocalZone) {
  testsupport::ScopedTimeZone tz("Asia/Tokyo");
  JobRecord job{.Kind = std::string(JobKindConsolidateGlobal), .RetryAt = At(kT0 + 3600)};
  std::string log = testsupport::CaptureLog(
      [&] { mgr_->logGlobalDecision(Ctx(), "deferred", "retry_backoff", At(kT0 + 7200), job); });
  auto decision = LogLines(log, "memory global phase decision");
  ASSERT_EQ(decision.size(), 1u) << log;
  EXPECT_TRUE(Has(decision[0], R"("retry_at":"2025-01-01T01:00:00Z")")) << decision[0];
  EXPECT_TRUE(Has(decision[0], R"("ready_at":"2025-01-01T02:00:00Z")")) << decision[0];
}

}  // namespace
}  // namespace quillo::memory::manager::testing
