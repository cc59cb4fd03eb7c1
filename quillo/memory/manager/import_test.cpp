#include <gtest/gtest.h>

#include <thread>

#include "quillo/memory/manager/manager.h"
#include "quillo/memory/manager/manager_testing.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"

namespace quillo::memory::manager::testing {
namespace {

class ImportTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    runner_.others = {memory::SourceSession{.SessionID = "I", .SessionType = "tandem_memory_import"},
                      Session("C")};
    runner_.SetWatermark("I", "9");
    runner_.SetWatermark("C", "3");
    ASSERT_OK(mgr_->Start(base::Context::Background()));
  }
  void addTask(const std::string& watermark, int64_t failures = 0) {
    Exec(
        "INSERT INTO memory_import_tasks (source_session_id, watermark, status, failures) VALUES ('I', ?, "
        "'queued', ?)",
        {watermark, failures});
  }
  // attempt claims the due task and processes it under ctx.
  void attempt(const base::Context& ctx = Ctx()) {
    auto task = mgr_->claimImportTask(Ctx(), "tok-" + std::to_string(++tokens_));
    ASSERT_OK(task);
    ASSERT_TRUE(task->has_value());
    mgr_->processImportTask(ctx, **task, [this](const base::Context&, const std::string& id) {
      notified_.push_back(id);
      return base::Error{};
    });
  }
  std::string task() {
    return Rows(
        "SELECT watermark, status, failures, next_attempt_at - ?, lease_until, lease_token, error_code"
        " FROM memory_import_tasks",
        {static_cast<int64_t>(
            std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count())});
  }
  int tokens_ = 0;
  std::vector<std::string> notified_;
};

TEST_F(ImportTest, QueueNeedsTheWorkerWhichStartsOnce) {
  auto [res, err] = mgr_->QueueImport(Ctx(), "I", false);
  EXPECT_EQ(err.Text(), "memory import: worker unavailable");
  EXPECT_EQ(mgr_->StartImportWorker(nullptr).Text(), "memory import: worker unavailable");
  auto notify = [](const base::Context&, const std::string&) { return base::Error{}; };
  EXPECT_OK(mgr_->StartImportWorker(notify));
  EXPECT_OK(mgr_->StartImportWorker(notify));
  EXPECT_EQ(mgr_->QueueImport(Ctx(), " ", false).second.Text(), "memory import: empty source");
}

TEST_F(ImportTest, GreaterWatermarkByValueResetsTheRow) {
  testsupport::Gate entered, release;
  settings_.Hold = [&] {
    entered.Open();
    EXPECT_TRUE(release.Wait());
  };
  ASSERT_OK(mgr_->StartImportWorker([](const base::Context&, const std::string&) { return base::Error{}; }));
  auto [first, err] = mgr_->QueueImport(Ctx(), "I", false);
  ASSERT_OK(err);
  EXPECT_EQ(first,
            (ImportResult{.SessionID = "I", .Status = "waiting_memory", .Watermark = "9", .ErrorCode = ""}));
  ASSERT_TRUE(entered.Wait());  // the worker holds the task at 9
  EXPECT_EQ(Rows("SELECT watermark, status FROM memory_import_tasks"), "9|running\n");
  Exec("UPDATE memory_import_tasks SET failures = 2");
  runner_.SetWatermark("I", "12");  // 12 sorts before 9 as text
  ASSERT_OK(mgr_->QueueImport(Ctx(), "I", false).second);
  EXPECT_EQ(Rows("SELECT watermark, status, failures, lease_token FROM memory_import_tasks"),
            "12|queued|0|\n");
  release.Open();
  // Close waits for the worker: it may take the requeued task and read the settings again, which
  // reach the gates of this test.
  EXPECT_OK(mgr_->Close());
}

TEST_F(ImportTest, ThreeFailedAttemptsEndTheTaskWithBackoff) {
  addTask("9");
  runner_.watermarkErr = base::New("store unreachable");
  std::string log = testsupport::CaptureLog([&] {
    attempt();
    EXPECT_EQ(task(), "9|queued|1|60|0||import_processing_failed\n");
    Advance(std::chrono::seconds(60));
    attempt();
    EXPECT_EQ(task(), "9|queued|2|120|0||import_processing_failed\n");
    Advance(std::chrono::seconds(120));
    attempt();
    EXPECT_EQ(task(), "9|failed|3|240|0||import_processing_failed\n");
  });
  auto warned = LogLines(log, "background import attempt failed");
  ASSERT_EQ(warned.size(), 3u) << log;
  EXPECT_TRUE(Has(warned[2], R"("status":"failed")")) << warned[2];
  EXPECT_TRUE(Has(warned[2], R"("operation":"memory.import")")) << warned[2];
  auto [status, err] = mgr_->ImportTaskStatus(Ctx(), "I");
  ASSERT_OK(err);
  EXPECT_EQ(
      status,
      (ImportResult{
          .SessionID = "I", .Status = "failed", .Watermark = "9", .ErrorCode = "import_processing_failed"}));
}

