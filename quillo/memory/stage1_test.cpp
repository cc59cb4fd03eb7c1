#include <gtest/gtest.h>

#include <chrono>

#include "quillo/memory/store_testing.h"

namespace quillo::memory::stage1_test {
namespace {

using std::chrono::seconds;
using testing::Ctx;
using testing::kT0;
using MemoryStage1 = testing::StoreTest;

std::string T(int64_t offset = 0) { return std::to_string(kT0 + offset); }

Stage1ClaimRequest request(std::string session, std::string watermark, std::string runID = "") {
  return Stage1ClaimRequest{.SessionID = std::move(session),
                            .InputWatermark = std::move(watermark),
                            .WorkerID = "w",
                            .RunID = std::move(runID),
                            .Lease = seconds(60),
                            .MaxRunning = 0};
}

TEST_F(MemoryStage1, ClaimTable) {
  struct Case {
    std::string name, setup, watermark;
    JobClaimOutcome want;
    std::string wantJob;  // status|input|pending|last success|retries|retry at|last error|run id
  };
  using O = JobClaimOutcome;
  const std::string job =
      "INSERT INTO jobs (kind, job_key, status, input_watermark, pending_input_watermark, last_success_watermark,"
      " retry_remaining, retry_at, lease_until, last_error) VALUES ('memory_stage1', 's', ";
  const Case cases[] = {
      {"no job and no watermark", "", "", O::SkippedUpToDate, ""},
      {"no job: claimed", "", "7", O::Claimed, "running|7|NULL|NULL|3|NULL|NULL|NULL\n"},
      {"up to date at 119", job + "'done', '120', NULL, '120', 3, NULL, NULL, NULL)", "119", O::SkippedUpToDate,
       "done|120|NULL|120|3|NULL|NULL|NULL\n"},
      {"up to date at 120", job + "'done', '120', NULL, '120', 3, NULL, NULL, NULL)", "120", O::SkippedUpToDate,
       "done|120|NULL|120|3|NULL|NULL|NULL\n"},
      {"claimed at 121", job + "'done', '120', NULL, '120', 3, NULL, NULL, NULL)", "121", O::Claimed,
       "running|121|NULL|120|3|NULL|NULL|NULL\n"},
      {"a live lease", job + "'running', '5', NULL, NULL, 3, NULL, " + T(1) + ", NULL)", "6", O::SkippedRunning,
       "running|5|NULL|NULL|3|NULL|NULL|NULL\n"},
      {"an ended lease is claimed over", job + "'running', '5', NULL, NULL, 2, NULL, " + T() + ", NULL)", "5",
       O::Claimed, "running|5|NULL|NULL|2|NULL|NULL|NULL\n"},
      {"no retries at the same input", job + "'error', '50', NULL, '49', 0, NULL, NULL, 'x')", "50",
       O::SkippedRetryExhausted, "error|50|NULL|49|0|NULL|x|NULL\n"},
      {"newer input brings the retries back", job + "'error', '50', NULL, '49', 0, NULL, NULL, 'x')", "51",
       O::Claimed, "running|51|NULL|49|3|NULL|NULL|NULL\n"},
      {"a retry time ahead", job + "'error', '50', NULL, '49', 2, " + T(1) + ", NULL, 'x')", "50",
       O::SkippedRetryBackoff, "error|50|NULL|49|2|" + T(1) + "|x|NULL\n"},
      {"a pending watermark is taken up despite the retry time",
       job + "'queued', '55', '60', '55', 1, " + T(100) + ", NULL, NULL)", "55", O::Claimed,
       "running|60|NULL|55|3|NULL|NULL|NULL\n"},
      {"the request newer than the pending watermark wins", job + "'queued', '55', '60', '55', 1, NULL, NULL, NULL)",
       "61", O::Claimed, "running|61|NULL|55|3|NULL|NULL|NULL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw().Exec("DELETE FROM jobs");
    if (!c.setup.empty()) Raw().Exec(c.setup);
    auto got = store_->ClaimStage1Candidate(Ctx(), request("s", c.watermark));
    ASSERT_OK(got);
    EXPECT_EQ(Text(got->Outcome), Text(c.want));
    EXPECT_EQ(Job("memory_stage1", "s"), c.wantJob);
    if (c.want == O::Claimed) {
      EXPECT_EQ(got->Claim.InputWatermark, c.wantJob.substr(8, c.wantJob.find('|', 8) - 8));
      EXPECT_EQ(got->Claim.LeaseUntil, testing::At(kT0 + 60));
      EXPECT_EQ(Raw().Rows("SELECT worker_id, ownership_token = ?, started_at, finished_at, lease_until FROM jobs",
                           {got->Claim.OwnershipToken}),
                "w|1|" + T() + "|NULL|" + T(60) + "\n");
    } else {
      EXPECT_EQ(got->Claim, JobClaim{});
    }
  }
}

TEST_F(MemoryStage1, TheCapCountsOtherLiveLeasesOnly) {
  Raw().Exec(
      "INSERT INTO jobs (kind, job_key, status, input_watermark, lease_until) VALUES"
      " ('memory_stage1', 'a', 'running', '1', ?1), ('memory_stage1', 'b', 'running', '1', ?1),"
      " ('memory_stage1', 'ended', 'running', '1', ?2), ('other', 'c', 'running', '1', ?1)",
      {kT0 + 10, kT0});
  const std::string before = Raw().Rows("SELECT * FROM jobs ORDER BY kind, job_key");
  Stage1ClaimRequest req = request("new", "5", "r1");
  req.MaxRunning = 2;
  auto full = store_->ClaimStage1Candidate(Ctx(), req);
  ASSERT_OK(full);
  EXPECT_EQ(full->Outcome, JobClaimOutcome::SkippedRunning);
  EXPECT_EQ(Raw().Rows("SELECT * FROM jobs ORDER BY kind, job_key"), before);
  EXPECT_EQ(Links(), "");
  // The lease that ended and the job of another kind never counted.
  req.MaxRunning = 3;
  auto room = store_->ClaimStage1Candidate(Ctx(), req);
  ASSERT_OK(room);
  EXPECT_EQ(room->Outcome, JobClaimOutcome::Claimed);
  EXPECT_EQ(room->Claim.RunID, "r1");
  EXPECT_EQ(Job("memory_stage1", "new"), "running|5|NULL|NULL|3|NULL|NULL|r1\n");
  EXPECT_EQ(Links(), "r1|memory_stage1|new|5|" + T() + "\n");
}

TEST_F(MemoryStage1, ARunAskingForWorkTheJobHasIsLinkedEvenWhenSkipped) {
  Raw().Exec("INSERT INTO jobs (kind, job_key, status, input_watermark, lease_until, run_id)"
             " VALUES ('memory_stage1', 's', 'running', '45', ?, 'r0')",
             {kT0 + 10});
  auto got = store_->ClaimStage1Candidate(Ctx(), request("s", "40", "r1"));
  ASSERT_OK(got);
  EXPECT_EQ(got->Outcome, JobClaimOutcome::SkippedRunning);
  EXPECT_EQ(Links(), "r1|memory_stage1|s|40|" + T() + "\n");
  // Once the lease ended, a claim without a run keeps the job's run.
  Advance(10);
  auto again = store_->ClaimStage1Candidate(Ctx(), request("s", "46"));
  ASSERT_OK(again);
  EXPECT_EQ(again->Outcome, JobClaimOutcome::Claimed);
  EXPECT_EQ(again->Claim.RunID, "r0");
  auto empty = store_->ClaimStage1Candidate(Ctx(), request("", "1"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "memory jobs: empty stage1 job key");
}

// fakeSource lists its sessions; messages maps a session to its newest message id.
class fakeSource : public Stage1CandidateSource {
 public:
  std::vector<SourceSession> sessions;
  std::map<std::string, std::string> messages;
  std::optional<CandidateScanStats> stats;
  std::vector<std::string> asked;

  base::Result<std::vector<SourceSession>> ListCandidates(const base::Context&, const CandidateFilter& f) override {
    filter = f;
    return sessions;
  }
  base::Result<std::string> MaxMessageID(const base::Context&, const std::string& id) override {
    asked.push_back(id);
    if (id == "broken") return std::unexpected(base::New("read failed"));
    return messages[id];
  }
  std::optional<base::Result<CandidateListing>> ListCandidatesWithStats(const base::Context&,
                                                                        const CandidateFilter& f) override {
    if (!stats) return std::nullopt;
    filter = f;
    return CandidateListing{.Sessions = sessions, .Stats = *stats};
  }
  CandidateFilter filter;
};

SourceSession session(std::string id) { return SourceSession{.SessionID = std::move(id), .UpdatedAt = 7}; }

TEST_F(MemoryStage1, BatchClaimStopsAtTwoAndCountsWhatItPassedOver) {
  // "done" was distilled up to its newest message; "quiet" has none.
  Raw().Exec("INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
             " generated_at) VALUES ('done', '30', 's', 'slug', 1)");
  fakeSource src;
  src.sessions = {session(""), session("current"), session("done"), session("quiet"), session("a"), session("a"),
                  session("b"), session("c")};
  src.messages = {{"current", "9"}, {"done", "30"}, {"a", "11"}, {"b", "12"}, {"c", "13"}};
  Stage1ClaimBatch batch;
  ASSERT_OK(store_->ClaimStage1JobsForStartup(
      Ctx(), src, {.CurrentSession = "current", .WorkerID = "w", .Filter = {.MaxAgeDays = 10, .DeviceID = "d"}}, batch));
  EXPECT_EQ(src.filter.MaxAgeDays, 10);
  EXPECT_EQ(src.filter.DeviceID, "d");
  EXPECT_EQ(batch.RunID, "");
  ASSERT_EQ(batch.Claims.size(), 2u);
  EXPECT_EQ(batch.Claims[0].JobKey, "a");
  EXPECT_EQ(batch.Claims[0].InputWatermark, "11");
  EXPECT_EQ(batch.Claims[0].Source, session("a"));
  EXPECT_EQ(batch.Claims[0].RunID, "");
  EXPECT_EQ(batch.Claims[0].LeaseUntil, testing::At(kT0 + 3600));
  EXPECT_EQ(batch.Claims[1].JobKey, "b");
  EXPECT_EQ(batch.CandidateCount, 2);
  EXPECT_EQ(batch.SkippedCurrent, 1);
  EXPECT_EQ(batch.SkippedUpToDate, 1);
  EXPECT_EQ(batch.SkippedNoInput, 1);
  EXPECT_TRUE(batch.Skipped.empty());
  EXPECT_FALSE(batch.ScanStatsKnown);
  // The walk ended at the second claim: "c" was never looked at, "a" only once.
  EXPECT_EQ(src.asked, (std::vector<std::string>{"done", "quiet", "a", "b"}));
  EXPECT_EQ(Job("memory_stage1", "c"), "");
}

TEST_F(MemoryStage1, BatchClaimCountsSkippedClaimsAndKeepsItsClaimsWhenTheWalkFails) {
  Raw().Exec("INSERT INTO jobs (kind, job_key, status, input_watermark, lease_until)"
             " VALUES ('memory_stage1', 'busy', 'running', '1', ?)",
             {kT0 + 100});
  fakeSource src;
  src.sessions = {session("busy"), session("a"), session("broken"), session("b")};
  src.messages = {{"busy", "5"}, {"a", "6"}, {"b", "7"}};
  src.stats = CandidateScanStats{.ScannedCount = 9, .SkippedTooOld = 4};
  Stage1ClaimBatch batch;
  base::Error err =
      store_->ClaimStage1JobsForStartup(Ctx(), src, {.WorkerID = "w", .MaxClaimed = 5, .MaxRunning = 5}, batch);
  EXPECT_EQ(err.Text(), "memory candidate broken watermark: read failed");
  ASSERT_EQ(batch.Claims.size(), 1u);
  EXPECT_EQ(batch.Claims[0].JobKey, "a");
  EXPECT_EQ(batch.Skipped, (std::map<JobClaimOutcome, int64_t>{{JobClaimOutcome::SkippedRunning, 1}}));
  EXPECT_EQ(batch.CandidateCount, 2);
  EXPECT_TRUE(batch.ScanStatsKnown);
  EXPECT_EQ(batch.Scan, (CandidateScanStats{.ScannedCount = 9, .SkippedTooOld = 4}));
  EXPECT_EQ(Job("memory_stage1", "a"), "running|6|NULL|NULL|3|NULL|NULL|NULL\n");
}

TEST_F(MemoryStage1, PendingClaimTriesTheLatestStartedReadyJobFirst) {
  auto none = store_->ClaimPendingStage1Job(Ctx(), "w", seconds(60), 2);
  ASSERT_OK(none);
  EXPECT_EQ(none->Outcome, JobClaimOutcome::SkippedUpToDate);
  Raw().Exec(
      "INSERT INTO jobs (kind, job_key, status, started_at, input_watermark, pending_input_watermark,"
      " last_success_watermark, retry_remaining, retry_at, lease_until) VALUES"
      " ('memory_stage1', 'old', 'queued', 10, '5', NULL, NULL, 3, NULL, NULL),"
      " ('memory_stage1', 'exhausted', 'error', 50, '5', NULL, NULL, 0, NULL, NULL),"
      " ('memory_stage1', 'waiting', 'error', 40, '5', NULL, NULL, 2, ?1, NULL),"
      " ('memory_stage1', 'leased', 'running', 60, '5', NULL, NULL, 3, NULL, ?1),"
      " ('memory_stage1', 'newer', 'error', 30, '5', '8', NULL, 0, ?1, NULL),"
      " ('memory_stage1', 'finished', 'done', 70, '5', NULL, '5', 3, NULL, NULL)",
      {kT0 + 100});
  auto first = store_->ClaimPendingStage1Job(Ctx(), "w", seconds(60), 5);
  ASSERT_OK(first);
  ASSERT_EQ(first->Outcome, JobClaimOutcome::Claimed);
  EXPECT_EQ(first->Claim.JobKey, "newer");
  EXPECT_EQ(first->Claim.InputWatermark, "8");
  auto second = store_->ClaimPendingStage1Job(Ctx(), "w", seconds(60), 5);
  ASSERT_OK(second);
  ASSERT_EQ(second->Outcome, JobClaimOutcome::Claimed);
  EXPECT_EQ(second->Claim.JobKey, "old");
  auto rest = store_->ClaimPendingStage1Job(Ctx(), "w", seconds(60), 5);
  ASSERT_OK(rest);
  EXPECT_EQ(rest->Outcome, JobClaimOutcome::SkippedUpToDate);
}

TEST_F(MemoryStage1, WatermarkComesFromTheOutputElseTheJob) {
  auto none = store_->GetWatermark(Ctx(), "s");
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");
  Raw().Exec("INSERT INTO jobs (kind, job_key, status, last_success_watermark) VALUES ('memory_stage1', 's', 'done',"
             " '12')");
  EXPECT_EQ(store_->GetWatermark(Ctx(), "s").value_or("?"), "12");
  Raw().Exec("INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
             " generated_at) VALUES ('s', '10', 'x', 'y', 1)");
  EXPECT_EQ(store_->GetWatermark(Ctx(), "s").value_or("?"), "10");
  ASSERT_OK(store_->Close());
  auto closed = store_->GetWatermark(Ctx(), "s");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "memory store: get watermark s: sql: database is closed");
}

}  // namespace
}  // namespace quillo::memory::stage1_test
