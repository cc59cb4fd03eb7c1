// Phase sessions over the real run engine, a runtime session registry and the in-memory store: a
// phase agent's session is stored and configured for its agent, its run's events reach the
// pipeline's queue and the session's history, and closing it stops its run and drops it.
#include "quillo/server/phase_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/sessions/session.h"
#include "quillo/core/store/memory_store.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::server {
namespace {

namespace runs = core::runs;
using core::runapi::RunEvent;
using core::sessions::RunUIEvent;

// phaseRunIDs numbers the runs 101, 102, ...
class phaseRunIDs : public core::idgen::RunIDGenerator {
 public:
  base::Result<std::string> NewRunID() override { return std::to_string(++n_); }

 private:
  std::atomic<int> n_{100};
};

// startRecordingStore keeps the start requests it was given (the in-memory store keeps no
// environment).
class startRecordingStore : public core::store::InMemoryConversationStore {
 public:
  base::Result<core::store::Session> StartSession(const base::Context& ctx,
                                                  const core::store::StartSessionRequest& req) override {
    {
      std::lock_guard g(mu_);
      starts_.push_back(req);
    }
    return InMemoryConversationStore::StartSession(ctx, req);
  }
  std::vector<core::store::StartSessionRequest> Starts() {
    std::lock_guard g(mu_);
    return starts_;
  }

 private:
  std::mutex mu_;
  std::vector<core::store::StartSessionRequest> starts_;
};

class PhaseSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = runs::NewRunManager({.RunIDGenerator = [] {
      return base::Result<std::shared_ptr<core::idgen::RunIDGenerator>>(std::make_shared<phaseRunIDs>());
    }});
    // The agent answers its prompt, or waits for its interruption when the prompt says "wait".
    engine_->SetStartRunWithModelFunc([this](const base::Context& ctx, const std::string&, const std::string& runID,
                                             const runs::ModelRef&,
                                             const runs::TurnPtr& turn) -> base::Result<base::Chan<RunEvent>> {
      base::Chan<RunEvent> out(16);
      {
        std::lock_guard g(mu_);
        turns_.push_back(turn->JSON);
      }
      auto emit = [&](std::string type, std::string body) {
        RunEvent ev;
        ev.Event = RunUIEvent(std::move(type), std::move(body));
        EXPECT_OK(out.Send(base::Context::Background(), std::move(ev)));
      };
      if (turn->Input.Text == "wait") {
        waiting_.Open();
        if (!tasks_.Go([ctx, out, runID] {
              ctx.Done().Wait();
              RunEvent ev;
              ev.Event = RunUIEvent("force.stop", base::Sprintf(R"({"id":"%s","reason":"interrupted"})", runID));
              (void)out.Send(base::Context::Background(), std::move(ev));
              out.Close();
            }))
          return std::unexpected(base::New("closed"));
        return out;
      }
      emit("component.end",
           R"({"id":"c1","type":"c_text","full_content":)" + base::json::Quote("answer: " + turn->Input.Text) + "}");
      emit("run.end", base::Sprintf(R"({"id":"%s"})", runID));
      out.Close();
      return out;
    });
    starter_ = NewPhaseSessionStarter(PhaseSessionDeps{.Sessions = sessions_,
                                                       .Store = [this] { return store_; },
                                                       .Engine = [this] { return engine_; },
                                                       .DeviceID = [] { return std::string("dev-1"); },
                                                       .WorkspaceRoot = "/ws/u1"});
  }
  void TearDown() override {
    starter_.reset();
    EXPECT_OK(engine_->Close(base::Context::Background()));
    tasks_.Wait();
  }

  base::Context ctx() const { return base::Context::Background(); }
  std::vector<std::string> turns() {
    std::lock_guard g(mu_);
    return turns_;
  }

  std::shared_ptr<startRecordingStore> store_ = std::make_shared<startRecordingStore>();
  std::shared_ptr<core::sessions::RuntimeSessionRegistry> sessions_ =
      std::make_shared<core::sessions::RuntimeSessionRegistry>();
  std::shared_ptr<runs::Manager> engine_;
  std::mutex mu_;
  std::vector<std::string> turns_;  // the turns the engine started, guarded by mu_
  testsupport::Gate waiting_;  // an agent waits for its interruption
  base::TaskGroup tasks_{base::Context::Background()};
  std::unique_ptr<memory::pipeline::PhaseSessionStarter> starter_;
};

