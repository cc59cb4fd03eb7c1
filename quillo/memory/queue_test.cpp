#include <gtest/gtest.h>

#include <chrono>

#include "quillo/memory/store_testing.h"

namespace quillo::memory::queue_test {
namespace {

using std::chrono::seconds;
using testing::Ctx;
using testing::kT0;
using MemoryQueue = testing::StoreTest;

std::string T(int64_t offset = 0) { return std::to_string(kT0 + offset); }

TEST_F(MemoryQueue, VersionedEnqueueFollowsTheTransitions) {
  struct Case {
    std::string name, kind, key, setup, watermark, runID;
    bool wantChanged;
    std::string wantJob, wantLinks;
  };
  const std::string t = T();
  const Case cases[] = {
      {"no job and no watermark writes nothing", "memory_stage1", "e1", "", " ", "r1", false, "", ""},
      {"no job: queued at the trimmed watermark", "memory_stage1", "e2", "", " 5 ", "r1", true,
       "queued|5|NULL|NULL|3|NULL|NULL|r1\n", "r1|memory_stage1|e2|5|" + t + "\n"},
      {"no job and no run: empty run id", "other", "e3", "", "5", "", true, "queued|5|NULL|NULL|3|NULL|NULL|\n", ""},
      {"older than the pending target changes nothing", "memory_stage1", "e4",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, pending_input_watermark)"
       " VALUES ('memory_stage1', 'e4', 'queued', '5', '9')",
       "7", "", false, "queued|5|9|NULL|3|NULL|NULL|NULL\n", ""},
      {"a running stage-1 job keeps running and gets only a pending watermark", "memory_stage1", "e5",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_remaining, retry_at, last_error, run_id)"
       " VALUES ('memory_stage1', 'e5', 'running', '5', 2, 10, 'x', 'r0')",
       "8", "r2", true, "running|5|8|NULL|2|10|x|r2\n", "r2|memory_stage1|e5|8|" + t + "\n"},
      {"a failed stage-1 job is queued with its retries and error", "memory_stage1", "e6",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_remaining, retry_at, last_error)"
       " VALUES ('memory_stage1', 'e6', 'error', '5', 0, 10, 'x')",
       "6", "", true, "queued|5|6|NULL|0|10|x|NULL\n", ""},
      {"a running consolidation keeps running and its retry time", "memory_consolidate_global", "g1",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_remaining, retry_at, last_error, run_id)"
       " VALUES ('memory_consolidate_global', 'g1', 'running', '5', 1, 10, 'x', 'r0')",
       "6", "", true, "running|6|NULL|NULL|3|10|x|r0\n", ""},
      {"a done consolidation is queued at the new input", "memory_consolidate_global", "g2",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, last_success_watermark, retry_remaining, retry_at)"
       " VALUES ('memory_consolidate_global', 'g2', 'done', '5', '5', 1, 10)",
       "6", "r3", true, "queued|6|NULL|5|3|NULL|NULL|r3\n", "r3|memory_consolidate_global|g2|6|" + t + "\n"},
      {"other kinds start afresh", "other", "e7",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_remaining, retry_at, last_error)"
       " VALUES ('other', 'e7', 'error', '5', 0, 10, 'x')",
       "6", "", true, "queued|6|NULL|NULL|3|NULL|NULL|NULL\n", ""},
      {"no watermark on a job links the run at its target", "memory_stage1", "e8",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, pending_input_watermark)"
       " VALUES ('memory_stage1', 'e8', 'queued', '5', '9')",
       "", "r4", false, "queued|5|9|NULL|3|NULL|NULL|NULL\n", "r4|memory_stage1|e8|9|" + t + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) Raw().Exec(c.setup);
    auto changed = store_->EnqueueJobVersioned(Ctx(), c.kind, c.key, c.watermark, c.runID);
    ASSERT_OK(changed);
    EXPECT_EQ(*changed, c.wantChanged);
    EXPECT_EQ(Job(c.kind, c.key), c.wantJob);
    EXPECT_EQ(Raw().Rows("SELECT run_id, kind, job_key, input_watermark, created_at FROM memory_run_jobs"
                         " WHERE job_key = ?",
                         {c.key}),
              c.wantLinks);
  }
}

