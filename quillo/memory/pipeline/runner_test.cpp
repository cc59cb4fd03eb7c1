#include "quillo/memory/pipeline/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "quillo/memory/store.h"
#include "testsupport/gate.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::memory::pipeline {
namespace runnertest {

namespace v3 = rer_over::ollmagent::agui::v3;
using source::SessionInfo;

const base::Time kNow = base::Time{} + std::chrono::seconds(1735689600);

// bodyEvent is an event known only by its type and body, as the run pipeline carries them.
struct bodyEvent : v3::Event {
  bodyEvent(std::string t, std::string b) : type(std::move(t)), body(std::move(b)) {}
  std::string EventType() const override { return type; }
  base::Result<std::string> MarshalJSON() const override { return body; }
  std::string type, body;
};

PhaseEvent textEnd(v3::Value content, std::string type = "c_text") {
  auto ev = std::make_shared<v3::ComponentEnd>();
  ev->Type = std::move(type);
  ev->ID = "c1";
  ev->FullContent = std::move(content);
  return {.Event = ev};
}
PhaseEvent runEnd() { return {.Event = std::make_shared<v3::RunEnd>()}; }
PhaseEvent typed(std::string type, std::string body = "{}") {
  return {.Event = std::make_shared<bodyEvent>(std::move(type), std::move(body))};
}

// fakeStarter starts phase sessions "ps-1", "ps-2", ... whose runs deliver the scripted events and
// then close their queue when closeAfter is set.
class fakeStarter : public PhaseSessionStarter {
 public:
  base::Result<std::string> StartPhaseSession(const base::Context&, const std::string& agentID) override {
    agents.push_back(agentID);
    if (startErr) return std::unexpected(startErr);
    return "ps-" + std::to_string(agents.size());
  }
  PhaseRunStart StartPhaseRun(const base::Context&, const std::string& sessionID,
                              const std::string& prompt) override {
    runs.push_back({sessionID, prompt});
    if (onRun) onRun(sessionID);
    if (runErr) return {.RunID = "r-9", .Err = runErr};
    base::Chan<PhaseEvent> ch(128);
    for (const auto& ev : script) EXPECT_TRUE(ch.TrySend(ev));
    if (closeAfter) ch.Close();
    return {.RunID = "r-" + std::to_string(runs.size()), .Events = ch};
  }
  base::Error ClosePhaseSession(const base::Context& ctx, const std::string& sessionID) override {
    closes.push_back({sessionID, ctx.Err(), ctx.Deadline()});
    return closeErr;
  }
  struct closeCall {
    std::string id;
    base::Error ctxErr;
    std::optional<base::Time> deadline;
  };
  std::vector<std::string> agents;
  std::vector<std::pair<std::string, std::string>> runs;
  std::vector<closeCall> closes;
  std::vector<PhaseEvent> script = {textEnd(std::string("answer")), runEnd()};
  bool closeAfter = false;
  std::function<void(const std::string&)> onRun;
  base::Error startErr, runErr, closeErr;
};

class fakeReader : public source::SessionReader, public source::SessionLookup, public source::EventReader {
 public:
  base::Result<source::SessionPage> ListSessions(const base::Context&, const source::SessionQuery&) override {
    return source::SessionPage{.Items = sessions};
  }
  base::Result<std::optional<SessionInfo>> GetSession(const base::Context&, const std::string& id) override {
    if (lookupErr) return std::unexpected(lookupErr);
    for (const auto& s : sessions) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }
  base::Result<std::vector<source::EventRecord>> ReadEventRecordsContext(const base::Context&,
                                                                         const std::string&, int64_t,
                                                                         int64_t) override {
    return events;
  }
  std::vector<SessionInfo> sessions;
  std::vector<source::EventRecord> events;
  base::Error lookupErr;
};

class fakeWorkspace : public Workspace {
 public:
  explicit fakeWorkspace(std::string root) : root_(std::move(root)) {}
  std::string Root() const override { return root_; }
  base::Error RestoreAttempt(const base::Context&, const WorkspaceBatch&,
                             const SnapshotPublication&) override {
    return {};
  }