TEST_F(PhaseSessionsTest, APhaseAgentsSessionRunsItsPromptAndIsDroppedWhenClosed) {
  auto id = starter_->StartPhaseSession(ctx(), "session_memory_phase1");
  ASSERT_OK(id);
  // Stored as a session the pipeline never remembers, in the memory workspace of this device.
  auto stored = store_->GetSession(ctx(), *id);
  ASSERT_OK(stored);
  EXPECT_EQ(stored->Type, "tandem_wiki_client");
  auto starts = store_->Starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].BuiltinAgentID, "session_memory_phase1");
  EXPECT_EQ(starts[0].Environment.Raw, R"({"device_id":"dev-1","work_space_dir":"/ws/u1"})");
  auto session = sessions_->Get(*id);
  ASSERT_OK(session);
  const auto cfg = (*session)->CurrentRunConfig();
  ASSERT_TRUE(cfg.AgentProfile.has_value());
  EXPECT_EQ(cfg.AgentProfile->BuiltinAgentID, "session_memory_phase1");
  EXPECT_EQ(cfg.WorkSpaceDir, "/ws/u1");
  EXPECT_EQ(cfg.MemoryBasePath, "/ws/u1");
  EXPECT_EQ(cfg.MemoryDeviceID, "dev-1");

  auto run = starter_->StartPhaseRun(ctx(), *id, "hello \"there\"");
  ASSERT_OK(run.Err);
  EXPECT_EQ(run.RunID, "101");
  ASSERT_TRUE(run.Events.has_value());
  auto text = memory::pipeline::internal::collectPhaseOutput(ctx(), *run.Events);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "answer: hello \"there\"");
  EXPECT_EQ(turns(), std::vector<std::string>{R"({"memory_phase":"session_memory_phase1","text":"hello \"there\""})"});

  ASSERT_OK(starter_->ClosePhaseSession(ctx(), *id));
  EXPECT_FALSE(sessions_->Get(*id).has_value());
  // The run's events were kept as the session's history, its end committing the group.
  auto history = store_->ReadContinuation(ctx(), *id);
  ASSERT_OK(history);
  std::vector<std::string> types;
  for (const auto& r : *history) types.push_back(r.EventType + "@" + r.GroupID);
  EXPECT_EQ(types, (std::vector<std::string>{"component.end@101", "run.end@101"}));
}

TEST_F(PhaseSessionsTest, ClosingStopsARunStillGoing) {
  auto id = starter_->StartPhaseSession(ctx(), "session_memory_phase2");
  ASSERT_OK(id);
  auto run = starter_->StartPhaseRun(ctx(), *id, "wait");
  ASSERT_OK(run.Err);
  ASSERT_TRUE(waiting_.Wait());
  ASSERT_OK(starter_->ClosePhaseSession(ctx(), *id));
  EXPECT_EQ(turns(), std::vector<std::string>{R"({"memory_phase":"session_memory_phase2","text":"wait"})"});
  // The run ended before the close returned: its stop is the last of its events.
  auto text = memory::pipeline::internal::collectPhaseOutput(ctx(), *run.Events);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "phase run was force-stopped");
  auto running = engine_->resolveActiveRun(*id, "");
  EXPECT_FALSE(running.has_value());
}

TEST_F(PhaseSessionsTest, ACancelledCallerEndsTheCopyAndTheRun) {
  auto id = starter_->StartPhaseSession(ctx(), "session_memory_phase1");
  ASSERT_OK(id);
  auto [runCtx, cancel] = base::WithCancel(ctx());
  auto run = starter_->StartPhaseRun(runCtx, *id, "wait");
  ASSERT_OK(run.Err);
  cancel();
  // The queue closes without the run's end (the run's stop may still have been copied first).
  auto text = memory::pipeline::internal::collectPhaseOutput(ctx(), *run.Events);
  ASSERT_FALSE(text.has_value());
  EXPECT_TRUE(text.error().Text() == "phase stream closed before run.end" ||
              text.error().Text() == "phase run was force-stopped")
      << text.error().Text();
  ASSERT_OK(starter_->ClosePhaseSession(ctx(), *id));
  EXPECT_FALSE(engine_->resolveActiveRun(*id, "").has_value());
  // Nothing but the run's stop is kept of it.
  auto history = store_->ReadContinuation(ctx(), *id);
  ASSERT_OK(history);
  for (const auto& r : *history) EXPECT_EQ(r.EventType, "force.stop");
}

TEST_F(PhaseSessionsTest, RefusesWhatIsNoPhaseAgentsAndWhatCannotRun) {
  auto other = starter_->StartPhaseSession(ctx(), "session_memory_phase3");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Text(), R"(phase session: "session_memory_phase3" is not a session-memory phase agent)");

  auto bare = NewPhaseSessionStarter({});
  auto unconfigured = bare->StartPhaseSession(ctx(), "session_memory_phase1");
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().Text(), "phase session starter is not configured");

  auto unknown = starter_->StartPhaseRun(ctx(), "nope", "p");
  EXPECT_TRUE(unknown.Err.Text().starts_with("phase run: session: ")) << unknown.Err.Text();
  EXPECT_FALSE(unknown.Events.has_value());
  EXPECT_OK(starter_->ClosePhaseSession(ctx(), " "));

  auto id = starter_->StartPhaseSession(ctx(), "session_memory_phase1");
  ASSERT_OK(id);
  auto noEngine = NewPhaseSessionStarter(PhaseSessionDeps{.Sessions = sessions_,
                                                          .Store = [this] { return store_; },
                                                          .Engine = [] { return nullptr; },
                                                          .DeviceID = nullptr,
                                                          .WorkspaceRoot = ""});
  auto refused = noEngine->StartPhaseRun(ctx(), *id, "p");
  EXPECT_EQ(refused.Err.Text(), "phase run: start: run manager cannot start runs");
}

}  // namespace
}  // namespace quillo::server