TEST_F(MemoryQueue, TheSameWatermarkTwiceChangesTheJobOnceAndStillLinksTheRun) {
  auto first = store_->EnqueueJobVersioned(Ctx(), "memory_stage1", "s", "5", "r1");
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  Advance(1);
  auto second = store_->EnqueueJobVersioned(Ctx(), "memory_stage1", "s", "5", "r2");
  ASSERT_OK(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(Job("memory_stage1", "s"), "queued|5|NULL|NULL|3|NULL|NULL|r1\n");
  EXPECT_EQ(Links(), "r1|memory_stage1|s|5|" + T() + "\nr2|memory_stage1|s|5|" + T(1) + "\n");
}

TEST_F(MemoryQueue, BlankKindOrKeyIsRefused) {
  for (auto [kind, key] : {std::pair{"", "k"}, std::pair{"k", " "}}) {
    auto r = store_->EnqueueJobVersioned(Ctx(), kind, key, "1", "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "memory jobs: empty kind or key");
  }
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM jobs"), "0\n");
}

TEST_F(MemoryQueue, NewInputForARunningConsolidationSendsItBackToTheQueueWhenItCompletes) {
  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_consolidate_global", "global", "3"));
  auto claim = store_->TryClaimGlobalJobWithCooldown(Ctx(), "memory_consolidate_global", "w", seconds(60), {});
  ASSERT_OK(claim);
  ASSERT_EQ(claim->Outcome, JobClaimOutcome::Claimed);
  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_consolidate_global", "global", "4"));
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "running|4|NULL|NULL|3|NULL|NULL|\n");
  ASSERT_OK(store_->CompleteJob(Ctx(), claim->Claim, claim->Claim.InputWatermark));
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "queued|4|NULL|3|3|NULL|NULL|\n");
}

