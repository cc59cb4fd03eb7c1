#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/run_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>

#include "adk/sandbox/runmeta/runmeta.h"
#include "base/fmt.h"
#include "quillo/core/runs/testing_parts.h"
#include "quillo/core/sessions/registry.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::runs {
namespace {

using runapi::RunUIEvent;

// scriptedRunIDs hands out the ids it was given, then 101, 102, ...
class scriptedRunIDs : public idgen::RunIDGenerator {
 public:
  base::Result<std::string> NewRunID() override {
    std::lock_guard g(mu);
    if (!next.empty()) {
      std::string id = next.front();
      next.pop_front();
      return id;
    }
    if (fail) return std::unexpected(fail);
    return std::to_string(counter++);
  }
  std::mutex mu;
  std::deque<std::string> next;
  base::Error fail;
  int counter = 101;
};

// fakeAgent is one started agent: the context it was started with and the queue it fills.
struct fakeAgent {
  base::Context ctx;
  std::string sessionID;
  std::string runID;
  ModelRef model;
  base::Chan<RunEvent> events{128};

  void Emit(std::string type, std::string body = "{}") {
    RunEvent e;
    e.Event = RunUIEvent(std::move(type), std::move(body));
    ASSERT_OK(events.Send(base::Context::Background(), std::move(e)));
  }
  void EmitRunEnd() { Emit("run.end", base::Sprintf(R"({"id":"%s"})", runID)); }
  void End() { events.Close(); }
};

// consumed collects what a run's consumer read.
struct consumed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<RunEvent> events;
  base::Context ctx;    // the run's context, as the consumer got it
  base::Signal closed;  // the queue ended
  void Add(RunEvent ev) {
    {
      std::lock_guard g(mu);
      events.push_back(std::move(ev));
    }
    cv.notify_all();
  }
  std::vector<RunEvent> Events() {
    std::lock_guard g(mu);
    return events;
  }
  // WaitCount waits until n events were read.
  bool WaitCount(size_t n) {
    std::unique_lock g(mu);
    return cv.wait_for(g, testsupport::kWaitBound, [&] { return events.size() >= n; });
  }
};

// fillEveryQueue sends the agent's events until every queue of a detached run is full and the
// run's task holds one event it cannot pass on: the agent's queue and the detached one hold 128
// each, the relay (which runs the copier) one.
void fillEveryQueue(fakeAgent& agent) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
  for (int i = 0; i < 2 * 128 + 1; ++i) {
    RunEvent e;
    e.Event = RunUIEvent("component.content", "{}");
    ASSERT_OK(agent.events.Send(ctx, std::move(e))) << i;
  }
  cancel();
}

class RunManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ids = std::make_shared<scriptedRunIDs>();
    mgr = NewRunManager(
        {.Clock = &clock,
         .RelayGrace = std::chrono::seconds(10),
         .RunIDGenerator = [this] { return base::Result<std::shared_ptr<idgen::RunIDGenerator>>(ids); }});
    mgr->SetStartRunWithModelFunc([this](const base::Context& ctx, const std::string& sid, const std::string& rid,
                                         const ModelRef& model,
                                         const TurnPtr&) -> base::Result<base::Chan<RunEvent>> {
      if (startGate) {
        EXPECT_TRUE(startGate->Wait());
      }
      if (startErr) return std::unexpected(startErr);
      auto a = std::make_shared<fakeAgent>();
      a->ctx = ctx;
      a->sessionID = sid;
      a->runID = rid;
      a->model = model;
      EXPECT_TRUE(agents.TrySend(a));
      return a->events;
    });
  }
  void TearDown() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    EXPECT_OK(mgr->CloseContext(ctx));
    cancel();
    tasks.Close();
  }

  std::shared_ptr<sessions::Session> session(const std::string& id, std::string agent = "") {
    return registry.Create(sessions::SessionStartRequest{.SessionID = id, .Agent = std::move(agent)}).value();
  }
  runapi::RunStartOutcome start(const std::shared_ptr<sessions::Session>& s,
                                   const runapi::RunRegistration& registered = nullptr,
                                   const std::string& input = "{}") {
    return mgr->StartWithModelRegistrationAsync(base::Context::Background(), s, testing::TestTurn(input), ModelRef{},
                                                registered);
  }
  std::shared_ptr<fakeAgent> nextAgent() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testsupport::kWaitBound);
    auto a = agents.Recv(ctx);
    cancel();
    EXPECT_TRUE(a.has_value());
    return a ? *a : nullptr;
  }
  // consume reads the handle's queue on a task until it ends; the consumer then waits for hold
  // (when given) before it returns and so finishes the run.
  std::shared_ptr<consumed> consume(std::shared_ptr<runapi::RunHandle> h,
                                    std::shared_ptr<testsupport::Gate> hold = nullptr) {
    auto out = std::make_shared<consumed>();
    EXPECT_TRUE(tasks.Go([h, out, hold] {
      EXPECT_OK(h->Consume([&](const base::Context& runCtx, runapi::RunEventSource& events) -> base::Error {
        {
          std::lock_guard g(out->mu);
          out->ctx = runCtx;
        }
        for (;;) {
          auto ev = events.Next();
          if (!ev) break;
          out->Add(std::move(*ev));
        }
        out->closed.Fire();
        if (hold) {
          EXPECT_TRUE(hold->Wait());
        }
        return {};
      }));
    }));
    return out;
  }
  // finished waits for the session's run to end and returns its final record.
  sessions::Run finished(const std::shared_ptr<sessions::Session>& s, const base::Signal& done) {
    EXPECT_TRUE(done.WaitFor(testsupport::kWaitBound));
    auto last = s->GetLocalTerminalRun();
    EXPECT_TRUE(last.has_value());
    return last.value_or(sessions::Run{});
  }
  base::Signal doneOf(const std::string& sessionID) {
    auto active = mgr->resolveActiveRun(sessionID, "");
    EXPECT_TRUE(active.has_value());
    return active ? (*active)->Done() : base::Signal();
  }

  base::FakeClock clock;
  sessions::RuntimeSessionRegistry registry;
  std::shared_ptr<scriptedRunIDs> ids;
  std::shared_ptr<Manager> mgr;
  base::Chan<std::shared_ptr<fakeAgent>> agents{16};
  std::shared_ptr<testsupport::Gate> startGate;
  base::Error startErr;
  base::TaskGroup tasks{base::Context::Background()};
};

