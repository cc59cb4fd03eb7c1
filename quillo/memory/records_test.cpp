#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "quillo/memory/store_testing.h"

namespace quillo::memory::records_test {
namespace {

using std::chrono::seconds;
using testing::Ctx;
using testing::kT0;
using MemoryRecords = testing::StoreTest;

std::string T(int64_t offset = 0) { return std::to_string(kT0 + offset); }

Stage1Output output(std::string session, std::string watermark, std::string summary = "summary") {
  return Stage1Output{.SourceSessionID = std::move(session),
                      .WatermarkMessageID = std::move(watermark),
                      .RolloutSummary = std::move(summary),
                      .RolloutSlug = "slug",
                      .SourceUpdatedAt = 0,
                      .RolloutPath = "/r/rollout.jsonl",
                      .WorkspaceDir = "/w",
                      .GeneratedAt = kT0};
}

class MemoryRecordsClaims : public testing::StoreTest {
 protected:
  // claim claims the stage-1 job of a session at a watermark.
  JobClaim claim(const std::string& session, const std::string& watermark, const std::string& runID = "") {
    auto got = store_->ClaimStage1Candidate(Ctx(), {.SessionID = session,
                                                    .InputWatermark = watermark,
                                                    .WorkerID = "w",
                                                    .RunID = runID,
                                                    .Lease = seconds(60),
                                                    .MaxRunning = 10});
    EXPECT_OK(got);
    EXPECT_EQ(got ? got->Outcome : JobClaimOutcome::SkippedUpToDate, JobClaimOutcome::Claimed);
    return got ? got->Claim : JobClaim{};
  }
  std::string outputs() {
    return Raw().Rows(
        "SELECT source_session_id, watermark_message_id, rollout_summary, selected_for_phase2,"
        " selected_for_phase2_watermark FROM stage1_outputs ORDER BY source_session_id");
  }
};

TEST_F(MemoryRecords, UpsertReplacesOnlyForAGreaterWatermarkAndKeepsTheSelection) {
  auto first = store_->UpsertOutput(Ctx(), output("s", "9", "old"));
  ASSERT_OK(first);
  EXPECT_TRUE(*first);
  Raw().Exec("UPDATE stage1_outputs SET selected_for_phase2 = 1, selected_for_phase2_watermark = '9'");
  for (const char* wm : {"9", "8", "009"}) {
    auto same = store_->UpsertOutput(Ctx(), output("s", wm, "ignored"));
    ASSERT_OK(same);
    EXPECT_FALSE(*same) << wm;
  }
  Stage1Output newer = output("s", "10", "new");
  newer.SelectedForPhase2 = false;  // never written by an upsert
  newer.SourceUpdatedAt = 77;
  auto replaced = store_->UpsertOutput(Ctx(), newer);
  ASSERT_OK(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(Raw().Rows("SELECT * FROM stage1_outputs"),
            "s|10|new|slug|77|/r/rollout.jsonl|/w|" + T() + "|1|9\n");
  auto blank = store_->UpsertOutput(Ctx(), output(" ", "1"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "memory store: empty source session id");
}

TEST_F(MemoryRecordsClaims, Stage1CompletionsArmTheConsolidationOnePerChange) {
  JobClaim a = claim("a", "5", "r1");
  Stage1Output out = output("ignored", "ignored");
  auto done = store_->CompleteStage1(Ctx(), a, &out, false);
  ASSERT_OK(done);
  EXPECT_EQ(done->Status, "done");
  EXPECT_TRUE(done->ConsolidationArmed);
  EXPECT_EQ(out.SourceSessionID, "a");  // filled from the claim
  EXPECT_EQ(out.WatermarkMessageID, "5");
  EXPECT_EQ(Job("memory_stage1", "a"), "done|5|NULL|5|3|NULL|NULL|r1\n");
  EXPECT_EQ(Claim("memory_stage1", "a"), "NULL|NULL|" + T() + "|" + T() + "|NULL\n");
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "queued|1|NULL|NULL|3|NULL|NULL|r1\n");
  EXPECT_EQ(outputs(), "a|5|summary|0|NULL\n");

  Advance(5);
  JobClaim b = claim("b", "7");
  Stage1Output outB = output("", "");
  ASSERT_OK(store_->CompleteStage1(Ctx(), b, &outB, false));
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "queued|2|NULL|NULL|3|NULL|NULL|r1\n");
}

TEST_F(MemoryRecordsClaims, ANoOpRemovesTheOutputAndArmsOnlyWhenThereWasOne) {
  JobClaim first = claim("s", "5");
  auto nothing = store_->CompleteStage1(Ctx(), first, nullptr, true);
  ASSERT_OK(nothing);
  EXPECT_EQ(nothing->Status, "done");
  EXPECT_FALSE(nothing->ConsolidationArmed);
  EXPECT_EQ(Job("memory_stage1", "s"), "done|5|NULL|5|3|NULL|NULL|NULL\n");
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "");