TEST_F(MemoryQueue, EnsureConsolidationQueuedOnlyWhenMissingOrDone) {
  struct Case {
    std::string name, setup;
    bool want;
    std::string wantJob;
  };
  const Case cases[] = {
      {"no job: created at 1", "", true, "queued|1|NULL|NULL|3|NULL|NULL|NULL\n"},
      {"queued stays", "INSERT INTO jobs (kind, job_key, status, input_watermark) VALUES ('memory_consolidate_global',"
                       " 'global', 'queued', '7')",
       false, "queued|7|NULL|NULL|3|NULL|NULL|NULL\n"},
      {"running stays", "INSERT INTO jobs (kind, job_key, status, input_watermark) VALUES ('memory_consolidate_global',"
                        " 'global', 'running', '7')",
       false, "running|7|NULL|NULL|3|NULL|NULL|NULL\n"},
      {"failed stays", "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_at) VALUES"
                       " ('memory_consolidate_global', 'global', 'error', '7', 99)",
       false, "error|7|NULL|NULL|3|99|NULL|NULL\n"},
      {"done: queued at the next input",
       "INSERT INTO jobs (kind, job_key, status, input_watermark, last_success_watermark, retry_remaining, run_id)"
       " VALUES ('memory_consolidate_global', 'global', 'done', '129', '129', 0, 'r')",
       true, "queued|130|NULL|129|3|NULL|NULL|r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw().Exec("DELETE FROM jobs");
    if (!c.setup.empty()) Raw().Exec(c.setup);
    auto queued = store_->EnsureConsolidationQueued(Ctx());
    ASSERT_OK(queued);
    EXPECT_EQ(*queued, c.want);
    EXPECT_EQ(Job("memory_consolidate_global", "global"), c.wantJob);
  }
}

// The global claim at kT0 with a 6-hour cooldown, over the state each case sets up.
TEST_F(MemoryQueue, GlobalClaimTable) {
  const std::string consolidation =
      "INSERT INTO jobs (kind, job_key, status, input_watermark, last_success_watermark, lease_until, retry_at,"
      " retry_remaining, finished_at, last_error) VALUES ('memory_consolidate_global', 'global', ";
  const std::string barrierLinks =
      "INSERT INTO memory_run_jobs VALUES ('r1', 'memory_consolidate_global', 'global', '6', 1),"
      " ('r1', 'memory_stage1', 's1', '10', 1)";
  const std::string waiting = consolidation + "'queued', '6', '5', NULL, NULL, 3, NULL, NULL)";
  struct Case {
    std::string name;
    std::vector<std::string> setup;
    JobClaimOutcome want;
  };
  using O = JobClaimOutcome;
  const Case cases[] = {
      {"no job", {}, O::SkippedUpToDate},
      {"no input", {consolidation + "'queued', NULL, NULL, NULL, NULL, 3, NULL, NULL)"}, O::SkippedUpToDate},
      {"input is the last success, whatever the status",
       {consolidation + "'error', '5', '5', NULL, NULL, 3, NULL, 'x')"},
       O::SkippedUpToDate},
      {"a live lease", {consolidation + "'running', '6', '5', " + T(1) + ", NULL, 3, NULL, NULL)"}, O::SkippedRunning},
      {"an ended lease is claimed over", {consolidation + "'running', '6', '5', " + T() + ", NULL, 3, NULL, NULL)"},
       O::Claimed},
      {"a retry time ahead", {consolidation + "'error', '6', '5', NULL, " + T(1) + ", 3, NULL, 'x')"},
       O::SkippedRetryBackoff},
      {"no retries left never blocks", {consolidation + "'error', '6', '5', NULL, " + T() + ", 0, NULL, 'x')"},
       O::Claimed},
      {"cooldown at 21,599 s", {consolidation + "'done', '6', '5', NULL, NULL, 3, " + T(-21599) + ", NULL)"},
       O::SkippedCooldown},
      {"claimed at 21,600 s", {consolidation + "'done', '6', '5', NULL, NULL, 3, " + T(-21600) + ", NULL)"},
       O::Claimed},
      {"a failed run has no cooldown", {consolidation + "'error', '6', '5', NULL, NULL, 3, " + T(-1) + ", 'x')"},
       O::Claimed},
      {"no success yet has no cooldown", {consolidation + "'done', '6', NULL, NULL, NULL, 3, " + T(-1) + ", NULL)"},
       O::Claimed},
      {"barrier: the stage-1 row is missing", {waiting, barrierLinks}, O::SkippedStage1Pending},
      {"barrier: stage-1 still running at its watermark",
       {waiting, barrierLinks,
        "INSERT INTO jobs (kind, job_key, status, input_watermark) VALUES ('memory_stage1', 's1', 'running', '10')"},
       O::SkippedStage1Pending},
      {"barrier: stage-1 failed with retries left",
       {waiting, barrierLinks,
        "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_remaining)"
        " VALUES ('memory_stage1', 's1', 'error', '10', 1)"},
       O::SkippedStage1Pending},
      {"barrier: stage-1 succeeded at its watermark",
       {waiting, barrierLinks,
        "INSERT INTO jobs (kind, job_key, status, input_watermark, last_success_watermark)"
        " VALUES ('memory_stage1', 's1', 'done', '10', '10')"},
       O::Claimed},
      {"barrier: stage-1 moved on to newer input",
       {waiting, barrierLinks,
        "INSERT INTO jobs (kind, job_key, status, input_watermark) VALUES ('memory_stage1', 's1', 'queued', '11')"},
       O::Claimed},
      {"barrier: stage-1 failed for good at its watermark",
       {waiting, barrierLinks,
        "INSERT INTO jobs (kind, job_key, status, input_watermark, retry_remaining)"
        " VALUES ('memory_stage1', 's1', 'error', '10', 0)"},
       O::Claimed},
      {"barrier: links at the last success or after the input do not count",
       {waiting,
        "INSERT INTO memory_run_jobs VALUES ('r1', 'memory_consolidate_global', 'global', '5', 1),"
        " ('r2', 'memory_consolidate_global', 'global', '7', 1), ('r1', 'memory_stage1', 's1', '10', 1),"
        " ('r2', 'memory_stage1', 's2', '10', 1)"},
       O::Claimed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Raw().Exec("DELETE FROM jobs");
    Raw().Exec("DELETE FROM memory_run_jobs");
    for (const auto& s : c.setup) Raw().Exec(s);
    auto got = store_->TryClaimGlobalJobWithCooldown(Ctx(), "memory_consolidate_global", "w", seconds(60),
                                                    std::chrono::hours(6));
    ASSERT_OK(got);
    EXPECT_EQ(Text(got->Outcome), Text(c.want));
  }
}

TEST_F(MemoryQueue, GlobalClaimTakesTheJobAndKeepsItsRetriesAndRun) {
  Raw().Exec(
      "INSERT INTO jobs (kind, job_key, status, input_watermark, last_success_watermark, retry_remaining, retry_at,"
      " last_error, finished_at, run_id) VALUES ('memory_consolidate_global', 'global', 'error', '6', '5', 1, 7, 'x',"
      " 8, 'r9')");
  auto got = store_->TryClaimGlobalPhase2(Ctx(), "worker-1", std::chrono::milliseconds(90500));
  ASSERT_OK(got);
  ASSERT_EQ(got->Outcome, JobClaimOutcome::Claimed);
  EXPECT_EQ(got->Claim, (JobClaim{.Kind = "memory_consolidate_global",
                                  .JobKey = "global",
                                  .RunID = "r9",
                                  .OwnershipToken = "token-1",
                                  .InputWatermark = "6",
                                  .LeaseUntil = testing::At(kT0 + 90)}));
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "running|6|NULL|5|1|NULL|NULL|r9\n");
  EXPECT_EQ(Claim("memory_consolidate_global", "global"), "worker-1|token-1|" + T() + "|NULL|" + T(90) + "\n");
}

TEST_F(MemoryQueue, GlobalClaimTakesOnlyTheConsolidationKind) {
  auto got = store_->TryClaimGlobalJob(Ctx(), "memory_stage1", "w", seconds(60));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "memory jobs: unsupported global kind \"memory_stage1\"");
}