// ---- starting

using RunManagerStart = RunManagerFixture;

TEST_F(RunManagerStart, RelaysTheAgentsEventsAndCompletesOnItsOwnRunEnd) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  EXPECT_EQ(started.RunID, "101");
  EXPECT_TRUE(s->IsRunInProgress());
  EXPECT_EQ(mgr->GetRun("s1")->Status, "running");
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->runID, "101");
  EXPECT_EQ(agent->sessionID, "s1");
  agent->Emit("run.start");
  agent->Emit("component.content", R"({"delta":"hi"})");
  agent->EmitRunEnd();
  // Once the consumer holds run.end the run is claimed: a later interrupt does not change its end.
  ASSERT_TRUE(got->WaitCount(3));
  base::Error err = mgr->Interrupt("s1");
  EXPECT_TRUE(base::Is(err, runapi::ErrRunNotActive));
  EXPECT_EQ(err.Text(), "run is not active: run terminal is already owned");
  agent->End();

  sessions::Run last = finished(s, done);
  EXPECT_EQ(last.Status, "completed");
  EXPECT_EQ(last.RunID, "101");
  EXPECT_NE(last.EndTime, base::Time{});
  std::vector<std::string> types;
  for (const auto& ev : got->Events()) types.push_back(ev.Event->Type);
  EXPECT_EQ(types, (std::vector<std::string>{"run.start", "component.content", "run.end"}));
  EXPECT_FALSE(s->IsRunInProgress());
  EXPECT_FALSE(s->HasCancelFunc());
  EXPECT_EQ(mgr->GetRun("s1").error().Text(), "no run for session s1");
}

TEST_F(RunManagerStart, ASecondStartOfABusySessionIsRefused) {
  auto s = session("s1");
  auto first = start(s);
  ASSERT_OK(first.Err);
  auto second = start(s);
  EXPECT_TRUE(base::Is(second.Err, runapi::ErrRunAlreadyRunning));
  EXPECT_EQ(second.Err.Text(), "run already running: session s1");
  EXPECT_EQ(second.RunID, "");
  EXPECT_EQ(mgr->GetRun("s1")->RunID, "101");
}

TEST_F(RunManagerStart, RefusesGeneratedIDsThatAreNotPositiveIntegers) {
  for (std::string id : {"0", "-5", "12a", "", "9223372036854775808"}) {
    SCOPED_TRACE(id);
    ids->next.push_back(id);
    auto s = session("s-" + id);
    auto got = start(s);
    EXPECT_EQ(got.Err.Text(), base::Sprintf("generate run ID: generator returned non-snowflake ID %q", id));
    EXPECT_EQ(got.RunID, "");
    EXPECT_FALSE(mgr->GetRun(s->SessionID).has_value());
    EXPECT_FALSE(s->IsRunInProgress());
  }
  ids->next.push_back("007");
  EXPECT_EQ(start(session("lead")).RunID, "007");  // leading zeros of a positive value pass
}

TEST_F(RunManagerStart, AFailedGeneratorFactoryIsRetriedAtTheNextStart) {
  int calls = 0;
  auto m = NewRunManager({.Clock = &clock, .RunIDGenerator = [&]() -> base::Result<std::shared_ptr<idgen::RunIDGenerator>> {
                            if (++calls < 3) return std::unexpected(base::New("no machine id"));
                            return std::static_pointer_cast<idgen::RunIDGenerator>(ids);
                          }});
  m->SetStartRunFunc([](const base::Context&, const std::string&, const std::string&,
                        const TurnPtr&) -> base::Result<base::Chan<RunEvent>> {
    base::Chan<RunEvent> ch(1);
    ch.Close();
    return ch;
  });
  auto s = session("s1");
  auto got = m->Start(base::Context::Background(), s, nullptr);
  EXPECT_EQ(got.Err.Text(), "generate run ID: no machine id");
  got = m->Start(base::Context::Background(), s, nullptr);
  ASSERT_OK(got.Err);
  EXPECT_EQ(got.RunID, "101");
  EXPECT_EQ(m->SetRunIDGenerator(nullptr).Text(), "run ID generator is nil");
  EXPECT_OK(m->CloseContext(base::Context::Background()));
}

