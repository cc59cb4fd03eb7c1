#include <gtest/gtest.h>

#include <chrono>

#include "quillo/memory/store_testing.h"

namespace quillo::memory::revision_test {
namespace {

using std::chrono::seconds;
using testing::Ctx;
using MemoryRevisions = testing::StoreTest;

Phase2Result published(std::vector<Stage1Output> selected) {
  return Phase2Result{.SelectedOutputs = std::move(selected),
                      .PublishedDigest = "abc",
                      .Publication = SnapshotPublication{.BaselineFiles = {{"notes/memory_summary.md", "not this"},
                                                                           {"memory_summary.md", "core summary"},
                                                                           {"memory_summary.md", "nor this"}}}};
}

TEST(MemoryRevisionBuilder, BuildsTheRevisionOfAPublication) {
  auto rev = publishedRevision(
      published({Stage1Output{.SourceSessionID = "s1", .RolloutSummary = "first", .RolloutSlug = " trip-plan "},
                 Stage1Output{.SourceSessionID = "s2", .RolloutSummary = "second", .RolloutSlug = " \t"}}),
      "17");
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(*rev, (PublishRevision{.ID = "snapshot-17-abc",
                                   .Summary = "core summary",
                                   .Inventory = {{.Page = {.Path = "rollout/s1", .Title = "trip-plan", .Content = "first"}},
                                                 {.Page = {.Path = "rollout/s2", .Title = "rollout-s2", .Content = "second"}}}}));
}

TEST(MemoryRevisionBuilder, NothingPublishedMeansNoRevision) {
  Phase2Result noDigest = published({});
  noDigest.PublishedDigest.clear();
  EXPECT_FALSE(publishedRevision(noDigest, "17").has_value());
  Phase2Result noPublication = published({});
  noPublication.Publication.reset();
  EXPECT_FALSE(publishedRevision(noPublication, "17").has_value());
  Phase2Result noSummary = published({});
  noSummary.Publication->BaselineFiles.clear();
  auto rev = publishedRevision(noSummary, "1");
  ASSERT_TRUE(rev.has_value());
  EXPECT_EQ(rev->Summary, "");
}

class MemoryRevisionsStored : public testing::StoreTest {
 protected:
  // complete claims the consolidation and completes it with the revisions.
  void complete(std::vector<std::optional<PublishRevision>> revs) {
    ASSERT_OK(store_->EnsureConsolidationQueued(Ctx()));
    auto claim = store_->TryClaimGlobalJobWithCooldown(Ctx(), "memory_consolidate_global", "w", seconds(60), {});
    ASSERT_OK(claim);
    ASSERT_EQ(claim->Outcome, JobClaimOutcome::Claimed);
    ASSERT_OK(store_->CompletePhase2(Ctx(), claim->Claim, {}, revs));
  }
};

TEST_F(MemoryRevisionsStored, ThePayloadIsStoredAsTheReaderExpectsAndReadsBack) {
  auto withSources = publishedRevision(
      published({Stage1Output{.SourceSessionID = "s1", .RolloutSummary = "a <b> & \"c\"", .RolloutSlug = ""}}), "1");
  auto withoutSources = publishedRevision(published({}), "2");
  complete({withSources});
  complete({withoutSources});
  EXPECT_EQ(Raw().Rows("SELECT sequence, revision, payload, summary, status, rollout_published,"
                       " core_memory_published, input_watermark FROM memory_publish_revisions ORDER BY sequence"),
            "1|snapshot-1-abc|{\"revision\":\"snapshot-1-abc\",\"sources\":[{\"page\":{\"path\":\"rollout/s1\","
            "\"title\":\"rollout-s1\",\"content\":\"a \\u003cb\\u003e \\u0026 \\\"c\\\"\"}}]}|core summary|published|0|0|\n"
            "2|snapshot-2-abc|{\"revision\":\"snapshot-2-abc\",\"sources\":null}|core summary|published|0|0|\n");

  auto latest = store_->LatestPublishedRevision(Ctx());
  ASSERT_OK(latest);
  EXPECT_EQ(*latest, *withoutSources);
  auto first = store_->PublishedRevision(Ctx(), "snapshot-1-abc");
  ASSERT_OK(first);
  EXPECT_EQ(*first, *withSources);
  auto missing = store_->PublishedRevision(Ctx(), "snapshot-9-abc");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), sqlite::ErrNoRows);
}

TEST_F(MemoryRevisionsStored, NoRevisionYetAndAnUnreadablePayload) {
  auto none = store_->LatestPublishedRevision(Ctx());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), sqlite::ErrNoRows);
  Raw().Exec("INSERT INTO memory_publish_revisions (revision, payload, summary, status)"
             " VALUES ('r', 'not json', '', 'published')");
  EXPECT_FALSE(store_->PublishedRevision(Ctx(), "r"));
}

TEST_F(MemoryRevisions, TheWorkspaceGateWaitsForAnyRunningConsolidation) {
  int ran = 0;
  auto step = [&](ImmediateTx& tx) -> base::Error {
    ++ran;
    auto res = tx.Exec(Ctx(), "INSERT INTO memory_trace (run_id, phase, status, at) VALUES ('init', 'p0', 'done', 1)");
    return res ? base::Error() : res.error();
  };
  // Running on a lease that ended and was not reclaimed yet still holds the gate.
  Raw().Exec("INSERT INTO jobs (kind, job_key, status, lease_until) VALUES ('memory_consolidate_global', 'other',"
             " 'running', 1)");
  auto shut = store_->initializeWorkspaceIfIdle(Ctx(), step);
  ASSERT_OK(shut);
  EXPECT_FALSE(*shut);
  EXPECT_EQ(ran, 0);

  Raw().Exec("UPDATE jobs SET status = 'queued'");
  auto open = store_->initializeWorkspaceIfIdle(Ctx(), step);
  ASSERT_OK(open);
  EXPECT_TRUE(*open);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM memory_trace"), "1\n");

  auto noStep = store_->initializeWorkspaceIfIdle(Ctx(), nullptr);
  ASSERT_OK(noStep);
  EXPECT_TRUE(*noStep);

  const base::Error refused = base::New("layout refused");
  auto failed = store_->initializeWorkspaceIfIdle(Ctx(), [&](ImmediateTx& tx) -> base::Error {
    EXPECT_TRUE(step(tx) == base::Error());
    return refused;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), refused);
  EXPECT_EQ(Raw().Rows("SELECT COUNT(*) FROM memory_trace"), "1\n");  // the step's write rolled back
}

}  // namespace
}  // namespace quillo::memory::revision_test