TEST_F(MemoryQueue, AnEndedConsolidationLeaseIsNotRenewedButAStage1LeaseIsUntilRecovery) {
  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_consolidate_global", "global", "1"));
  auto global = store_->TryClaimGlobalPhase2(Ctx(), "w", seconds(60));
  ASSERT_OK(global);
  ASSERT_EQ(global->Outcome, JobClaimOutcome::Claimed);
  auto stage1 = store_->ClaimStage1Candidate(
      Ctx(), {.SessionID = "s1", .InputWatermark = "5", .WorkerID = "w", .Lease = seconds(60)});
  ASSERT_OK(stage1);
  ASSERT_EQ(stage1->Outcome, JobClaimOutcome::Claimed);

  ASSERT_OK(store_->HeartbeatJob(Ctx(), global->Claim, seconds(60)));
  EXPECT_EQ(Claim("memory_consolidate_global", "global"), "w|token-1|" + T() + "|NULL|" + T(60) + "\n");

  Advance(61);  // a second after the consolidation's lease
  base::Error lost = store_->HeartbeatJob(Ctx(), global->Claim, seconds(60));
  EXPECT_TRUE(base::Is(lost, ErrOwnershipLost));
  EXPECT_EQ(lost.Text(), "memory jobs: heartbeat: ownership lost");
  ASSERT_OK(store_->HeartbeatJob(Ctx(), stage1->Claim, seconds(60)));
  EXPECT_EQ(Claim("memory_stage1", "s1"), "w|token-2|" + T() + "|NULL|" + T(121) + "\n");

  Advance(60);
  ASSERT_OK(store_->RecoverExpiredJobs(Ctx()));
  EXPECT_TRUE(base::Is(store_->HeartbeatJob(Ctx(), stage1->Claim, seconds(60)), ErrOwnershipLost));
  JobClaim stranger = stage1->Claim;
  stranger.OwnershipToken = "someone else";
  EXPECT_TRUE(base::Is(store_->HeartbeatJob(Ctx(), stranger, seconds(60)), ErrOwnershipLost));
}

// A running "other" job held with token "tok".
void insertRunning(testing::SecondConnection& raw, std::string_view key, int retries, std::string_view input) {
  raw.Exec(
      "INSERT INTO jobs (kind, job_key, status, worker_id, ownership_token, started_at, lease_until, retry_remaining,"
      " input_watermark, last_success_watermark) VALUES ('other', ?, 'running', 'w', 'tok', 1, 2, ?, ?, '1')",
      {key, retries, input});
}

JobClaim held(std::string_view key, std::string_view input = "5") {
  return JobClaim{.Kind = "other",
                  .JobKey = std::string(key),
                  .RunID = "",
                  .OwnershipToken = "tok",
                  .InputWatermark = std::string(input),
                  .LeaseUntil = {}};
}