TEST_F(RunManagerStart, UsesTheResolvedRunIDOrRefusesAnInvalidOne) {
  struct row {
    std::string answer;
    std::string wantErr;
    std::string wantID;
  };
  for (const row& r : std::vector<row>{{std::string(129, '7'), "resolve authoritative run ID: invalid run ID", ""},
                                       {"   ", "resolve authoritative run ID: invalid run ID", ""},
                                       {"", "resolve authoritative run ID: credits down", ""},
                                       {" 7777 ", "", "7777"},
                                       {std::string(128, 'r'), "", std::string(128, 'r')}}) {
    SCOPED_TRACE(r.answer);
    mgr->SetRunIDResolver([&](const base::Context&, const std::string&, const std::string& runID, const ModelRef& m,
                              const TurnPtr&) -> base::Result<std::string> {
      EXPECT_EQ(m.Provider, "");  // the caller's model, not the default
      if (r.answer.empty()) return std::unexpected(base::New("credits down"));
      EXPECT_EQ(runID, std::to_string(ids->counter - 1));  // asked with the generated id
      return r.answer;
    });
    auto s = session("s-" + std::to_string(ids->counter));
    auto got = start(s);
    if (!r.wantErr.empty()) {
      EXPECT_EQ(got.Err.Text(), r.wantErr);
      EXPECT_EQ(got.RunID, "");
      EXPECT_FALSE(mgr->GetRun(s->SessionID).has_value());
      EXPECT_FALSE(s->IsRunInProgress());
      continue;
    }
    ASSERT_OK(got.Err);
    EXPECT_EQ(got.RunID, r.wantID);
    EXPECT_EQ(mgr->GetRun(s->SessionID)->RunID, r.wantID);
    got.Handle.reset();  // dropped unconsumed: the run is finished all the same
    EXPECT_FALSE(mgr->GetRun(s->SessionID).has_value());
  }
}

// A preparation begins before the run's id is asked for, under a context the run's failure
// cancels; the start function of an accepted run finds its handle.
TEST_F(RunManagerStart, APreparationBeginsBeforeTheResolutionAndEndsWithARefusedRun) {
  struct preparation final : RunPreparation {};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    std::vector<std::string> calls;
    std::shared_ptr<RunPreparation> handed;
    base::Context preparedCtx;
    mgr->SetRunPreparer([&](const base::Context& ctx, const std::string& sid,
                            const TurnPtr& turn) -> std::shared_ptr<RunPreparation> {
      calls.push_back("prepare " + sid);
      EXPECT_EQ(turn->JSON, R"({"text":"hi"})");
      preparedCtx = ctx;
      handed = std::make_shared<preparation>();
      return handed;
    });
    mgr->SetRunIDResolver([&](const base::Context&, const std::string& sid, const std::string&, const ModelRef&,
                              const TurnPtr&) -> base::Result<std::string> {
      calls.push_back("resolve " + sid);
      EXPECT_FALSE(preparedCtx.Err()) << "the preparation goes on while the id is asked for";
      if (refused) return std::unexpected(base::New("no credits"));
      return std::string("900");
    });
    auto s = session(refused ? "s-refused" : "s-accepted");
    auto got = start(s, nullptr, R"({"text":"hi"})");
    EXPECT_EQ(calls, (std::vector<std::string>{"prepare " + s->SessionID, "resolve " + s->SessionID}));
    if (refused) {
      EXPECT_EQ(got.Err.Text(), "resolve authoritative run ID: no credits");
      EXPECT_TRUE(preparedCtx.Err()) << "a refused run's preparation is cancelled";
      continue;
    }
    ASSERT_OK(got.Err);
    auto c = consume(got.Handle);
    auto agent = nextAgent();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(RunPreparationFromContext(agent->ctx), handed);
    agent->events.Close();
    EXPECT_TRUE(c->closed.WaitFor(testsupport::kWaitBound));
  }
  // Without a resolver nothing waits for the id: nothing is prepared.
  mgr->SetRunIDResolver(nullptr);
  bool prepared = false;
  mgr->SetRunPreparer([&](const base::Context&, const std::string&, const TurnPtr&) {
    prepared = true;
    return std::shared_ptr<RunPreparation>();
  });
  auto got = start(session("s-unbilled"));
  ASSERT_OK(got.Err);
  auto c = consume(got.Handle);
  auto agent = nextAgent();
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(RunPreparationFromContext(agent->ctx), nullptr);
  agent->events.Close();
  EXPECT_TRUE(c->closed.WaitFor(testsupport::kWaitBound));
  EXPECT_FALSE(prepared);
}

// A start's readiness (the session's detail read beside the credits run) is taken once the run's
// id is resolved and before the run registers: its error fails the start as it is, with nothing
// of the run left; what it applies decides whether the run takes steering.
TEST_F(RunManagerStart, TheReadinessIsTakenBetweenTheResolutionAndTheRegistration) {
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "ready" : "refused");
    std::vector<std::string> calls;
    mgr->SetRunIDResolver([&](const base::Context&, const std::string&, const std::string&, const ModelRef&,
                              const TurnPtr&) -> base::Result<std::string> {
      calls.push_back("resolve");
      return std::string(ready ? "900" : "901");
    });
    auto s = session(ready ? "s-ready" : "s-refused", "quilloperch");
    const base::Error refusal = base::New("session not found");
    auto ctx = runapi::WithRunReadiness(base::Context::Background(), [&]() -> base::Error {
      calls.push_back("ready");
      if (!ready) return refusal;
      // The detail names a built-in agent: a run of it does not steer.
      sessions::SessionRunConfig cfg;
      cfg.AgentProfile = sessions::SessionAgentProfile{};
      cfg.AgentProfile->BuiltinAgentID = "writer";
      return registry.ApplyRunConfig(s->SessionID, cfg);
    });
    auto got = mgr->StartWithModelRegistrationAsync(ctx, s, testing::TestTurn("{}"), ModelRef{},
                                                    [&](const std::string& runID) {
                                                      calls.push_back("register " + runID);
                                                      return base::Error{};
                                                    });
    if (!ready) {
      EXPECT_EQ(calls, (std::vector<std::string>{"resolve", "ready"}));
      EXPECT_EQ(got.Err, refusal);
      EXPECT_EQ(got.RunID, "");
      EXPECT_FALSE(mgr->GetRun(s->SessionID).has_value());
      EXPECT_FALSE(s->IsRunInProgress());
      continue;
    }
    ASSERT_OK(got.Err);
    EXPECT_EQ(calls, (std::vector<std::string>{"resolve", "ready", "register 900"}));
    auto c = consume(got.Handle);
    auto agent = nextAgent();
    ASSERT_NE(agent, nullptr);
    EXPECT_FALSE(RunInputQueueFromContext(agent->ctx)) << "steering follows the configuration the readiness applied";
    agent->End();
    EXPECT_TRUE(c->closed.WaitFor(testsupport::kWaitBound));
  }
  mgr->SetRunIDResolver(nullptr);
}