 private:
  std::string root_;
};

class fakeStatus : public MemoryStatusChecker {
 public:
  base::Result<bool> MemoryEnabled(const base::Context&) const override { return answer; }
  base::Result<bool> answer = true;
};

class LocalPipelineRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reader_.sessions = {SessionInfo{
        .ID = "ps-1", .Type = "tandem_client", .GroupLength = 3, .UpdatedAt = kNow - std::chrono::hours(7)}};
  }
  std::unique_ptr<LocalPipelineRunner> runner() {
    return NewLocalPipelineRunner({.Source = &source_, .Starter = &starter_, .Clock = &clock_});
  }
  bool visible(const std::string& id) {
    auto found = source_.SourceSession(base::Context::Background(), id);
    EXPECT_OK(found);
    return found && found->has_value();
  }
  base::Context ctx_ = base::Context::Background();
  base::FakeClock clock_{kNow};
  fakeReader reader_;
  source::StoreDataSource source_{{&reader_, &reader_, &reader_, &clock_}};
  fakeStarter starter_;
};

TEST_F(LocalPipelineRunnerTest, ThePhaseOneAgentReturnsTheTextOfItsTextComponents) {
  starter_.script = {
      textEnd(std::string("Hello ")),
      textEnd(std::string("thinking"), "c_reasoning"),
      {},
      typed("component.start", R"({"type":"c_text","id":"c2"})"),
      textEnd(v3::RawJSON{R"({"b":1,"a":"x"})"}),
      textEnd(std::monostate{}),
      typed("component.end", R"({"type":"c_text","full_content":"!"})"),
      typed("turn.end"),
      runEnd(),
      textEnd(std::string("after the end")),
  };
  auto r = runner();
  const phase1::AgentAnswer got = r->Phase1().Run(ctx_, "the prompt");
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Text, R"(Hello {"a":"x","b":1}!)");
  EXPECT_EQ(starter_.agents, std::vector<std::string>{"session_memory_phase1"});
  ASSERT_EQ(starter_.runs.size(), 1u);
  EXPECT_EQ(starter_.runs[0].second, "the prompt");
  ASSERT_EQ(starter_.closes.size(), 1u);
  EXPECT_EQ(starter_.closes[0].id, "ps-1");
  EXPECT_TRUE(visible("ps-1"));  // released after the close
}

TEST_F(LocalPipelineRunnerTest, RunEndBeforeAnyTextIsAnEmptyAnswer) {
  starter_.script = {runEnd()};
  auto r = runner();
  const phase1::AgentAnswer got = r->Phase1().Run(ctx_, "p");
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.Text, "");
}

TEST_F(LocalPipelineRunnerTest, WhileItsSessionRunsItIsNoMemorySource) {
  bool seenDuringRun = true;
  starter_.onRun = [&](const std::string& id) { seenDuringRun = visible(id); };
  auto r = runner();
  ASSERT_OK(r->Phase1().Run(ctx_, "p").Err);
  EXPECT_FALSE(seenDuringRun);
  EXPECT_TRUE(visible("ps-1"));
}