TEST_F(MemoryQueue, CompleteJobEndsTheClaim) {
  insertRunning(Raw(), "a", 2, "5");
  ASSERT_OK(store_->CompleteJob(Ctx(), held("a"), "5"));
  EXPECT_EQ(Job("other", "a"), "done|5|NULL|5|2|NULL|NULL|NULL\n");
  EXPECT_EQ(Claim("other", "a"), "NULL|NULL|1|" + T() + "|NULL\n");

  // Without a completed watermark the last success stays, and the input waits in the queue.
  insertRunning(Raw(), "b", 2, "5");
  ASSERT_OK(store_->CompleteJob(Ctx(), held("b"), ""));
  EXPECT_EQ(Job("other", "b"), "queued|5|NULL|1|2|NULL|NULL|NULL\n");

  base::Error again = store_->CompleteJob(Ctx(), held("a"), "5");
  EXPECT_TRUE(base::Is(again, ErrOwnershipLost));
  EXPECT_EQ(again.Text(), "memory jobs: completion: ownership lost");
  JobClaim noToken = held("a");
  noToken.OwnershipToken.clear();
  EXPECT_EQ(store_->CompleteJob(Ctx(), noToken, "5").Text(), "memory jobs: missing ownership token");
  EXPECT_EQ(Job("other", "a"), "done|5|NULL|5|2|NULL|NULL|NULL\n");
}