TEST_F(RunManagerStart, AFailedAsyncStartFunctionArrivesAsTheOneErrorEvent) {
  startErr = base::New("no runtime");
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  sessions::Run last = finished(s, done);
  ASSERT_EQ(got->Events().size(), 1u);
  EXPECT_EQ(got->Events()[0].Error.Text(), "no runtime");
  EXPECT_FALSE(got->Events()[0].Event.has_value());
  EXPECT_EQ(last.Status, "error");
}

TEST_F(RunManagerStart, RefusesAgentInputThatIsNotAnObject) {
  auto s = session("s1");
  auto got = start(s, nullptr, "[1]");
  EXPECT_EQ(got.Err.Text(), "validate agent input: json: cannot unmarshal array into a JSON object");
  EXPECT_FALSE(s->IsRunInProgress());
  EXPECT_OK(start(s, nullptr, "").Err);  // empty input passes as it is
}

TEST_F(RunManagerStart, ARegistrationErrorReturnsTheRunIDAndKeepsDeferredInputs) {
  auto s = session("s1");
  // A run that ends waiting for the user leaves its unconsumed steers for the next run.
  auto first = start(s);
  ASSERT_OK(first.Err);
  base::Signal done = doneOf("s1");
  auto hold = std::make_shared<testsupport::Gate>();
  auto got = consume(first.Handle, hold);
  auto agent = nextAgent();
  ASSERT_OK(mgr->SteerWithID("s1", "101", "st-1", testing::TestTurn(R"({"text":"one"})"), nullptr));
  ASSERT_OK(mgr->SteerWithID("s1", "101", "st-2", testing::TestTurn(R"({"text":"two"})"), nullptr));
  agent->EmitRunEnd();
  agent->End();
  ASSERT_TRUE(got->closed.WaitFor(testsupport::kWaitBound));
  EXPECT_TRUE(mgr->finalizeSteerInputs("s1", "101", true).empty());
  hold->Open();
  EXPECT_EQ(finished(s, done).Status, "completed");

  auto refused = start(s, [](const std::string& runID) { return base::Errorf("group %s exists", runID); });
  EXPECT_EQ(refused.Err.Text(), "register run: group 102 exists");
  EXPECT_EQ(refused.RunID, "102");
  EXPECT_FALSE(s->IsRunInProgress());

  auto next = start(s);
  ASSERT_OK(next.Err);
  auto nextGot = consume(next.Handle);
  auto nextAgentRun = nextAgent();
  ASSERT_OK(mgr->SteerWithID("s1", "103", "st-3", testing::TestTurn(R"({"text":"three"})"), nullptr));
  auto queue = RunInputQueueFromContext(nextAgentRun->ctx);
  ASSERT_TRUE(queue);
  std::vector<std::string> steerIDs;
  for (const auto& in : queue->Drain()) steerIDs.push_back(in.steerID);
  EXPECT_EQ(steerIDs, (std::vector<std::string>{"st-1", "st-2", "st-3"}));
  nextAgentRun->End();
}

TEST_F(RunManagerStart, AConsumerThatReturnsEarlyEndsTheRunInterrupted) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  base::Context agentCtx;
  EXPECT_OK(started.Handle->Consume([&](const base::Context&, runapi::RunEventSource& events) -> base::Error {
    auto agent = nextAgent();
    agentCtx = agent->ctx;
    agent->Emit("run.start");
    EXPECT_TRUE(events.Next().has_value());
    return {};
  }));
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  EXPECT_TRUE(agentCtx.Err());
  EXPECT_EQ(started.Handle->Consume([](const base::Context&, runapi::RunEventSource&) { return base::Error{}; }).Text(),
            "consume run: handle already consumed");
}

// ---- ending runs

using RunManagerEnd = RunManagerFixture;

TEST_F(RunManagerEnd, AnInterruptedAgentThatKeepsGoingIsRelayedForTheGraceThenForceStopped) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  ASSERT_OK(mgr->Interrupt("s1"));
  EXPECT_TRUE(agent->ctx.Err());
  EXPECT_EQ(runapi::runCancelSourceFromContext(agent->ctx), "user");
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  agent->Emit("component.content", R"({"delta":"late"})");
  ASSERT_TRUE(got->WaitCount(1));
  clock.Advance(std::chrono::seconds(10));
  sessions::Run last = finished(s, done);
  EXPECT_EQ(last.Status, "interrupted");
  auto events = got->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Event->Type, "force.stop");
  EXPECT_EQ(events[1].Event->Body, R"({"id":"101","group_id":"101","reason":"interrupted"})");
  EXPECT_EQ(events[1].CancellationSource, "user");
  EXPECT_EQ(events[1].Event->CreateTime, base::UnixMilli(clock.Now()));
  // What the consumer and the agent find in their contexts.
  base::Context runCtx;
  {
    std::lock_guard g(got->mu);
    runCtx = got->ctx;
  }
  EXPECT_EQ(runapi::runCancelSourceFromContext(runCtx), "user");
  ASSERT_TRUE(dw::AccumulatorFromContext(runCtx));
  EXPECT_EQ(dw::AccumulatorFromContext(runCtx)->Summary().RunID, "101");
  EXPECT_EQ(dw::AccumulatorFromContext(agent->ctx), dw::AccumulatorFromContext(runCtx));
  auto meta = adk::sandbox::runmeta::FromContext(agent->ctx);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->SessionID, "s1");
  EXPECT_EQ(meta->RunID, "101");
  agent->Emit("run.end");  // nobody reads the agent any more
}