TEST_F(LocalPipelineRunnerTest, FailedRunsNameTheirSessionAndStillClose) {
  const base::Error boom = base::New("boom");
  struct tc {
    const char* name;
    std::vector<PhaseEvent> script;
    std::string err;
  };
  const tc cases[] = {
      {"queue closed early", {textEnd(std::string("partial"))}, "phase stream closed before run.end"},
      {"item error", {{.Error = boom}}, "agent error: boom"},
      {"error event", {typed("error")}, "agent reported error event"},
      {"force stop", {typed("force.stop")}, "phase run was force-stopped"},
  };
  for (const auto& c : cases) {
    starter_ = fakeStarter{};
    starter_.script = c.script;
    starter_.closeAfter = true;
    auto r = runner();
    const phase1::AgentAnswer got = r->Phase1().Run(ctx_, "p");
    EXPECT_EQ(got.Err.Text(), "phase agent session_memory_phase1 session ps-1 run r-1: " + c.err) << c.name;
    EXPECT_EQ(got.Text, "") << c.name;
    ASSERT_EQ(starter_.closes.size(), 1u) << c.name;
    EXPECT_TRUE(visible("ps-1")) << c.name;
  }
  const phase1::AgentAnswer withCause = [&] {
    starter_ = fakeStarter{};
    starter_.script = {{.Error = boom}};
    return runner()->Phase1().Run(ctx_, "p");
  }();
  EXPECT_TRUE(base::Is(withCause.Err, boom));
}

TEST_F(LocalPipelineRunnerTest, StartFailures) {
  starter_.startErr = base::New("no slot");
  auto r = runner();
  phase1::AgentAnswer got = r->Phase1().Run(ctx_, "p");
  EXPECT_EQ(got.Err.Text(), "phase agent session_memory_phase1: start session: no slot");
  EXPECT_TRUE(base::Is(got.Err, starter_.startErr));
  EXPECT_TRUE(starter_.closes.empty());

  starter_ = fakeStarter{};
  starter_.runErr = base::New("phase run: start: busy");
  got = r->Phase1().Run(ctx_, "p");
  EXPECT_EQ(got.Err.Text(),
            "phase agent session_memory_phase1 session ps-1 run r-9: start run: phase run: start: busy");
  EXPECT_EQ(starter_.closes.size(), 1u);

  auto lone = NewLocalPipelineRunner({});
  got = lone->Phase1().Run(ctx_, "p");
  EXPECT_EQ(got.Err.Text(),
            "phase agent session_memory_phase1: start session: phase session starter is not configured");
}

TEST_F(LocalPipelineRunnerTest, ACancelledCallerIsInterruptedAndTheSessionClosedUnderALiveContext) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  starter_.script = {};
  starter_.onRun = [cancel = cancel](const std::string&) { cancel(); };
  auto r = runner();
  const phase1::AgentAnswer got = r->Phase1().Run(ctx, "p");
  EXPECT_EQ(got.Err.Text(),
            "phase agent session_memory_phase1 session ps-1 run r-1: interrupted: context canceled");
  EXPECT_TRUE(base::Is(got.Err, base::Canceled));
  ASSERT_EQ(starter_.closes.size(), 1u);
  EXPECT_FALSE(starter_.closes[0].ctxErr);
  EXPECT_EQ(starter_.closes[0].deadline, kNow + std::chrono::seconds(5));
}

TEST_F(LocalPipelineRunnerTest, CancellingWhileTheRunIsWaitedOnEndsTheWait) {
  auto [ctx, cancel] = base::WithCancel(ctx_);
  testsupport::Gate started;
  starter_.script = {};
  starter_.onRun = [&](const std::string&) { started.Open(); };
  auto r = runner();
  phase1::AgentAnswer got;
  std::jthread caller([&] { got = r->Phase1().Run(ctx, "p"); });
  ASSERT_TRUE(started.Wait());
  cancel();
  caller.join();
  EXPECT_EQ(got.Err.Text(),
            "phase agent session_memory_phase1 session ps-1 run r-1: interrupted: context canceled");
  EXPECT_EQ(starter_.closes.size(), 1u);
}

