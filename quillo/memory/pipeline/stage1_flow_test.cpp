// One stage-1 job from claim to output row: a stored conversation (with a question card answered
// later and a stopped run) is claimed in a real memory database, sampled through the phase-1 agent
// run as a phase session, and its masked summary recorded at the claim's watermark.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "quillo/memory/phase1/job.h"
#include "quillo/memory/pipeline/runner.h"
#include "quillo/memory/store.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::memory::pipeline {
namespace flowtest {

namespace v3 = rer_over::ollmagent::agui::v3;

const base::Time kFlowNow = base::Time{} + std::chrono::seconds(1735689600);  // 2025-01-01T00:00:00Z

std::string testdata(std::string_view name) {
  return base::fs::Join({QUILLO_TEST_SOURCE_DIR, "quillo/memory/pipeline/testdata", name});
}

// golden compares text with a file under testdata; QUILLO_UPDATE_GOLDEN=1 rewrites the file.
void expectGolden(std::string_view name, const std::string& text) {
  const std::string path = testdata(name);
  if (const char* update = std::getenv("QUILLO_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
    ASSERT_OK(base::fs::WriteFile(path, text));
  }
  auto want = base::fs::ReadFile(path);
  ASSERT_OK(want);
  EXPECT_EQ(text, *want);
}

class flowReader : public source::SessionReader, public source::SessionLookup, public source::EventReader {
 public:
  base::Result<source::SessionPage> ListSessions(const base::Context&, const source::SessionQuery&) override {
    source::SessionInfo listed = session;
    listed.WorkspaceDir.clear();  // listings carry no workspace directory
    return source::SessionPage{.Items = {listed}};
  }
  base::Result<std::optional<source::SessionInfo>> GetSession(const base::Context&,
                                                              const std::string& id) override {
    if (id != session.ID) return std::nullopt;
    return session;
  }
  base::Result<std::vector<source::EventRecord>> ReadEventRecordsContext(const base::Context&,
                                                                         const std::string& id, int64_t,
                                                                         int64_t) override {
    if (id != session.ID) return std::vector<source::EventRecord>{};
    return events;
  }
  source::SessionInfo session;
  std::vector<source::EventRecord> events;
};

// flowStarter runs the phase-1 agent as a scripted session that answers with one text.
class flowStarter : public PhaseSessionStarter {
 public:
  base::Result<std::string> StartPhaseSession(const base::Context&, const std::string& agentID) override {
    agents.push_back(agentID);
    return std::string("phase-session-1");
  }
  PhaseRunStart StartPhaseRun(const base::Context&, const std::string&, const std::string& prompt) override {
    prompts.push_back(prompt);
    base::Chan<PhaseEvent> ch(128);
    auto text = std::make_shared<v3::ComponentEnd>();
    text->Type = "c_text";
    text->FullContent = answer;
    EXPECT_TRUE(ch.TrySend({.Event = text}));
    EXPECT_TRUE(ch.TrySend({.Event = std::make_shared<v3::RunEnd>()}));
    return {.RunID = "phase-run-1", .Events = ch};
  }
  base::Error ClosePhaseSession(const base::Context&, const std::string& id) override {
    closed.push_back(id);
    return {};
  }
  std::string answer;
  std::vector<std::string> agents, prompts, closed;
};

TEST(Stage1FlowTest, AClaimedConversationBecomesAMaskedSummaryAtItsWatermark) {
  const base::Context ctx = base::Context::Background();
  base::FakeClock clock(kFlowNow);
  testsupport::TempDir dir("memory-flow-");
  auto paths = ResolveAccountPaths(dir.Join("state"), dir.Join("memory"), "u1");
  ASSERT_OK(paths);
  auto store = OpenAccountStoreContext(ctx, paths->AccountRoot, {.Clock = &clock});
  ASSERT_OK(store);

  flowReader reader;
  auto fixture = base::fs::ReadFile(testdata("budget_session.json"));
  ASSERT_OK(fixture);
  ASSERT_OK(base::record::UnmarshalValue(*fixture, reader.events));
  reader.session = source::SessionInfo{
      .ID = "sess-budget",
      .Type = "tandem_client",
      .GroupLength = 2,
      .UpdatedAt = kFlowNow - std::chrono::hours(7),
      .WorkspaceDir = "/home/user/Documents/finance",
      .RolloutPath = "/data/quillo/accounts/u1/sessions/sess-budget/rollout.jsonl",
  };
  source::StoreDataSource source({&reader, &reader, &reader, &clock});
  flowStarter starter;
  starter.answer =
      "<rollout_summary>\n# Quarterly budget summary\n- Goal: a summary of budget.xlsx for the finance team, "
      "with the Q3 forecast (user chose Yes).\n- Done: saved as budget-summary.docx; the share link used "
      "token=sh4r3-l1nk-9f8e7d.\n</rollout_summary>\n<rollout_slug>s</rollout_slug>";
  auto runner = NewLocalPipelineRunner(
      {.Paths = *paths, .Store = store->get(), .Source = &source, .Starter = &starter, .Clock = &clock});

  Stage1ClaimBatch batch;
  ASSERT_OK((*store)->ClaimStage1JobsForStartup(
      ctx, *runner,
      {.WorkerID = "worker-1", .Filter = {.MaxAgeDays = 10, .MinIdleHours = 6, .Configured = true}}, batch));
  ASSERT_EQ(batch.Claims.size(), 1u);
  const Stage1Claim& claim = batch.Claims[0];
  EXPECT_EQ(claim.JobKey, "sess-budget");
  EXPECT_EQ(claim.InputWatermark, "1008");

  phase1::StoreStage1Jobs jobs(**store);
  const phase1::Stage1JobResult res = phase1::RunStage1JobWithConfig(
      ctx, jobs, *runner, {.Clock = &clock, .RetryDelay = std::chrono::minutes(5)}, claim);
  ASSERT_OK(res.Err);
  ASSERT_OK(res.StoreErr);
  EXPECT_EQ(res.Outcome, "succeeded_with_output");
  EXPECT_EQ(res.Status, "done");
  EXPECT_TRUE(res.Sampled);
  EXPECT_TRUE(res.ConsolidationQueued);

  auto outputs = (*store)->ListStage1Outputs(ctx, 10);
  ASSERT_OK(outputs);
  ASSERT_EQ(outputs->size(), 1u);
  const Stage1Output& out = (*outputs)[0];
  EXPECT_EQ(out.SourceSessionID, "sess-budget");
  EXPECT_EQ(out.WatermarkMessageID, claim.InputWatermark);
  EXPECT_EQ(
      out.RolloutSummary,
      "# Quarterly budget summary\n- Goal: a summary of budget.xlsx for the finance team, with the Q3 "
      "forecast "
      "(user chose Yes).\n- Done: saved as budget-summary.docx; the share link used token=[REDACTED_SECRET]");
  EXPECT_EQ(out.RolloutSlug, "s");
  EXPECT_EQ(out.WorkspaceDir, "/home/user/Documents/finance");
  EXPECT_EQ(out.RolloutPath, reader.session.RolloutPath);
  EXPECT_EQ(out.SourceUpdatedAt, 1735689600 - 7 * 3600);
  EXPECT_EQ(out.GeneratedAt, 1735689600);

  auto stage1 = (*store)->ListJobs(ctx, JobKindStage1, "sess-budget");
  ASSERT_OK(stage1);
  ASSERT_EQ(stage1->size(), 1u);
  EXPECT_EQ((*stage1)[0].Status, JobStatusDone);
  EXPECT_EQ((*stage1)[0].LastSuccessWatermark, "1008");
  auto consolidation = (*store)->ListJobs(ctx, JobKindConsolidateGlobal, GlobalJobKey);
  ASSERT_OK(consolidation);
  ASSERT_EQ(consolidation->size(), 1u);
  EXPECT_EQ((*consolidation)[0].Status, JobStatusQueued);

  EXPECT_EQ(starter.agents, std::vector<std::string>{"session_memory_phase1"});
  EXPECT_EQ(starter.closed, std::vector<std::string>{"phase-session-1"});
  ASSERT_EQ(starter.prompts.size(), 1u);
  expectGolden("budget_session_prompt.golden", starter.prompts[0]);
  ASSERT_OK((*store)->Close());
}

}  // namespace flowtest
}  // namespace quillo::memory::pipeline