TEST_F(RunManagerEnd, ARunInterruptedBeforeItsAgentStartedEndsWithTheEnginesForceStop) {
  auto s = session("s1");
  // The registration runs before the relay task calls the start function.
  auto started = start(s, [this](const std::string&) { return mgr->Interrupt("s1"); });
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  sessions::Run last = finished(s, done);
  EXPECT_EQ(last.Status, "interrupted");
  auto events = got->Events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].Event.has_value());
  EXPECT_EQ(events[0].Event->Type, "force.stop");
  EXPECT_EQ(events[0].Event->Body, R"({"id":"101","group_id":"101","reason":"interrupted"})");
  EXPECT_EQ(events[0].CancellationSource, "user");
  EXPECT_FALSE(agents.TryRecv().has_value()) << "the start function was never called";
}

TEST_F(RunManagerEnd, FailEndsTheRunAtOnceWithError) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto hold = std::make_shared<testsupport::Gate>();
  auto got = consume(started.Handle, hold);
  auto agent = nextAgent();
  agent->Emit("run.start");
  ASSERT_TRUE(got->WaitCount(1));
  EXPECT_EQ(mgr->Fail("s1", "", base::New("x")).Text(), "no active run  for session s1");
  EXPECT_EQ(mgr->Fail("s1", "101", {}).Text(), "fail run: nil failure");
  ASSERT_OK(mgr->Fail("s1", "101", base::New("tool crashed")));
  ASSERT_TRUE(got->closed.WaitFor(testsupport::kWaitBound));  // ends without waiting for the agent
  EXPECT_EQ(mgr->Fail("s1", "101", base::New("again")).Text(), "run terminal is already owned");
  hold->Open();
  EXPECT_EQ(finished(s, done).Status, "error");
  EXPECT_EQ(mgr->Fail("s1", "101", base::New("again")).Text(), "no active run 101 for session s1");
}

TEST_F(RunManagerEnd, InterruptRefusals) {
  base::Error none = mgr->Interrupt("s9");
  EXPECT_TRUE(base::Is(none, runapi::ErrRunNotActive));
  EXPECT_EQ(none.Text(), "run is not active: no active run for session s9");

  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Error mismatch = mgr->InterruptIfMatch(base::Context::Background(), "s1", "77");
  const auto* mm = base::As<runapi::RunIDMismatchError>(mismatch);
  ASSERT_NE(mm, nullptr);
  EXPECT_TRUE(base::Is(mismatch, runapi::ErrRunIDMismatch));
  EXPECT_EQ(mismatch.Text(), R"(run ID does not match active run: expected "77", actual "101")");
  ASSERT_OK(mgr->InterruptIfMatch(base::Context::Background(), "s1", "101"));
  EXPECT_EQ(mgr->Interrupt("s1").Text(), "run is not active: run terminal is already owned");
}

TEST_F(RunManagerEnd, WhatAnInterruptedRunsCancellationCallsMayAskTheManager) {
  struct way {
    const char* name;
    std::function<base::Error(const std::string& sessionID, const std::string& runID)> interrupt;
  };
  const std::vector<way> ways = {
      {"interrupt", [this](const std::string& sid, const std::string&) { return mgr->Interrupt(sid); }},
      {"interrupt if it matches",
       [this](const std::string& sid, const std::string& rid) {
         return mgr->InterruptIfMatch(base::Context::Background(), sid, rid);
       }},
      {"interrupt and wait",
       [this](const std::string& sid, const std::string&) {
         auto [ctx, cancel] = base::WithCancel(base::Context::Background());
         cancel();  // claimed and cancelled, not awaited
         base::Error err = mgr->InterruptAndWait(ctx, sid);
         return base::Is(err, base::Canceled) ? base::Error{} : err;
       }},
  };
  int n = 0;
  for (const way& w : ways) {
    const std::string sid = "s" + std::to_string(++n);
    auto started = start(session(sid));
    ASSERT_OK(started.Err) << w.name;
    auto got = consume(started.Handle);
    auto agent = nextAgent();
    // A watcher of the agent's context asks the manager, on a task of its own, about the run.
    struct asked {
      testsupport::Gate answered;
      std::string status;  // written before answered opens
    };
    auto q = std::make_shared<asked>();
    base::Subscription watcher = base::AfterFunc(agent->ctx, [this, q, sid, name = w.name] {
      EXPECT_TRUE(tasks.Go([this, q, sid] {
        if (auto run = mgr->GetRun(sid)) q->status = run->Status;
        q->answered.Open();
      }));
      EXPECT_TRUE(q->answered.Wait()) << name << ": the manager was held by the interrupt";
    });
    ASSERT_OK(w.interrupt(sid, started.RunID)) << w.name;
    ASSERT_TRUE(q->answered.IsOpen()) << w.name;
    EXPECT_EQ(q->status, "running") << w.name << ": claimed, not yet ended";
    agent->End();
    ASSERT_TRUE(got->closed.WaitFor(testsupport::kWaitBound)) << w.name;
  }
}

TEST_F(RunManagerEnd, InterruptAndWaitReturnsWhenTheRunEndedOrTheContextEnds) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  // The caller's context ends first: the run is claimed and cancelled all the same.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(mgr->InterruptAndWait(ctx, "s1"), base::Canceled));
  EXPECT_TRUE(agent->ctx.Err());
  EXPECT_FALSE(done.Fired());
  // A second caller waits for the end.
  ASSERT_TRUE(tasks.Go([agent] {
    agent->Emit("force.stop", R"({"id":"101","reason":"interrupted"})");
    agent->End();
  }));
  EXPECT_OK(mgr->InterruptAndWait(base::Context::Background(), "s1"));
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  EXPECT_EQ(got->Events().at(0).CancellationSource, "user");  // filled in on the agent's force.stop
  EXPECT_OK(mgr->InterruptAndWait(base::Context::Background(), "s1"));  // nothing to wait for
}