TEST_F(LocalPipelineRunnerTest, AFailedCloseKeepsTheTextAndTheSessionExcluded) {
  starter_.closeErr = base::New("stuck");
  auto r = runner();
  const phase1::AgentAnswer got = r->Phase1().Run(ctx_, "p");
  EXPECT_EQ(got.Text, "answer");
  EXPECT_EQ(got.Err.Text(), "phase agent session_memory_phase1: close session: stuck");
  EXPECT_TRUE(base::Is(got.Err, starter_.closeErr));
  EXPECT_FALSE(visible("ps-1"));
  auto listed = r->ListCandidates(ctx_, {});
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());

  // A failed run and a failed close are both reported.
  starter_ = fakeStarter{};
  starter_.closeErr = base::New("stuck");
  starter_.script = {typed("force.stop")};
  const phase1::AgentAnswer both = r->Phase1().Run(ctx_, "p");
  EXPECT_EQ(both.Err.Text(),
            "phase agent session_memory_phase1 session ps-1 run r-1: phase run was force-stopped\n"
            "phase agent session_memory_phase1: close session: stuck");
}

TEST_F(LocalPipelineRunnerTest, ThePhaseTwoAgentAnswersOnlyItsError) {
  auto r = runner();
  ASSERT_OK(r->Phase2().Run(ctx_, "consolidate"));
  EXPECT_EQ(starter_.agents, std::vector<std::string>{"session_memory_phase2"});
  starter_.script = {typed("error")};
  EXPECT_EQ(r->Phase2().Run(ctx_, "consolidate").Text(),
            "phase agent session_memory_phase2 session ps-2 run r-2: agent reported error event");
}