  Raw().Exec("INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
             " generated_at) VALUES ('s', '5', 'x', 'y', 1)");
  JobClaim second = claim("s", "6");
  Stage1Output ignored = output("s", "6");  // given together with the flag: not written
  auto removed = store_->CompleteStage1(Ctx(), second, &ignored, true);
  ASSERT_OK(removed);
  EXPECT_TRUE(removed->ConsolidationArmed);
  EXPECT_EQ(outputs(), "");
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "queued|1|NULL|NULL|3|NULL|NULL|\n");
}

TEST_F(MemoryRecordsClaims, ALostClaimWritesNothing) {
  JobClaim held = claim("s", "5");
  const std::string before = Raw().Rows("SELECT * FROM jobs");
  for (auto mutate : {+[](JobClaim& c) { c.OwnershipToken = "not mine"; },
                      +[](JobClaim& c) { c.JobKey = "other"; }}) {
    JobClaim lost = held;
    mutate(lost);
    Stage1Output out = output("s", "5");
    auto got = store_->CompleteStage1(Ctx(), lost, &out, false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrOwnershipLost));
    EXPECT_EQ(got.error().Text(), "memory store: stage1 completion: ownership lost");
  }
  // Recovered after its lease and claimed by another worker: the first holder is fenced out.
  Advance(61);
  ASSERT_OK(store_->RecoverExpiredJobs(Ctx()));
  EXPECT_EQ(Raw().Rows("SELECT status FROM jobs"), "queued\n");
  Stage1Output out = output("s", "5");
  auto late = store_->CompleteStage1(Ctx(), held, &out, false);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrOwnershipLost));
  EXPECT_EQ(outputs(), "");
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "");

  JobClaim wrongKind = held;
  wrongKind.Kind = "memory_consolidate_global";
  EXPECT_EQ(store_->CompleteStage1(Ctx(), wrongKind, &out, false).error().Text(),
            "memory store: invalid stage1 claim");
  EXPECT_EQ(store_->CompleteStage1(Ctx(), held, nullptr, false).error().Text(),
            "memory store: stage1 output is required");
}

TEST_F(MemoryRecordsClaims, ACompletionWithNewerInputPendingIsQueuedAgain) {
  JobClaim held = claim("s", "5");
  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_stage1", "s", "8"));
  Stage1Output out = output("s", "5");
  auto got = store_->CompleteStage1(Ctx(), held, &out, false);
  ASSERT_OK(got);
  EXPECT_EQ(got->Status, "queued");
  EXPECT_EQ(Job("memory_stage1", "s"), "queued|5|8|5|3|NULL|NULL|NULL\n");
}