TEST_F(ImportTest, AttemptPastItsLimitTimesOut) {
  addTask("9");
  testsupport::Gate sampling;
  runner_.Sample = [&](const base::Context& ctx, const memory::SourceSession&,
                       const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    sampling.Open();
    ctx.Done().Wait();
    return std::unexpected(ctx.Err());
  };
  (void)testsupport::CaptureLog([&] {
    std::jthread worker([&] { attempt(); });
    ASSERT_TRUE(sampling.Wait());
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    Advance(std::chrono::seconds(600));
    worker.join();
  });
  EXPECT_EQ(task(), "9|queued|1|60|0||import_timeout\n");
}

TEST_F(ImportTest, StopMidAttemptRequeuesWithoutCountingAFailure) {
  addTask("9", 1);
  testsupport::Gate sampling;
  runner_.Sample = [&](const base::Context& ctx, const memory::SourceSession&,
                       const std::string&) -> base::Result<std::optional<phase1::Phase1Output>> {
    sampling.Open();
    ctx.Done().Wait();
    return std::unexpected(ctx.Err());
  };
  auto [workerCtx, stop] = base::WithCancel(Ctx());
  std::jthread worker([&, wc = workerCtx] { attempt(wc); });
  ASSERT_TRUE(sampling.Wait());
  stop();
  worker.join();
  EXPECT_EQ(task(), "9|queued|1|30|0||\n");
}

TEST_F(ImportTest, DisabledGenerationRetriesWithoutFailures) {
  addTask("9");
  settings_.Set(Settings{});
  std::string log = testsupport::CaptureLog([&] { attempt(); });
  EXPECT_EQ(task(), "9|queued|0|30|0||\n");
  EXPECT_TRUE(LogLines(log, "background import attempt failed").empty());
  settings_.Set(On());
}

TEST_F(ImportTest, ImportOfAnOrdinarySessionIsRefused) {
  auto [res, err] = mgr_->ImportSession(Ctx(), "C");
  EXPECT_EQ(err.Text(), "memory import: invalid source type");
  EXPECT_EQ(mgr_->ImportSession(Ctx(), "unknown").second.Text(), "memory import: invalid source type");
  EXPECT_EQ(mgr_->ImportSession(Ctx(), "  ").second.Text(), "memory import: empty session");
}

TEST_F(ImportTest, PublishedImportIsReportedOnce) {
  addTask("9");
  runner_.Consolidate = [&](const base::Context& ctx, const Phase2Options& opts, const CommitFunc& commit) {
    auto in = db_->LoadConsolidationInputs(ctx, static_cast<int>(opts.MaxInputs), opts.MaxUnusedDays);
    Phase2Result r{.Consolidated = true, .SelectedOutputs = in ? in->Rollouts : std::vector<Stage1Output>{}};
    r.Error = commit(ctx, r);
    return r;
  };
  attempt();
  EXPECT_EQ(notified_, std::vector<std::string>{"I"});
  EXPECT_EQ(task(), "9|published|0|30|0||\n");
  EXPECT_EQ(Rows("SELECT watermark FROM memory_import_receipts"), "9\n");
  // A task of the same watermark finds the receipt.
  Exec("UPDATE memory_import_tasks SET status = 'queued', next_attempt_at = 0");
  attempt();
  EXPECT_EQ(notified_.size(), 1u);
  EXPECT_EQ(mgr_->ImportTaskStatus(Ctx(), "I").first.Status, "published");
}

TEST_F(ImportTest, SessionThatShrankIsQueuedAgainAtItsOwnWatermark) {
  addTask("9", 2);
  runner_.SetWatermark("I", "7");
  attempt();
  EXPECT_EQ(Rows("SELECT watermark, status, failures, lease_token, error_code FROM memory_import_tasks"),
            "7|queued|0||\n");
}

}  // namespace
}  // namespace quillo::memory::manager::testing