TEST_F(MemoryQueue, FailJobCountsDownToZeroAndWaitsTheDelay) {
  struct Case {
    std::string name;
    int retries;
    base::Duration delay;
    base::Error failure;
    std::string want;
  };
  const Case cases[] = {
      {"one retry fewer", 2, seconds(30), base::New("boom"), "error|5|NULL|1|1|" + T(30) + "|boom|NULL\n"},
      {"never below zero", 0, seconds(30), base::New("boom"), "error|5|NULL|1|0|" + T(30) + "|boom|NULL\n"},
      {"a negative delay is now", 1, seconds(-30), base::New("boom"), "error|5|NULL|1|0|" + T() + "|boom|NULL\n"},
      {"no failure given", 1, {}, base::Error(), "error|5|NULL|1|0|" + T() + "||NULL\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "f" + std::to_string(++n);
    insertRunning(Raw(), key, c.retries, "5");
    ASSERT_OK(store_->FailJob(Ctx(), held(key), c.failure, c.delay));
    EXPECT_EQ(Job("other", key), c.want);
    EXPECT_EQ(Claim("other", key), "NULL|NULL|1|" + T() + "|NULL\n");
    base::Error again = store_->FailJob(Ctx(), held(key), c.failure, c.delay);
    EXPECT_TRUE(base::Is(again, ErrOwnershipLost));
    EXPECT_EQ(again.Text(), "memory jobs: failure: ownership lost");
  }
}

TEST_F(MemoryQueue, RecoveryReturnsEndedLeasesWithoutCostingARetry) {
  Raw().Exec(
      "INSERT INTO jobs (kind, job_key, status, worker_id, ownership_token, lease_until, retry_remaining, retry_at,"
      " last_error, finished_at) VALUES"
      " ('k', 'ended-with-retries', 'running', 'w', 't', ?1, 1, 4, 'x', 3),"
      " ('k', 'ended-without', 'running', 'w', 't', ?2, 0, NULL, NULL, NULL),"
      " ('k', 'no-lease', 'running', 'w', 't', NULL, 1, NULL, NULL, NULL),"
      " ('k', 'live', 'running', 'w', 't', ?3, 1, NULL, NULL, NULL),"
      " ('k', 'queued', 'queued', NULL, NULL, ?2, 1, NULL, NULL, NULL)",
      {kT0, kT0 - 5, kT0 + 1});
  auto n = store_->RecoverExpiredJobsCount(Ctx());
  ASSERT_OK(n);
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(Raw().Rows("SELECT job_key, status, worker_id, ownership_token, lease_until, retry_remaining, retry_at,"
                       " last_error, finished_at FROM jobs ORDER BY job_key"),
            "ended-with-retries|queued|NULL|NULL|NULL|1|4|x|3\n"
            "ended-without|error|NULL|NULL|NULL|0|NULL|NULL|NULL\n"
            "live|running|w|t|" +
                T(1) +
                "|1|NULL|NULL|NULL\n"
                "no-lease|running|w|t|NULL|1|NULL|NULL|NULL\n"
                "queued|queued|NULL|NULL|" +
                T(-5) + "|1|NULL|NULL|NULL\n");
}

TEST_F(MemoryQueue, ListJobsLatestClaimedFirstAndNeverClaimedLast) {
  Raw().Exec(
      "INSERT INTO jobs (kind, job_key, status, started_at, lease_until, retry_at, finished_at, run_id,"
      " input_watermark, pending_input_watermark) VALUES"
      " ('b', 'x', 'done', 10, NULL, NULL, 11, NULL, '3', NULL),"
      " ('b', 'y', 'running', 30, 40, NULL, NULL, 'r', '4', '6'),"
      " ('b', 'z', 'queued', NULL, NULL, 50, NULL, NULL, NULL, NULL),"
      " ('a', 'z', 'queued', NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  auto all = store_->ListJobs(Ctx(), "", "");
  ASSERT_OK(all);
  std::vector<std::string> order;
  for (const auto& j : *all) order.push_back(j.Kind + "/" + j.JobKey);
  EXPECT_EQ(order, (std::vector<std::string>{"b/y", "b/x", "a/z", "b/z"}));
  const JobRecord& y = (*all)[0];
  EXPECT_EQ(y.Status, "running");
  EXPECT_EQ(y.RunID, "r");
  EXPECT_EQ(y.StartedAt, testing::At(30));
  EXPECT_EQ(y.LeaseUntil, testing::At(40));
  EXPECT_EQ(y.FinishedAt, std::nullopt);
  EXPECT_EQ(y.RetryRemaining, 3);
  EXPECT_EQ(y.PendingInputWatermark, "6");
  EXPECT_EQ(y.TargetWatermark(), "4");  // only stage-1 jobs take a pending watermark up
  EXPECT_EQ((*all)[3].RetryAt, testing::At(50));
  EXPECT_EQ((*all)[3].InputWatermark, "");

  auto byKey = store_->ListJobs(Ctx(), "", "z");
  ASSERT_OK(byKey);
  EXPECT_EQ(byKey->size(), 2u);
  auto byBoth = store_->ListJobs(Ctx(), "b", "z");
  ASSERT_OK(byBoth);
  ASSERT_EQ(byBoth->size(), 1u);
  EXPECT_EQ((*byBoth)[0].Kind, "b");
}

TEST(MemoryJobRecord, Stage1TargetIsTheNewerPendingWatermark) {
  JobRecord j{.Kind = "memory_stage1", .InputWatermark = "9", .PendingInputWatermark = "10"};
  EXPECT_EQ(j.TargetWatermark(), "10");
  j.PendingInputWatermark = "8";
  EXPECT_EQ(j.TargetWatermark(), "9");
  j.PendingInputWatermark = "";
  EXPECT_EQ(j.TargetWatermark(), "9");
}

// A claim records its holder; a later process releases the claims whose holder has ended, as
// their holder's own stop would have left them, and keeps every other claim. A holder is a lock on
// a file of the holder folder; claims of earlier versions name their process by its pid.
TEST_F(MemoryQueue, ClaimsOfEndedHoldersAreReleasedAndRetriedByTheUsualRules) {
  const std::string lockDir = HolderLockDir(DBPath());
  const std::string ended = testing::EndedHolder(lockDir);
  const std::string endedByPid = testing::EndedHolder();
  testing::HeldChild live(lockDir);
  const Stage1ClaimRequest req{.InputWatermark = "5", .WorkerID = "w", .Lease = seconds(3600), .MaxRunning = 10};
  auto claimOn = [&](Store& store, std::string_view key) {
    Stage1ClaimRequest r = req;
    r.SessionID = std::string(key);
    auto c = store.ClaimStage1Candidate(Ctx(), r);
    ASSERT_OK(c);
    EXPECT_EQ(c->Outcome, JobClaimOutcome::Claimed) << key;
  };
  auto claimAs = [&](const std::string& holder, std::string_view key) {
    auto other = OpenStoreContext(Ctx(), DBPath(), {.Clock = &clock_, .NewID = ids_, .Holder = holder});
    EXPECT_OK(other);
    if (!other) return;
    claimOn(**other, key);
    if (key == "killed") {
      ASSERT_OK((*other)->EnqueueJob(Ctx(), "memory_consolidate_global", "global", "1"));
      auto g = (*other)->TryClaimGlobalPhase2(Ctx(), "w", seconds(3600));
      ASSERT_OK(g);
      EXPECT_EQ(g->Outcome, JobClaimOutcome::Claimed);
    }
    EXPECT_OK((*other)->Close());
  };
  claimAs(ended, "killed");
  claimAs(live.Holder(), "alive");
  claimOn(*store_, "self");  // this process's own claim, through its open store
  claimAs(endedByPid, "by-pid");
  // Claims this process cannot judge: another machine's, and one a writer of an earlier version
  // took over from an ended holder (the holder is of another token).
  claimAs(endedByPid.substr(0, endedByPid.rfind(':') + 1) + "another-machine", "elsewhere");
  claimAs(ended, "taken-over");
  Raw().Exec("UPDATE jobs SET ownership_token = 'earlier-version' WHERE job_key = 'taken-over'");
  Raw().Exec(
      "INSERT INTO jobs (kind, job_key, status, worker_id, ownership_token, started_at, lease_until, "
      "input_watermark)"
      " VALUES ('memory_stage1', 'unrecorded', 'running', 'w', 't', ?1, ?2, '5')",
      {kT0, kT0 + 3600});
  const std::string self = Raw().Rows("SELECT holder FROM jobs WHERE job_key = 'self'");
  EXPECT_TRUE(self.starts_with("token-4 lock:" + std::to_string(::getpid()) + ":")) << self;

  auto released = store_->ReleaseAbandonedJobs(Ctx(), seconds(3600));
  ASSERT_OK(released);
  EXPECT_EQ(*released, 3);
  auto why = [](const std::string& holder) {
    return "memory jobs: released: holder process " + std::to_string(HolderPid(holder)) + " ended";
  };
  EXPECT_EQ(
      Raw().Rows("SELECT kind, job_key, status, worker_id, ownership_token, holder IS NULL, lease_until,"
                 " retry_remaining, retry_at, finished_at, last_error FROM jobs ORDER BY kind, job_key"),
      "memory_consolidate_global|global|error|NULL|NULL|1|NULL|2|" + T(3600) + "|" + T() + "|" + why(ended) + "\n" +
          "memory_stage1|alive|running|w|token-3|0|" + T(3600) + "|3|NULL|NULL|NULL\n" +
          "memory_stage1|by-pid|error|NULL|NULL|1|NULL|2|" + T(3600) + "|" + T() + "|" + why(endedByPid) + "\n" +
          "memory_stage1|elsewhere|running|w|token-6|0|" + T(3600) + "|3|NULL|NULL|NULL\n" +
          "memory_stage1|killed|error|NULL|NULL|1|NULL|2|" + T(3600) + "|" + T() + "|" + why(ended) + "\n" +
          "memory_stage1|self|running|w|token-4|0|" + T(3600) + "|3|NULL|NULL|NULL\n" +
          "memory_stage1|taken-over|running|w|earlier-version|0|" + T(3600) + "|3|NULL|NULL|NULL\n" +
          "memory_stage1|unrecorded|running|w|t|1|" + T(3600) + "|3|NULL|NULL|NULL\n");

  // The released job waits out its retry delay like any failed one, and then runs again.
  const Stage1ClaimRequest again{
      .SessionID = "killed", .InputWatermark = "5", .WorkerID = "w2", .Lease = seconds(60), .MaxRunning = 10};
  auto early = store_->ClaimStage1Candidate(Ctx(), again);
  ASSERT_OK(early);
  EXPECT_EQ(early->Outcome, JobClaimOutcome::SkippedRetryBackoff);
  Advance(3600);
  auto due = store_->ClaimStage1Candidate(Ctx(), again);
  ASSERT_OK(due);
  EXPECT_EQ(due->Outcome, JobClaimOutcome::Claimed);
  ASSERT_OK(store_->CompleteJob(Ctx(), due->Claim, "5"));
  EXPECT_EQ(Raw().Rows("SELECT status, retry_remaining, holder FROM jobs WHERE job_key = 'killed'"),
            "done|2|NULL\n");
  // Nothing is left to release, and the live holder's claim stays while it runs.
  auto none = store_->ReleaseAbandonedJobs(Ctx(), seconds(3600));
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0);
  live.End();
  auto after = store_->ReleaseAbandonedJobs(Ctx(), seconds(3600));
  ASSERT_OK(after);
  EXPECT_EQ(*after, 1);
}

}  // namespace
}  // namespace quillo::memory::queue_test
