#include "quillo/memory/phase1/job.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "testsupport/ok.h"

namespace quillo::memory::phase1 {
namespace jobtest {

const base::Time kNow = base::Time{} + std::chrono::seconds(1735689600);

class fakeJobStore : public Stage1JobStore {
 public:
  base::Result<Stage1Completion> CompleteStage1(const base::Context&, const JobClaim& claim,
                                                Stage1Output* out, bool noop) override {
    completed.push_back({claim, out ? std::optional(*out) : std::nullopt, noop});
    return completeResult;
  }
  base::Error FailJob(const base::Context& ctx, const JobClaim& claim, const base::Error& failure,
                      base::Duration retryDelay) override {
    failed.push_back({claim, failure, retryDelay, ctx.Err(), ctx.Deadline()});
    return failErr;
  }
  struct completion {
    JobClaim claim;
    std::optional<Stage1Output> out;
    bool noop;
  };
  struct failure {
    JobClaim claim;
    base::Error err;
    base::Duration delay;
    base::Error ctxErr;
    std::optional<base::Time> deadline;
  };
  std::vector<completion> completed;
  std::vector<failure> failed;
  base::Result<Stage1Completion> completeResult =
      Stage1Completion{.Status = "done", .ConsolidationArmed = true};
  base::Error failErr;
};

class fakeRunner : public Stage1Runner {
 public:
  base::Result<std::optional<Phase1Output>> SampleStage1(const base::Context&, const memory::SourceSession& s,
                                                         const std::string& watermark) override {
    sampled.push_back({s, watermark});
    if (onSample) onSample();
    return sample;
  }
  base::Result<std::optional<memory::SourceSession>> SourceSession(const base::Context&,
                                                                   const std::string& id) override {
    lookups.push_back(id);
    return lookup;
  }
  std::vector<std::pair<memory::SourceSession, std::string>> sampled;
  std::vector<std::string> lookups;
  std::function<void()> onSample;
  base::Result<std::optional<Phase1Output>> sample = std::optional(Phase1Output{.RolloutSummary = "sum",
                                                                                .RolloutSlug = "slug",
                                                                                .SourceUpdatedAt = 77,
                                                                                .WorkspaceDir = "/w",
                                                                                .RolloutPath = "/r"});
  base::Result<std::optional<memory::SourceSession>> lookup =
      std::optional(memory::SourceSession{.SessionID = "s1"});
};

// configRunner takes a configuration.
class configRunner : public fakeRunner {
 public:
  base::Result<std::optional<Phase1Output>> SampleStage1WithConfig(const base::Context& ctx,
                                                                   const memory::SourceSession& s,
                                                                   const std::string& watermark,
                                                                   const Phase1Config& cfg) override {
    configs.push_back(cfg.MaxMessageTokens);
    return SampleStage1(ctx, s, watermark);
  }
  std::vector<int64_t> configs;
};

Stage1Claim claimFor(std::string key, base::Time leaseUntil) {
  Stage1Claim c;
  c.Kind = "memory_stage1";
  c.JobKey = std::move(key);
  c.OwnershipToken = "tok";
  c.InputWatermark = "42";
  c.LeaseUntil = leaseUntil;
  return c;
}

class RunStage1JobTest : public ::testing::Test {
 protected:
  Stage1JobResult run(const Stage1Claim& claim, const base::Context& ctx = base::Context::Background()) {
    return RunStage1JobWithConfig(
        ctx, store_, runner_,
        {.Config = {.MaxMessageTokens = 9}, .Clock = &clock_, .RetryDelay = std::chrono::minutes(3)}, claim);
  }
  base::FakeClock clock_{kNow};
  fakeJobStore store_;
  configRunner runner_;
};

TEST_F(RunStage1JobTest, AnEndedLeaseOrACancelledContextRunsNothing) {
  Stage1JobResult res = run(claimFor("s1", kNow));
  EXPECT_EQ(res.Outcome, "not_executed");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  res = run(claimFor("s1", kNow + std::chrono::hours(1)), ctx);
  EXPECT_EQ(res.Outcome, "not_executed");
  EXPECT_FALSE(res.Sampled);
  EXPECT_FALSE(res.Err);
  EXPECT_EQ(res.Status, "");
  EXPECT_TRUE(runner_.lookups.empty());
  EXPECT_TRUE(runner_.sampled.empty());
  EXPECT_TRUE(store_.completed.empty());
  EXPECT_TRUE(store_.failed.empty());
}

TEST_F(RunStage1JobTest, AClaimedSessionIsSampledAndItsOutputRecorded) {
  Stage1Claim claim = claimFor("s1", kNow + std::chrono::hours(1));
  claim.Source = {.SessionID = "s1", .SessionType = "tandem_client", .UpdatedAt = 5};
  const Stage1JobResult res = run(claim);
  EXPECT_EQ(res.Outcome, "succeeded_with_output");
  EXPECT_EQ(res.Status, "done");
  EXPECT_TRUE(res.Sampled);
  EXPECT_TRUE(res.ConsolidationQueued);
  EXPECT_FALSE(res.Err);
  EXPECT_TRUE(runner_.lookups.empty());  // the claim named its source
  ASSERT_EQ(runner_.sampled.size(), 1u);
  EXPECT_EQ(runner_.sampled[0].first, claim.Source);
  EXPECT_EQ(runner_.sampled[0].second, "42");
  EXPECT_EQ(runner_.configs, std::vector<int64_t>{9});
  ASSERT_EQ(store_.completed.size(), 1u);
  EXPECT_EQ(store_.completed[0].claim, static_cast<const JobClaim&>(claim));
  EXPECT_FALSE(store_.completed[0].noop);
  EXPECT_EQ(store_.completed[0].out, (Stage1Output{.SourceSessionID = "s1",
                                                   .WatermarkMessageID = "42",
                                                   .RolloutSummary = "sum",
                                                   .RolloutSlug = "slug",
                                                   .SourceUpdatedAt = 77,
                                                   .RolloutPath = "/r",
                                                   .WorkspaceDir = "/w",
                                                   .GeneratedAt = 1735689600}));

  runner_.sample = std::optional(Phase1Output{.Noop = true});
  store_.completeResult = Stage1Completion{.Status = "queued"};
  const Stage1JobResult noop = run(claimFor("s1", kNow + std::chrono::hours(1)));
  EXPECT_EQ(noop.Outcome, "succeeded_no_output");
  EXPECT_EQ(noop.Status, "queued");
  EXPECT_FALSE(noop.ConsolidationQueued);
  EXPECT_EQ(runner_.lookups, std::vector<std::string>{"s1"});  // no source: looked up by the job key
  EXPECT_TRUE(store_.completed[1].noop);
  EXPECT_FALSE(store_.completed[1].out);
}

TEST_F(RunStage1JobTest, FailuresAreRecordedWithRetry) {
  const base::Error lookupErr = base::New("store broken");
  const base::Error sampleErr = base::New("agent down");
  struct tc {
    const char* name;
    base::Result<std::optional<memory::SourceSession>> lookup;
    base::Result<std::optional<Phase1Output>> sample;
    base::Error failErr;
    std::string err;
    bool sampled;
    std::string status;
    std::string storeErr;
  };
  const std::optional<memory::SourceSession> found = memory::SourceSession{.SessionID = "s1"};
  const tc cases[] = {
      {"vanished source",
       std::nullopt,
       std::nullopt,
       {},
       "memory stage1: claimed source s1 is unavailable",
       false,
       "error",
       ""},
      {"lookup error", std::unexpected(lookupErr), std::nullopt, {}, "store broken", false, "error", ""},
      {"no result", found, std::nullopt, {}, "memory stage1: sampler returned no result", true, "error", ""},
      {"sampling error", found, std::unexpected(sampleErr), {}, "agent down", true, "error", ""},
      {"failure not recorded", found, std::unexpected(sampleErr), base::New("db locked"), "agent down", true,
       "", "fail_stage1: db locked"},
  };
  for (const auto& c : cases) {
    store_ = fakeJobStore{};
    store_.failErr = c.failErr;
    runner_.lookup = c.lookup;
    runner_.sample = c.sample;
    const Stage1JobResult res = run(claimFor("s1", kNow + std::chrono::hours(1)));
    EXPECT_EQ(res.Outcome, "failed") << c.name;
    EXPECT_EQ(res.Err.Text(), c.err) << c.name;
    EXPECT_EQ(res.Sampled, c.sampled) << c.name;
    EXPECT_EQ(res.Status, c.status) << c.name;
    EXPECT_EQ(res.StoreErr ? res.StoreErr.Text() : "", c.storeErr) << c.name;
    ASSERT_EQ(store_.failed.size(), 1u) << c.name;
    EXPECT_EQ(store_.failed[0].err.Text(), c.err) << c.name;
    EXPECT_EQ(store_.failed[0].delay, std::chrono::minutes(3)) << c.name;
    EXPECT_TRUE(store_.completed.empty()) << c.name;
  }
}

TEST_F(RunStage1JobTest, AFailedCompletionIsRecordedAsAFailure) {
  store_.completeResult = std::unexpected(base::New("memory jobs: complete stage1: ownership lost"));
  Stage1JobResult res = run(claimFor("s1", kNow + std::chrono::hours(1)));
  EXPECT_EQ(res.Outcome, "failed");
  EXPECT_TRUE(res.Sampled);
  EXPECT_EQ(res.Err.Text(), "complete stage1: memory jobs: complete stage1: ownership lost");
  EXPECT_EQ(res.Status, "error");
  EXPECT_EQ(res.StoreErr.Text(), "complete_stage1: memory jobs: complete stage1: ownership lost");
  ASSERT_EQ(store_.failed.size(), 1u);
  EXPECT_EQ(store_.failed[0].err, res.Err);

  store_.failErr = base::New("db locked");
  res = run(claimFor("s1", kNow + std::chrono::hours(1)));
  EXPECT_EQ(res.Status, "");
  EXPECT_EQ(res.StoreErr.Text(), "complete_stage1: memory jobs: complete stage1: ownership lost\ndb locked");
  EXPECT_TRUE(base::Is(res.StoreErr, store_.failErr));
}

TEST_F(RunStage1JobTest, AFailureOfACancelledRunIsStillRecorded) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  runner_.onSample = cancel;
  runner_.sample = std::unexpected(base::New("interrupted: context canceled"));
  const Stage1JobResult res = run(claimFor("s1", kNow + std::chrono::hours(1)), ctx);
  EXPECT_EQ(res.Status, "error");
  ASSERT_EQ(store_.failed.size(), 1u);
  EXPECT_FALSE(store_.failed[0].ctxErr);
  EXPECT_EQ(store_.failed[0].deadline, kNow + std::chrono::seconds(5));
}

TEST_F(RunStage1JobTest, ARunnerWithoutConfigurationSamplesPlainly) {
  fakeRunner plain;
  const Stage1JobResult res =
      RunStage1JobWithConfig(base::Context::Background(), store_, plain, {.Clock = &clock_},
                             claimFor("s1", kNow + std::chrono::hours(1)));
  EXPECT_EQ(res.Outcome, "succeeded_with_output");
  EXPECT_EQ(plain.sampled.size(), 1u);
}

class fakeFetcher : public source::SessionEventsFetcher {
 public:
  base::Result<std::vector<source::EventRecordInput>> FetchEvents(const base::Context&,
                                                                  const std::string& id) override {
    ids.push_back(id);
    return events;
  }
  std::vector<std::string> ids;
  base::Result<std::vector<source::EventRecordInput>> events = std::vector<source::EventRecordInput>{
      {"user.input", "g1", "11", R"({"agent_input":{"text":"hello"}})"}};
};

class fakeAgent : public Phase1Agent {
 public:
  AgentAnswer Run(const base::Context&, const std::string& prompt) override {
    prompts.push_back(prompt);
    return answer;
  }
  std::vector<std::string> prompts;
  AgentAnswer answer;
};

TEST(SampleStage1Test, PreparesRunsAndParses) {
  fakeFetcher fetcher;
  fakeAgent agent;
  const Stage1Sample in{
      .Watermark = " 11 ",
      .Source = {.SessionID = "s1", .UpdatedAt = 9, .WorkspaceDir = "/w", .RolloutPath = "/r"},
      .Now = kNow};
  agent.answer.Text = "<rollout_summary>said hello</rollout_summary>\n<rollout_slug>hello</rollout_slug>";
  auto got = SampleStage1(base::Context::Background(), fetcher, agent, in);
  ASSERT_OK(got);
  EXPECT_EQ(*got, (Phase1Output{.RolloutSummary = "said hello",
                                .RolloutSlug = "hello",
                                .SourceUpdatedAt = 9,
                                .WorkspaceDir = "/w",
                                .RolloutPath = "/r"}));
  EXPECT_EQ(fetcher.ids, std::vector<std::string>{"s1"});
  ASSERT_EQ(agent.prompts.size(), 1u);
  EXPECT_NE(agent.prompts[0].find("- source_claimed_message_id: 11 (progress"), std::string::npos);
  EXPECT_NE(agent.prompts[0].find("[human user]\nhello"), std::string::npos);
}

TEST(SampleStage1Test, Failures) {
  const base::Error fetchErr = base::New("memory source: read events s1: gone");
  const base::Error agentErr = base::New("phase agent x: start session: no");
  const std::string tags = " has_rollout_summary=false has_rollout_slug=false)";
  struct tc {
    const char* name;
    std::string watermark;
    base::Result<std::vector<source::EventRecordInput>> events;
    AgentAnswer answer;
    std::string err;
    bool agentCalled;
  };
  const std::vector<source::EventRecordInput> one = {
      {"user.input", "g1", "11", R"({"agent_input":{"text":"x"}})"}};
  const tc cases[] = {
      {"blank watermark", " ", one, {}, "memory stage1: empty claimed watermark", false},
      {"fetch error", "11", std::unexpected(fetchErr), {}, fetchErr.Text(), false},
      {"no events",
       "11",
       std::vector<source::EventRecordInput>{},
       {},
       "memory stage1: empty source transcript",
       false},
      {"agent error", "11", one, {.Text = "<noop>x</noop>", .Err = agentErr}, agentErr.Text(), true},
      {"prose",
       "11",
       one,
       {.Text = "ok"},
       "memory stage1: parse output: invalid session memory phase1 output: expected <rollout_summary> "
       "(output_bytes=2 valid_utf8=true has_noop=false" +
           tags,
       true},
      {"bad bytes and a tag",
       "11",
       one,
       {.Text = "<noop>\xff</noop> more"},
       "memory stage1: parse output: invalid session memory phase1 output: noop must be the only output "
       "block "
       "(output_bytes=19 valid_utf8=false has_noop=true" +
           tags,
       true},
  };
  for (const auto& c : cases) {
    fakeFetcher fetcher;
    fetcher.events = c.events;
    fakeAgent agent;
    agent.answer = c.answer;
    auto got = SampleStage1(base::Context::Background(), fetcher, agent,
                            {.Watermark = c.watermark, .Source = {.SessionID = "s1"}, .Now = kNow});
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.err) << c.name;
    EXPECT_EQ(agent.prompts.size(), c.agentCalled ? 1u : 0u) << c.name;
  }
}

}  // namespace jobtest
}  // namespace quillo::memory::phase1