TEST_F(MemoryRecordsClaims, RunLinksFollowToTheNewConsolidationWatermark) {
  JobClaim held = claim("s", "5", "r1");
  ASSERT_OK(store_->EnqueueJobForRun(Ctx(), "memory_stage1", "s", "5", "r2"));   // also asked for s at 5
  ASSERT_OK(store_->EnqueueJobForRun(Ctx(), "memory_stage1", "s", "9", "r3"));   // asked for s at 9
  ASSERT_OK(store_->EnqueueJobForRun(Ctx(), "memory_stage1", "t", "5", "r4"));   // asked for t at 5
  Raw().Exec("INSERT INTO jobs (kind, job_key, status, input_watermark) VALUES ('memory_consolidate_global',"
             " 'global', 'done', '41')");
  Advance(3);
  Stage1Output out = output("s", "5");
  ASSERT_OK(store_->CompleteStage1(Ctx(), held, &out, false));
  EXPECT_EQ(Raw().Rows("SELECT run_id, input_watermark, created_at FROM memory_run_jobs"
                       " WHERE kind = 'memory_consolidate_global' ORDER BY run_id"),
            "r1|42|" + T(3) + "\nr2|42|" + T(3) + "\n");
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "queued|42|NULL|NULL|3|NULL|NULL|r1\n");
  auto ids = store_->ListRunIDsForJob(Ctx(), "memory_consolidate_global", "global", "42");
  ASSERT_OK(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(MemoryRecordsClaims, ARunIsCreatedWithAllItsClaimsOrNotAtAll) {
  JobClaim a = claim("a", "5");
  JobClaim b = claim("b", "6");
  Stage1Claim ca, cb;
  static_cast<JobClaim&>(ca) = a;
  static_cast<JobClaim&>(cb) = b;
  EXPECT_EQ(store_->CreateRunForStage1Claims(Ctx(), "", "automatic", {ca}).Text(),
            "memory store: run id and stage1 claims are required");
  EXPECT_EQ(store_->CreateRunForStage1Claims(Ctx(), "r", "automatic", {}).Text(),
            "memory store: run id and stage1 claims are required");

  Stage1Claim lost = cb;
  lost.OwnershipToken = "gone";
  base::Error err = store_->CreateRunForStage1Claims(Ctx(), "r", "automatic", {ca, lost});
  EXPECT_TRUE(base::Is(err, ErrOwnershipLost));
  EXPECT_EQ(err.Text(), "memory store: stage1 run association ownership lost: ownership lost");
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM memory_runs"), "0\n");
  EXPECT_EQ(Links(), "");
  EXPECT_EQ(Raw().Rows("SELECT job_key, run_id FROM jobs ORDER BY job_key"), "a|NULL\nb|NULL\n");

  ASSERT_OK(store_->CreateRunForStage1Claims(Ctx(), "r", "automatic", {ca, cb}));
  EXPECT_EQ(Links(), "r|memory_stage1|a|5|" + T() + "\nr|memory_stage1|b|6|" + T() + "\n");
  EXPECT_EQ(Raw().Rows("SELECT job_key, run_id FROM jobs ORDER BY job_key"), "a|r\nb|r\n");
  // A link that exists already fails the whole run.
  EXPECT_TRUE(store_->CreateRunForStage1Claims(Ctx(), "r", "automatic", {ca}));
}

TEST_F(MemoryRecords, RunsTheirCountersLinksAndTrace) {
  ASSERT_OK(store_->CreateRun(Ctx(), "r1", "automatic"));
  Advance(10);
  ASSERT_OK(store_->CreateRun(Ctx(), "r2", "manual"));
  ASSERT_OK(store_->UpdateRunCounters(Ctx(), "r1", 2, 1, 3, true, false));
  ASSERT_OK(store_->UpdateRunCounters(Ctx(), "r1", 1, 0, 0, true, true));
  ASSERT_OK(store_->UpdateRunCounters(Ctx(), "unknown", 1, 1, 1, true, true));  // changes nothing
  Advance(5);
  ASSERT_OK(store_->FinishRun(Ctx(), "r1", "error", "phase one failed"));
  ASSERT_OK(store_->FinishRun(Ctx(), "unknown", "done", ""));

  auto runs = store_->ListRuns(Ctx(), 0);
  ASSERT_OK(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].RunID, "r2");  // newest first
  const RunRecord& r1 = (*runs)[1];
  EXPECT_EQ(r1.Trigger, "automatic");
  EXPECT_EQ(r1.Status, "error");
  EXPECT_EQ(r1.Error, "phase one failed");
  EXPECT_EQ(r1.StartedAt, testing::At(kT0));
  EXPECT_EQ(r1.FinishedAt, testing::At(kT0 + 15));
  EXPECT_EQ(r1.P1Prepared, 3);
  EXPECT_EQ(r1.P1Failed, 1);
  EXPECT_EQ(r1.P1Skipped, 3);
  EXPECT_TRUE(r1.P2Consolidated);
  EXPECT_TRUE(r1.P3Published);
  EXPECT_EQ(Raw().Rows("SELECT p2_consolidated, p3_published FROM memory_runs WHERE run_id = 'r1'"), "2|1\n");
  auto running = store_->ListRunningRuns(Ctx());
  ASSERT_OK(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].RunID, "r2");
  EXPECT_EQ((*running)[0].FinishedAt, std::nullopt);

  EXPECT_EQ(store_->RunTrigger(Ctx(), "r2").value_or("?"), "manual");
  EXPECT_EQ(store_->RunTrigger(Ctx(), "unknown").value_or("?"), "");
  EXPECT_EQ(store_->RunTrigger(Ctx(), "").value_or("?"), "");

  ASSERT_OK(store_->AppendTrace(Ctx(), "r1", "p1", "s", "claimed", "", ""));
  Advance(1);
  ASSERT_OK(store_->AppendTrace(Ctx(), "r1", "p2", "", "done", "consolidated", "{}"));
  ASSERT_OK(store_->AppendTrace(Ctx(), "r2", "p1", "t", "error", "m", ""));
  auto trace = store_->ListTrace(Ctx(), "r1", 0);
  ASSERT_OK(trace);
  ASSERT_EQ(trace->size(), 2u);
  EXPECT_EQ((*trace)[0].Phase, "p2");  // newest first
  EXPECT_EQ((*trace)[0].Message, "consolidated");
  EXPECT_EQ((*trace)[0].Payload, "{}");
  EXPECT_EQ((*trace)[0].At, testing::At(kT0 + 16));
  EXPECT_EQ((*trace)[1].JobKey, "s");
  EXPECT_EQ((*trace)[1].Status, "claimed");
  EXPECT_EQ((*trace)[1].ID + 1, (*trace)[0].ID);
  EXPECT_EQ(store_->ListTrace(Ctx(), "", 0).value_or(std::vector<TraceRecord>{}).size(), 3u);
}