TEST_F(RunManagerEnd, DrainCancelsRunsAndRefusesStartsUntilItsFollowUpReturned) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  ASSERT_TRUE(tasks.Go([agent] {
    EXPECT_TRUE(agent->ctx.Done().WaitFor(testsupport::kWaitBound));
    agent->End();
  }));
  base::Error inside;
  ASSERT_OK(mgr->DrainContext(base::Context::Background(), "", [&](const base::Context&) {
    EXPECT_TRUE(done.Fired());
    inside = start(session("s2")).Err;
    return base::Error{};
  }));
  EXPECT_TRUE(base::Is(inside, ErrRunManagerDraining));
  EXPECT_EQ(inside.Text(), "run manager is draining");
  EXPECT_EQ(s->GetLocalTerminalRun()->Status, "interrupted");
  EXPECT_EQ(runapi::runCancelSourceFromContext(agent->ctx), "logout");
  auto after = start(s);
  ASSERT_OK(after.Err);
  auto afterAgent = nextAgent();
  afterAgent->End();
  after.Handle.reset();

  ASSERT_OK(mgr->CloseContext(base::Context::Background()));
  EXPECT_EQ(mgr->DrainContext(base::Context::Background(), "", nullptr).Text(), "run manager closed");
  EXPECT_EQ(start(s).Err.Text(), "run manager closed");
}

TEST_F(RunManagerEnd, ADrainWhoseContextEndsStopsTheRelays) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  auto agent = nextAgent();  // ignores cancellation and never closes its queue
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(tasks.Go([&clock = clock, cancel = cancel] {
    EXPECT_TRUE(clock.BlockUntilWaiters(1));  // the relay's grace timer: the run was cancelled
    cancel();
  }));
  EXPECT_TRUE(base::Is(mgr->DrainContext(ctx, "", nullptr), base::Canceled));
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  EXPECT_TRUE(got->Events().empty());
  EXPECT_OK(start(s).Err);  // open again
}

TEST_F(RunManagerEnd, CloseStopsEveryRelayAndWaitsForTheRuns) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto got = consume(started.Handle);
  auto agent = nextAgent();  // never closes its queue
  ASSERT_OK(mgr->CloseContext(base::Context::Background()));
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  EXPECT_EQ(runapi::runCancelSourceFromContext(agent->ctx), "shutdown");
}

TEST_F(RunManagerEnd, TheAgentLearnsWhenTheRelayStoppedReading) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  const base::Context relayStop = RelayStopFromContext(agent->ctx);
  EXPECT_FALSE(relayStop.Err()) << "the relay reads";
  ASSERT_OK(mgr->CloseContext(base::Context::Background()));
  EXPECT_TRUE(relayStop.Done().WaitFor(testsupport::kWaitBound)) << "its last events must not wait for room";
}

// ---- consumers that take the items as they come

// itemsConsumer records what a run handed it; an Item may throw when the test says so.
struct itemsConsumer final : runapi::RunItemConsumer {
  consumed got;
  std::atomic<int> begins = 0, ends = 0;
  std::string throwAt;  // the event type whose Item throws
  base::Error failedSeen;
  base::Signal done;
  base::Error doneErr;
  void Begin(const base::Context& runCtx) override {
    ++begins;
    std::lock_guard g(got.mu);
    got.ctx = runCtx;
  }
  void Item(RunEvent item) override {
    const bool boom = !throwAt.empty() && item.Event && item.Event->Type == throwAt;
    got.Add(std::move(item));
    if (boom) throw std::runtime_error("bad item");
  }
  base::Error End(const base::Error& failed) override {
    ++ends;
    failedSeen = failed;
    got.closed.Fire();
    return {};
  }
};

class RunManagerItems : public RunManagerFixture {
 protected:
  std::shared_ptr<itemsConsumer> attachItems(const std::shared_ptr<runapi::RunHandle>& h, std::string throwAt = "") {
    auto c = std::make_shared<itemsConsumer>();
    c->throwAt = std::move(throwAt);
    h->AttachItems(c, [c](const base::Error& err) {
      c->doneErr = err;
      c->done.Fire();
    });
    return c;
  }
  static std::vector<std::string> types(consumed& got) {
    std::vector<std::string> out;
    for (const auto& ev : got.Events()) out.push_back(ev.Event ? ev.Event->Type : "?");
    return out;
  }
};

// The agent pauses between its events: each pause leaves the relay waiting on the queue, and each
// later event wakes it; the consumer gets them all, in order, and the run completes.
TEST_F(RunManagerItems, ItemsThatComeWithPausesAllArriveInOrderAndTheRunCompletes) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto c = attachItems(started.Handle);
  auto agent = nextAgent();
  agent->Emit("run.start");
  ASSERT_TRUE(c->got.WaitCount(1));
  for (int i = 0; i < 20; ++i) {
    agent->Emit("component.content", base::Sprintf(R"({"delta":"%d"})", i));
    ASSERT_TRUE(c->got.WaitCount(2 + i));
  }
  agent->EmitRunEnd();
  agent->End();
  EXPECT_EQ(finished(s, done).Status, "completed");
  ASSERT_TRUE(c->done.WaitFor(testsupport::kWaitBound));
  EXPECT_OK(c->doneErr);
  EXPECT_EQ(c->begins.load(), 1);
  EXPECT_EQ(c->ends.load(), 1);
  EXPECT_OK(c->failedSeen);
  auto events = c->got.Events();
  ASSERT_EQ(events.size(), 22u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(events[1 + i].Event->Body, base::Sprintf(R"({"delta":"%d"})", i));
  EXPECT_EQ(events.back().Event->Type, "run.end");
}