TEST_F(LocalPipelineRunnerTest, RunsAreLoggedWithTheirIDs) {
  starter_.script = {typed("force.stop")};
  auto r = runner();
  const std::string log = testsupport::CaptureLog([&] { (void)r->Phase1().Run(ctx_, "p"); });
  for (const char* want :
       {R"("component":"memory")", R"("operation":"phase_agent_run")",
        R"("agent_id":"session_memory_phase1")", R"("phase_session_id":"ps-1")", R"("phase_run_id":"r-1")",
        R"("status":"started")", R"("status":"failed")", R"("msg":"memory phase agent run progress")",
        R"("msg":"memory phase agent run failed")", R"("error_kind":"internal")",
        R"("error":"phase run was force-stopped")"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

TEST(LocalPipelineRunnerDepsTest, ConstructionCompletesTheDependencies) {
  std::vector<WorkspaceOptions> made;
  auto factory = [&](const WorkspaceOptions& o) {
    made.push_back(o);
    return std::make_shared<fakeWorkspace>(o.Root);
  };
  auto given = std::make_shared<fakeWorkspace>("/given");

  auto r = NewLocalPipelineRunner(
      {.Paths = {.AccountRoot = "/m/accounts/u1", .WorkspaceRoot = "/m/accounts/u1/memories"},
       .Workspace = given,
       .NewWorkspace = factory});
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0], (WorkspaceOptions{"/m/accounts/u1/memories", "/m/accounts/u1/manifest.json"}));
  EXPECT_EQ(r->Deps().Workspace->Root(), "/m/accounts/u1/memories");
  EXPECT_EQ(r->Deps().WorkspaceRecovery, r->Deps().Workspace.get());
  EXPECT_EQ(r->Deps().ConsolidationInputs, nullptr);  // no store to default to

  r = NewLocalPipelineRunner({.Paths = {.WorkspaceRoot = "/w"}, .NewWorkspace = factory});
  EXPECT_EQ(made.back(), (WorkspaceOptions{"/w", ""}));

  fakeWorkspace recovery("/r");
  r = NewLocalPipelineRunner({.Paths = {.WorkspaceRoot = " "},
                              .WorkspaceRecovery = &recovery,
                              .Workspace = given,
                              .NewWorkspace = factory});
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(r->Deps().Workspace, given);
  EXPECT_EQ(r->Deps().WorkspaceRecovery, &recovery);
}

TEST(LocalPipelineRunnerDepsTest, TheStoreStandsInForTheConsolidationInputsAndQueue) {
  testsupport::TempDir dir("memory-runner-");
  auto store = OpenAccountStoreContext(base::Context::Background(), dir.Join("u1"));
  ASSERT_OK(store);
  auto r = NewLocalPipelineRunner({.Store = store->get()});
  ASSERT_NE(r->Deps().ConsolidationQueue, nullptr);
  ASSERT_NE(r->Deps().ConsolidationInputs, nullptr);
  auto queued = r->Deps().ConsolidationQueue->EnsureConsolidationQueued(base::Context::Background());
  ASSERT_OK(queued);
  EXPECT_TRUE(*queued);
  auto inputs = r->Deps().ConsolidationInputs->LoadConsolidationInputs(base::Context::Background(), 10, 30);
  ASSERT_OK(inputs);
  EXPECT_TRUE(inputs->Rollouts.empty());
  ASSERT_OK((*store)->Close());
}

TEST_F(LocalPipelineRunnerTest, MemoryEnabledAsksTheCheckerWhenThereIsOne) {
  auto r = runner();
  auto enabled = r->MemoryEnabled(ctx_);
  ASSERT_OK(enabled);
  EXPECT_FALSE(*enabled);
  fakeStatus status;
  r = NewLocalPipelineRunner({.Status = &status});
  enabled = r->MemoryEnabled(ctx_);
  ASSERT_OK(enabled);
  EXPECT_TRUE(*enabled);
}

TEST_F(LocalPipelineRunnerTest, SamplingUsesTheLookupsDirectoryAndCarriesOnWithoutIt) {
  reader_.sessions = {SessionInfo{.ID = "s1",
                                  .Type = "tandem_client",
                                  .UpdatedAt = kNow - std::chrono::hours(9),
                                  .WorkspaceDir = "/home/u/fresh"}};
  reader_.events = {{"user.input", "g1", "11", R"({"agent_input":{"text":"hello"}})"}};
  starter_.script = {
      textEnd(std::string("<rollout_summary>s</rollout_summary><rollout_slug>g</rollout_slug>")), runEnd()};
  auto r = runner();
  const memory::SourceSession candidate{
      .SessionID = "s1", .SessionType = "tandem_client", .UpdatedAt = 5, .RolloutPath = "/r/s1.jsonl"};
  auto got = r->SampleStage1(ctx_, candidate, "11");
  ASSERT_OK(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->WorkspaceDir, "/home/u/fresh");
  EXPECT_EQ((*got)->RolloutPath, "/r/s1.jsonl");
  EXPECT_EQ(
      (*got)->SourceUpdatedAt,
      std::chrono::floor<std::chrono::seconds>((kNow - std::chrono::hours(9)).time_since_epoch()).count());
  EXPECT_NE(starter_.runs.back().second.find("- rollout_primary_cwd_hint: /home/u/fresh\n"),
            std::string::npos);

  reader_.lookupErr = base::New("lookup down");
  got = r->SampleStage1WithConfig(ctx_, candidate, "11", {.MaxMessageTokens = 50});
  ASSERT_OK(got);
  EXPECT_EQ((*got)->WorkspaceDir, "");
  EXPECT_EQ((*got)->SourceUpdatedAt, 5);
  EXPECT_EQ(starter_.runs.back().second.find("rollout_primary_cwd_hint"), std::string::npos);
}

TEST(LocalPipelineRunnerNoSourceTest, QuestionsFailWithoutASource) {
  auto r = NewLocalPipelineRunner({});
  const base::Context ctx = base::Context::Background();
  const std::string want = "memory runner: memory source is not configured";
  EXPECT_EQ(r->ListCandidates(ctx, {}).error().Text(), want);
  EXPECT_EQ(r->ListCandidatesWithStats(ctx, {})->error().Text(), want);
  EXPECT_EQ(r->MaxMessageID(ctx, "s1").error().Text(), want);
  EXPECT_EQ(r->SourceSession(ctx, "s1").error().Text(), want);
  EXPECT_EQ(r->SampleStage1(ctx, {.SessionID = "s1"}, "1").error().Text(), want);
}

}  // namespace runnertest
}  // namespace quillo::memory::pipeline