TEST_F(MemoryRecords, ListLimitsFallBackToTheirDefaults) {
  Raw().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
             " INSERT INTO memory_runs (run_id, trigger, status, started_at) SELECT 'r' || i, 't', 'done', i FROM n");
  Raw().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
             " INSERT INTO memory_trace (run_id, phase, status, at) SELECT 'r', 'p1', 'done', i FROM n");
  Raw().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600)"
             " INSERT INTO memory_run_jobs SELECT 'r', 'memory_stage1', 's' || i, '1', i FROM n");
  Raw().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)"
             " INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
             " generated_at) SELECT 's' || i, '1', 'x', 'y', i FROM n");
  struct Case {
    std::string name;
    std::function<size_t()> count;
    size_t want;
  };
  auto size = [](auto r) { return r ? r->size() : size_t{9999}; };
  const Case cases[] = {
      {"runs 0", [&] { return size(store_->ListRuns(Ctx(), 0)); }, 20},
      {"runs 101", [&] { return size(store_->ListRuns(Ctx(), 101)); }, 20},
      {"runs 100", [&] { return size(store_->ListRuns(Ctx(), 100)); }, 100},
      {"trace 501", [&] { return size(store_->ListTrace(Ctx(), "r", 501)); }, 200},
      {"trace 500", [&] { return size(store_->ListTrace(Ctx(), "r", 500)); }, 500},
      {"links 501", [&] { return size(store_->ListRunJobs(Ctx(), "", 501)); }, 200},
      {"links 0", [&] { return size(store_->ListRunJobs(Ctx(), "r", 0)); }, 200},
      {"all links", [&] { return size(store_->ListAllRunJobs(Ctx(), "r")); }, 600},
      {"outputs 101", [&] { return size(store_->ListStage1Outputs(Ctx(), 101)); }, 20},
      {"outputs 100", [&] { return size(store_->ListStage1Outputs(Ctx(), 100)); }, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(c.count(), c.want) << c.name;
  auto newest = store_->ListStage1Outputs(Ctx(), 2);
  ASSERT_OK(newest);
  EXPECT_EQ((*newest)[0].SourceSessionID, "s150");
  auto links = store_->ListRunJobs(Ctx(), "r", 1);
  ASSERT_OK(links);
  EXPECT_EQ((*links)[0], (RunJobRecord{.RunID = "r",
                                       .Kind = "memory_stage1",
                                       .JobKey = "s600",
                                       .InputWatermark = "1",
                                       .CreatedAt = testing::At(600)}));
}

// insertOutputs inserts outputs as session|summary|source updated|generated|selected.
void insertOutputs(testing::SecondConnection& raw, std::initializer_list<std::tuple<const char*, const char*, int64_t,
                                                                                     int64_t, int>> rows) {
  for (const auto& [id, summary, updated, generated, selected] : rows) {
    raw.Exec("INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
             " source_updated_at, generated_at, selected_for_phase2) VALUES (?, '1', ?, 'slug', ?, ?, ?)",
             {id, summary, updated, generated, selected});
  }
}

TEST_F(MemoryRecords, Phase2SelectionPicksByRecencyAndReturnsBySession) {
  const int64_t day = 86400;
  insertOutputs(Raw(), {
                           {"a-old", "x", 0, kT0 - 31 * day, 0},               // before the cutoff
                           {"b-blank", "   ", 0, kT0, 0},                      // only spaces
                           {"c-updated", "x", kT0 - day, kT0 - 40 * day, 0},   // recent through its source
                           {"d-new", "x", 0, kT0, 0},                          // newest
                           {"e-edge", "x", 0, kT0 - 30 * day, 0},              // at the cutoff
                           {"f-tab", "\tx", 0, kT0 - 2 * day, 0},              // not only spaces
                       });
  auto none = store_->ListForPhase2(Ctx(), 0, 30);
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
  auto ids = [](const std::vector<Stage1Output>& v) {
    std::vector<std::string> out;
    for (const auto& o : v) out.push_back(o.SourceSessionID);
    return out;
  };
  auto all = store_->ListForPhase2(Ctx(), 10, 30);
  ASSERT_OK(all);
  EXPECT_EQ(ids(*all), (std::vector<std::string>{"c-updated", "d-new", "e-edge", "f-tab"}));
  // Three by recency: d-new, c-updated, f-tab; returned by session id.
  auto three = store_->LoadConsolidationInputs(Ctx(), 3, 30);
  ASSERT_OK(three);
  EXPECT_EQ(ids(three->Rollouts), (std::vector<std::string>{"c-updated", "d-new", "f-tab"}));
}

TEST_F(MemoryRecords, MarkPhase2SelectedReplacesTheSelection) {
  insertOutputs(Raw(), {{"a", "x", 0, 1, 1}, {"b", "x", 0, 1, 0}, {"c", "x", 0, 1, 0}});
  Raw().Exec("UPDATE stage1_outputs SET selected_for_phase2_watermark = '0' WHERE source_session_id = 'a'");
  ASSERT_OK(store_->MarkPhase2Selected(Ctx(), {"b", "missing"}));
  EXPECT_EQ(Raw().Rows("SELECT source_session_id, selected_for_phase2, selected_for_phase2_watermark"
                       " FROM stage1_outputs ORDER BY 1"),
            "a|0|0\nb|1|1\nc|0|NULL\n");
}

TEST_F(MemoryRecordsClaims, Phase2CompletionSelectsUnchangedOutputsAndRecordsRevisions) {
  insertOutputs(Raw(), {{"a", "x", 0, 1, 1}, {"b", "x", 0, 1, 0}, {"c", "x", 0, 1, 0}});
  Raw().Exec("UPDATE stage1_outputs SET watermark_message_id = '7' WHERE source_session_id = 'b'");
  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_consolidate_global", "global", "3"));
  auto claimed = store_->TryClaimGlobalJobWithCooldown(Ctx(), "memory_consolidate_global", "w", seconds(60), {});
  ASSERT_OK(claimed);
  ASSERT_EQ(claimed->Outcome, JobClaimOutcome::Claimed);
  // Consolidated: b at 5 (it has moved on to 7 since), c at 1.
  const std::vector<Stage1Output> used = {output("b", "5"), output("c", "1")};
  const PublishRevision rev{.ID = "snapshot-3-d", .Summary = "core", .Inventory = {}};

  // A revision recorded before fails the completion whole.
  Raw().Exec("INSERT INTO memory_publish_revisions (revision, payload, summary, status)"
             " VALUES ('snapshot-3-d', '{}', '', 'published')");
  const std::string outputsBefore = outputs(), jobBefore = Job("memory_consolidate_global", "global");
  auto dup = store_->CompletePhase2(Ctx(), claimed->Claim, used, {rev});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(),
            "memory store: record published revision: UNIQUE constraint failed: memory_publish_revisions.revision");
  EXPECT_EQ(outputs(), outputsBefore);
  EXPECT_EQ(Job("memory_consolidate_global", "global"), jobBefore);
  Raw().Exec("DELETE FROM memory_publish_revisions");

  ASSERT_OK(store_->EnqueueJob(Ctx(), "memory_consolidate_global", "global", "4"));  // input moved meanwhile
  auto status = store_->CompletePhase2(Ctx(), claimed->Claim, used, {std::nullopt, rev});
  ASSERT_OK(status);
  EXPECT_EQ(*status, "queued");
  EXPECT_EQ(outputs(), "a|1|x|0|NULL\nb|7|x|0|NULL\nc|1|x|1|1\n");
  EXPECT_EQ(Job("memory_consolidate_global", "global"), "queued|4|NULL|3|3|NULL|NULL|\n");
  EXPECT_EQ(Raw().Rows("SELECT revision, summary, status FROM memory_publish_revisions"),
            "snapshot-3-d|core|published\n");

  auto again = store_->CompletePhase2(Ctx(), claimed->Claim, used);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrOwnershipLost));
  EXPECT_EQ(again.error().Text(), "memory store: phase2 completion: ownership lost");
  JobClaim stage1 = claimed->Claim;
  stage1.Kind = "memory_stage1";
  EXPECT_EQ(store_->CompletePhase2(Ctx(), stage1, used).error().Text(), "memory store: invalid phase2 claim");
}