// Nothing comes from an interrupted agent after its grace: the end of the receiving wakes the
// waiting relay, whose last item is the engine's own force.stop.
TEST_F(RunManagerItems, AnInterruptedAgentThatGoesQuietEndsWithTheEnginesForceStop) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto c = attachItems(started.Handle);
  auto agent = nextAgent();
  agent->Emit("run.start");
  ASSERT_TRUE(c->got.WaitCount(1));
  ASSERT_OK(mgr->Interrupt("s1"));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  ASSERT_TRUE(c->done.WaitFor(testsupport::kWaitBound));
  EXPECT_EQ(types(c->got), (std::vector<std::string>{"run.start", "force.stop"}));
  EXPECT_EQ(c->ends.load(), 1);
  agent->Emit("run.end");  // nobody reads the agent any more
}

// An item the consumer fails on ends the items there: End is told why, the agent is cancelled, and
// the run ends interrupted with the consumer's error given to done.
TEST_F(RunManagerItems, AnItemTheConsumerFailsOnEndsTheRunWithTheError) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  base::Signal done = doneOf("s1");
  auto c = attachItems(started.Handle, "component.content");
  auto agent = nextAgent();
  agent->Emit("run.start");
  agent->Emit("component.content");
  agent->Emit("component.content");
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  ASSERT_TRUE(c->done.WaitFor(testsupport::kWaitBound));
  EXPECT_EQ(c->failedSeen.Text(), "run consumer: bad item");
  EXPECT_EQ(c->doneErr.Text(), "run consumer: bad item");
  EXPECT_EQ(types(c->got), (std::vector<std::string>{"run.start", "component.content"}));
  EXPECT_TRUE(agent->ctx.Err());
  EXPECT_EQ(c->ends.load(), 1);
}

// ---- detached starts

using RunManagerDetached = RunManagerFixture;

TEST_F(RunManagerDetached, TheQueueIsCopiedAndTheRunFinishedAtItsEnd) {
  auto s = session("s1");
  auto got = mgr->StartWithModel(base::Context::Background(), s, ModelRef{.Provider = "quillo"}, testing::TestTurn("{}"));
  ASSERT_OK(got.Err);
  base::Signal done = doneOf("s1");
  auto agent = nextAgent();
  EXPECT_EQ(agent->model.Provider, "quillo");
  agent->Emit("run.start");
  agent->EmitRunEnd();
  agent->End();
  std::vector<std::string> types;
  for (;;) {
    auto ev = got.Events->Recv(base::Context::Background());
    if (!ev) break;
    types.push_back(ev->Event->Type);
  }
  EXPECT_EQ(types, (std::vector<std::string>{"run.start", "run.end"}));
  EXPECT_EQ(finished(s, done).Status, "completed");
}

TEST_F(RunManagerDetached, AReaderThatStoppedDoesNotHoldCloseOrTheRun) {
  auto s = session("s1");
  auto got = mgr->StartWithModel(base::Context::Background(), s, ModelRef{}, testing::TestTurn("{}"));
  ASSERT_OK(got.Err);
  base::Signal done = doneOf("s1");
  auto agent = nextAgent();
  fillEveryQueue(*agent);
  EXPECT_EQ(got.Events->Len(), 128u);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  ASSERT_OK(mgr->CloseContext(ctx));
  cancel();
  EXPECT_EQ(finished(s, done).Status, "interrupted");
  EXPECT_FALSE(s->IsRunInProgress());
}

TEST_F(RunManagerDetached, FailReleasesACopierWaitingForRoom) {
  auto s = session("s1");
  auto got = mgr->StartWithModel(base::Context::Background(), s, ModelRef{}, testing::TestTurn("{}"));
  ASSERT_OK(got.Err);
  base::Signal done = doneOf("s1");
  auto agent = nextAgent();
  fillEveryQueue(*agent);
  ASSERT_OK(mgr->Fail("s1", "101", base::New("model gone")));
  EXPECT_EQ(finished(s, done).Status, "error");
}

// ---- steering

using RunManagerSteer = RunManagerFixture;

TEST_F(RunManagerSteer, RefusesInvalidSteersWithoutLookingAtTheRun) {
  struct row {
    std::string steerID;
    std::string input;
    std::string want;
  };
  for (const row& r : std::vector<row>{
           {"  ", "{}", "invalid steer ID: steer_id is required"},
           {"a", "", "invalid steer input: must be a required JSON object"},
           {"a", "null", "invalid steer input: must be a required JSON object"},
           {"a", "[]", "invalid steer input: json: cannot unmarshal array into a JSON object"},
           {"a", R"("text")", "invalid steer input: json: cannot unmarshal string into a JSON object"},
       }) {
    auto got = mgr->SteerWithID("none", "1", r.steerID, testing::TestTurn(r.input), nullptr);
    EXPECT_EQ(got.error().Text(), r.want) << r.steerID << " " << r.input;
  }
}