TEST_F(MemoryRecords, PruningSparesSelectedOutputsAndTakesTheOldestFirst) {
  const int64_t day = 86400;
  insertOutputs(Raw(), {
                           {"selected", "x", 0, kT0 - 90 * day, 1},
                           {"recent", "x", kT0 - day, kT0 - 90 * day, 0},
                           {"edge", "x", 0, kT0 - 30 * day, 0},
                       });
  Raw().Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201)"
             " INSERT INTO stage1_outputs (source_session_id, watermark_message_id, rollout_summary, rollout_slug,"
             " generated_at) SELECT printf('old-%03d', i), '1', 'x', 'y', ?1 - 40 * 86400 + (i / 2) FROM n",
             {kT0});
  auto first = store_->PruneExpired(Ctx(), 30);
  ASSERT_OK(first);
  EXPECT_EQ(*first, 200);
  // Ties by session id: old-200 and old-201 share a time; old-201 is the one left.
  EXPECT_EQ(Raw().Rows("SELECT source_session_id FROM stage1_outputs ORDER BY 1"), "edge\nold-201\nrecent\nselected\n");
  auto second = store_->PruneExpired(Ctx(), 30);
  ASSERT_OK(second);
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(Raw().Rows("SELECT source_session_id FROM stage1_outputs ORDER BY 1"), "edge\nrecent\nselected\n");
  // A number of days beyond any time keeps everything and selects from everything.
  auto forever = store_->PruneExpired(Ctx(), std::numeric_limits<int64_t>::max());
  ASSERT_OK(forever);
  EXPECT_EQ(*forever, 0);
  auto all = store_->ListForPhase2(Ctx(), 10, std::numeric_limits<int64_t>::max());
  ASSERT_OK(all);
  EXPECT_EQ(all->size(), 3u);
}

}  // namespace
}  // namespace quillo::memory::records_test