TEST_F(RunManagerSteer, QueuesIntoTheRunningRunOnly) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  auto queue = RunInputQueueFromContext(agent->ctx);
  ASSERT_TRUE(queue);

  auto mismatch = mgr->SteerWithID("s1", "99", "a", testing::TestTurn("{}"), nullptr);
  EXPECT_EQ(mismatch.error().Text(), R"(run ID does not match active run: expected "99", actual "101")");
  auto refused = mgr->SteerWithID("s1", "101", "a", testing::TestTurn("{}"), [](const std::string&) { return base::New("store full"); });
  EXPECT_EQ(refused.error().Text(), "store full");
  std::string acceptedFor;
  auto ok = mgr->SteerWithID("s1", "101", "b", testing::TestTurn(R"({"t":1})"), [&](const std::string& runID) {
    acceptedFor = runID;
    return base::Error{};
  });
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, "101");
  EXPECT_EQ(acceptedFor, "101");
  // The agent finishing on an empty queue seals it; the steer queued before is taken instead.
  auto taken = queue->DrainOrSeal();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].steerID, "b");
  EXPECT_EQ(taken[0].turn->JSON, R"({"t":1})");
  EXPECT_TRUE(queue->DrainOrSeal().empty());
  auto closed = mgr->SteerWithID("s1", "101", "c", testing::TestTurn("{}"), nullptr);
  EXPECT_EQ(closed.error(), runapi::ErrRunNotSteerable);

  ASSERT_OK(mgr->Interrupt("s1"));
  EXPECT_EQ(mgr->SteerWithID("s1", "101", "d", testing::TestTurn("{}"), nullptr).error(), runapi::ErrRunNotActive);
  agent->End();
}

TEST_F(RunManagerSteer, ASteerBeingStoredHoldsUpNoOtherRun) {
  auto s1 = session("s1");
  auto first = start(s1);
  ASSERT_OK(first.Err);
  auto got1 = consume(first.Handle);
  auto agent1 = nextAgent();
  auto s2 = session("s2");
  auto second = start(s2);
  ASSERT_OK(second.Err);
  auto got2 = consume(second.Handle);
  auto agent2 = nextAgent();

  // While the steer's record is being stored, the other session's run is read and interrupted.
  testsupport::Gate otherDone;
  base::Error interrupted = base::New("not reached");
  std::string otherStatus;
  bool otherWaited = false;
  auto ok = mgr->SteerWithID("s1", first.RunID, "a", testing::TestTurn("{}"), [&](const std::string&) {
    EXPECT_TRUE(tasks.Go([&] {
      if (auto run = mgr->GetRun("s2")) otherStatus = run->Status;
      interrupted = mgr->Interrupt("s2");
      otherDone.Open();
    }));
    otherWaited = otherDone.Wait();
    return base::Error{};
  });
  EXPECT_TRUE(otherWaited) << "the other run waited for the steer's store";
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, first.RunID);
  ASSERT_TRUE(otherDone.Wait());
  EXPECT_EQ(otherStatus, "running");
  EXPECT_OK(interrupted);
  agent1->End();
  agent2->End();
}

TEST_F(RunManagerSteer, OnlyTheMainAgentWithoutABuiltinProfileSteers) {
  auto other = session("s1", "expert");
  auto builtin = session("s2");
  sessions::SessionRunConfig cfg;
  cfg.AgentProfile = sessions::SessionAgentProfile{};
  cfg.AgentProfile->BuiltinAgentID = "writer";
  ASSERT_OK(registry.ApplyRunConfig("s2", cfg));
  for (const auto& s : {other, builtin}) {
    auto started = start(s);
    ASSERT_OK(started.Err);
    auto got = consume(started.Handle);
    auto agent = nextAgent();
    EXPECT_FALSE(RunInputQueueFromContext(agent->ctx));
    EXPECT_EQ(mgr->SteerWithID(s->SessionID, started.RunID, "a", testing::TestTurn("{}"), nullptr).error(), runapi::ErrRunNotSteerable);
    agent->End();
  }
  // A profile without a built-in agent keeps steering.
  auto own = session("s3");
  cfg.AgentProfile->BuiltinAgentID = "";
  ASSERT_OK(registry.ApplyRunConfig("s3", cfg));
  auto started = start(own);
  ASSERT_OK(started.Err);
  auto got = consume(started.Handle);
  auto agent = nextAgent();
  EXPECT_TRUE(RunInputQueueFromContext(agent->ctx));
  agent->End();
}

TEST_F(RunManagerSteer, ASteerDuringStartWaitsForTheAgentAndFailsWithItsStart) {
  startGate = std::make_shared<testsupport::Gate>();
  startErr = base::New("no runtime");
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  auto hold = std::make_shared<testsupport::Gate>();
  auto got = consume(started.Handle, hold);
  base::Result<std::string> steered = std::unexpected(base::Error{});
  testsupport::Gate steerDone;
  ASSERT_TRUE(tasks.Go([&] {
    startGate->Open();  // the start can only fail once the steer is on its way
    steered = mgr->SteerWithID("s1", "101", "a", testing::TestTurn("{}"), nullptr);
    steerDone.Open();
  }));
  ASSERT_TRUE(steerDone.Wait());
  EXPECT_TRUE(base::Is(steered.error(), runapi::ErrRunNotSteerable));
  EXPECT_EQ(steered.error().Text(), "run no longer accepts steer input: run startup failed");
  hold->Open();
}

TEST_F(RunManagerSteer, AnInterruptedRunGivesItsLeftoverInputsBack) {
  auto s = session("s1");
  auto started = start(s);
  ASSERT_OK(started.Err);
  auto hold = std::make_shared<testsupport::Gate>();
  auto got = consume(started.Handle, hold);
  auto agent = nextAgent();
  ASSERT_OK(mgr->SteerWithID("s1", "101", "a", testing::TestTurn("{}"), nullptr));
  agent->EmitRunEnd();
  agent->End();
  ASSERT_TRUE(got->closed.WaitFor(testsupport::kWaitBound));
  EXPECT_TRUE(mgr->finalizeSteerInputs("s1", "101", false).size() == 1);  // no defer flag
  EXPECT_TRUE(mgr->finalizeSteerInputs("s1", "other", true).empty());
  hold->Open();
}

}  // namespace
}  // namespace quillo::core::runs
