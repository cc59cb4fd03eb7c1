// The agent run task and its channel, over fake agents: how a run's queue is framed, what a
// cancelled, failing or stalled run leaves on it, and how steer input reaches the agent.
#include "quillo/core/runs/run_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/runs/lifecycle.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/runs/run_slots.h"
#include "quillo/core/runs/testing_parts.h"
#include "quillo/core/store/memory_store.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "testsupport/full_pool.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::runs {
namespace {

namespace agui = rer_over::ollmagent::agui::v3;
namespace agents = rer_over::ollmagent::agents;
using runapi::queuedRunInput;
using runapi::RunEvent;

// taskRuntime counts what the run task does to the session's runtime.
class taskRuntime final : public SessionContextManager, public PythonWorkerSupervised, public SessionRunControls {
 public:
  taskRuntime() { OfferParts({.Python = this, .Run = this}); }
  PythonWorkerSnapshot PythonWorkerSnapshotOf(PythonChannel) override { return {}; }
  PythonIdleReapResult ReapIdlePythonWorker(base::Time, base::Duration, PythonChannel) override { return {}; }
  void SetPythonWorkerLifecycleObserver(PythonLifecycleObserver) override {}
  PythonPingResult TryPingPythonWorker(const base::Context&, PythonChannel) override { return {}; }
  void LoadHistory(const ContinuationHistory&) override {}
  void SetConnectorInfos(std::vector<sessions::ConnectorInfo>) override {}
  base::Error CloseWithError() override { return {}; }
  std::string NewMessageID() override { return "m" + std::to_string(++ids); }
  bool CloseRun(const base::Context& ctx) override {
    closedUnder = ctx.Err();
    ++runsClosed;
    return false;
  }
  std::atomic<int> runsClosed{0};
  base::Error closedUnder;  // the close context's state; read after the run's queue closed
  int ids = 0;
};

// item is one queue record in a comparable form: the event type, or "error: <text>".
std::string itemOf(const RunEvent& ev) {
  if (ev.Error) return "error: " + ev.Error.Text();
  if (ev.Event) return ev.Event->Type;
  if (ev.TokenUsage) return "token_usage";
  if (ev.steerConsumption) return "steer";
  return "?";
}

std::vector<std::string> drain(base::Chan<RunEvent> q, std::vector<RunEvent>* all = nullptr) {
  std::vector<std::string> out;
  for (;;) {
    auto ev = q.Recv(base::Context::Background());
    if (!ev) return out;
    out.push_back(itemOf(*ev));
    if (all) all->push_back(*ev);
  }
}

std::shared_ptr<const agui::Event> textEnd(const std::string& id, const std::string& text) {
  auto ev = std::make_shared<agui::ComponentEnd>();
  ev->Type = "c_text";
  ev->ID = id;
  ev->FullContent = text;
  return ev;
}

class RunTaskTest : public ::testing::Test {
 protected:
  using FuncAgentBody = testing::FuncAgent::Body;
  AgentRun runWith(FuncAgentBody body, std::string input = R"({"text":"hi"})") {
    AgentRun r;
    r.Factory = testing::FuncAgentFactory(mu, calls, std::move(body));
    r.Runtime = runtime;
    r.Input = testing::TestTurn(input);
    r.Release = [this] { ++releases; };
    r.SessionID = "s1";
    r.RunID = "101";
    r.ClientType = "local_tui";
    r.Agent = "quilloperch";
    return r;
  }

  std::mutex mu;
  std::vector<testing::AgentCall> calls;
  std::shared_ptr<taskRuntime> runtime = std::make_shared<taskRuntime>();
  std::atomic<int> releases{0};
  base::TaskGroup tasks{base::Context::Background()};
};

TEST_F(RunTaskTest, AFailingAgentsRunIsFramedAndReportsItsFailure) {
  auto q = StartAgentRun(base::Context::Background(), runWith([](agents::Channel& ch) {
                           ch.Send(textEnd("c1", "partial"));
                           return base::New("model unreachable");
                         }),
                         tasks);
  ASSERT_OK(q);
  EXPECT_EQ(drain(*q), (std::vector<std::string>{"run.start", "component.end", "error: agent run: model unreachable",
                                                 "run.end"}));
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(runtime->runsClosed.load(), 1);
}

TEST_F(RunTaskTest, ACancelledRunEndsWithForceStopAndNoErrorRecord) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<RunEvent> all;
  auto q = StartAgentRun(ctx, runWith([&](agents::Channel& ch) {
                           ch.Send(textEnd("c1", "partial"));
                           cancel();
                           ch.Send(textEnd("c2", "dropped: the run is cancelled"));
                           return base::New("context canceled");
                         }),
                         tasks);
  ASSERT_OK(q);
  EXPECT_EQ(drain(*q, &all), (std::vector<std::string>{"run.start", "component.end", "run.end", "force.stop"}));
  auto stop = base::json::Parse(all.back().Event->Body);
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["reason"], "interrupted");
  EXPECT_EQ((*stop)["id"], "101");
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(runtime->runsClosed.load(), 1);
  EXPECT_OK(runtime->closedUnder) << "an interrupted run's browser sessions are still ended";
}

TEST_F(RunTaskTest, ARunCancelledBeforeItsStartLeavesAnEmptyClosedQueue) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  bool ran = false;
  auto q = StartAgentRun(ctx, runWith([&](agents::Channel&) {
                           ran = true;
                           return base::Error{};
                         }),
                         tasks);
  ASSERT_OK(q);
  EXPECT_TRUE(drain(*q).empty());
  EXPECT_FALSE(ran);
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(RunTaskTest, AMessageOfNoKindIsReportedAsNil) {
  // Only events and errors are messages; a null event and an empty error are the nil that can
  // still arrive.
  struct oddMessage {};
  static_assert(!std::is_constructible_v<agents::Message, oddMessage>);
  auto q = StartAgentRun(base::Context::Background(), runWith([](agents::Channel& ch) {
                           ch.Send(agents::UIEvent());
                           ch.Send(base::Error());
                           ch.Send(base::Error(std::make_shared<agents::Error>(base::New("tool exploded"))));
                           return base::Error{};
                         }),
                         tasks);
  ASSERT_OK(q);
  auto items = drain(*q);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[1], "error: unexpected agent message type: <nil>");
  EXPECT_EQ(items[2], "error: unexpected agent message type: <nil>");
  EXPECT_EQ(items[3], "error: tool exploded");
  EXPECT_EQ(items[4], "run.end");
}

TEST_F(RunTaskTest, AFactoryFailureStartsNothing) {
  AgentRun r = runWith(nullptr);
  r.Factory = [](const base::Context&, std::shared_ptr<SessionContextManager>, const TurnPtr&,
                 const std::vector<AgentOption>&) -> base::Result<std::shared_ptr<agents::Agent>> {
    return std::unexpected(base::New("no model"));
  };
  auto events = r.Events;
  auto q = StartAgentRun(base::Context::Background(), std::move(r), tasks);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "create agent: no model");
  EXPECT_FALSE(events.TryRecv());
  EXPECT_EQ(releases.load(), 0) << "the caller releases a runtime whose run did not start";
}

TEST_F(RunTaskTest, TheUserInputIsStoredUnlessTheRunCompacts) {
  auto registry = std::make_shared<sessions::RuntimeSessionRegistry>();
  ASSERT_OK(registry->Create({.SessionID = "s1"}));
  struct tc {
    const char* name;
    std::string input;
    bool withStore;
    const char* err;  // empty: the run starts
    bool manualCompact;
  } cases[] = {
      {"plain turn without store", R"({"text":"hi"})", false, "conversation store is unavailable", false},
      {"compaction without store", R"({"compact":true,"text":""})", false, "", true},
      {"compact member not true", R"({"compact":"yes"})", false, "conversation store is unavailable", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    auto recorder = std::make_shared<RunRecorder>(registry, [] { return nullptr; });
    AgentRun r = runWith([](agents::Channel&) { return base::Error{}; }, c.input);
    r.Recorder = recorder;
    auto q = StartAgentRun(base::Context::Background(), std::move(r), tasks);
    if (*c.err) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().Text(), c.err);
      continue;
    }
    ASSERT_OK(q);
    (void)drain(*q);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Options.ManualCompact, c.manualCompact);
  }
}

TEST_F(RunTaskTest, TheLastEventsGiveUpOnceTheRelayStoppedReading) {
  // Nobody reads the queue; its room is taken by the agent's events, then the relay stops.
  auto [relayStop, stopRelay] = base::WithCancel(base::Context::Background());
  auto [runCtx, cancelRun] = base::WithCancel(base::Context::Background());
  testsupport::Gate full;
  AgentRun r = runWith([&](agents::Channel& ch) {
    for (int i = 0; i < 127; ++i) ch.Send(textEnd("c" + std::to_string(i), "x"));
    full.Open();
    return base::Error{};
  });
  auto q = StartAgentRun(WithRelayStop(runCtx, relayStop), std::move(r), tasks);
  ASSERT_OK(q);
  ASSERT_TRUE(full.Wait());
  cancelRun();
  stopRelay();
  tasks.Wait();  // the task ended although "run.end" never found room
  EXPECT_EQ(releases.load(), 1);
  EXPECT_EQ(runtime->runsClosed.load(), 1);
  EXPECT_TRUE(q->Closed());
}

TEST_F(RunTaskTest, TokenUsageWaitsForTheForwardersAnswer) {
  auto usage = std::make_shared<TokenUsageConfig>();
  usage->InitialContext = adk::sandbox::tokenusage::ContextSnapshot{.Tokens = 42};
  base::Error accepted;
  auto q = StartAgentRun(WithRunTokenUsage(base::Context::Background(), usage),
                         runWith([&](agents::Channel&) {
                           std::lock_guard g(mu);
                           EXPECT_EQ(calls[0].Options.TokenUsage->InitialContext->Tokens, 42);
                           accepted = calls[0].Options.TokenUsage->Accept({.RequestKind = "chat"});
                           return base::Error{};
                         }),
                         tasks);
  ASSERT_OK(q);
  std::vector<std::string> items;
  for (;;) {
    auto ev = q->Recv(base::Context::Background());
    if (!ev) break;
    items.push_back(itemOf(*ev));
    if (ev->TokenUsage) {
      EXPECT_NE(ev->TokenUsage->find(R"("request_kind":"chat")"), std::string::npos) << *ev->TokenUsage;
      (void)ev->TokenUsageAccepted->Send(base::Context::Background(), base::New("store down"));
    }
  }
  EXPECT_EQ(items, (std::vector<std::string>{"run.start", "token_usage", "run.end"}));
  EXPECT_EQ(accepted.Text(), "store down");
}

// The run waits for its consumer at the token-usage hand-off; with every pool thread taken the run
// still starts, reaches the consumer and ends: it holds no pool thread of its own.
TEST_F(RunTaskTest, ARunGoesOnWhileEveryPoolThreadIsTaken) {
  auto usage = std::make_shared<TokenUsageConfig>();
  base::Error accepted = base::New("not answered");
  testsupport::FullTaskPool pool;
  auto q = StartAgentRun(WithRunTokenUsage(base::Context::Background(), usage),
                         runWith([&](agents::Channel&) {
                           std::lock_guard g(mu);
                           accepted = calls[0].Options.TokenUsage->Accept({.RequestKind = "chat"});
                           return base::Error{};
                         }),
                         tasks);
  ASSERT_OK(q);
  auto [bounded, cancel] = base::WithTimeout(base::Context::Background(), base::Duration(testsupport::kWaitBound));
  std::vector<std::string> items;
  for (;;) {
    auto ev = q->Recv(bounded);
    if (!ev) break;
    items.push_back(itemOf(*ev));
    if (ev->TokenUsage) (void)ev->TokenUsageAccepted->Send(bounded, base::Error{});
  }
  cancel();
  EXPECT_EQ(items, (std::vector<std::string>{"run.start", "token_usage", "run.end"}));
  pool.Release();
  tasks.Wait();
  EXPECT_OK(accepted);
}

// ---- the channel's steer input

TEST(RunAgentChannelTest, AFailedConsumptionGivesTheAgentNoneOfTheInputs) {
  base::Chan<RunEvent> out(16);
  auto queue = std::make_shared<RunInputQueue>();
  queue->preload({{"st1", testing::TestTurn(R"({"text":"a"})")}, {"st2", testing::TestTurn(R"({"text":"b"})")}, {"st3", testing::TestTurn(R"({"text":"c"})")}});
  std::vector<std::string> failed;
  runapi::SteerConsumedHandler consumed = [](const std::string&, const queuedRunInput&) { return base::Error{}; };
  runapi::SteerFailedHandler onFailed = [&](const std::string& runID, const queuedRunInput& in) {
    failed.push_back(runID + "/" + in.steerID);
    return base::New("store down");
  };
  runAgentChannel ch(base::Context::Background(), out, std::make_shared<RunParentTracker>("101"),
                     std::make_shared<runTraceReply>(), queue, consumed, onFailed, "101");
  // The forwarder accepts the first consumption and refuses the second.
  std::thread forwarder([&] {
    for (int n = 1; n <= 2; ++n) {
      auto item = out.Recv(base::Context::Background());
      ASSERT_TRUE(item && item->steerConsumption);
      EXPECT_EQ(item->steerConsumption->consumedRunID, "101");
      (void)item->steerConsumption->accepted->Send(base::Context::Background(),
                                                   n == 2 ? base::New("disk full") : base::Error{});
    }
  });
  auto inputs = ch.DrainPendingInputs();
  forwarder.join();
  EXPECT_TRUE(inputs.empty());
  EXPECT_EQ(failed, std::vector<std::string>{"101/st3"});
  auto rec = out.TryRecv();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Error.Text(), "persist consumed steer: disk full\nstore down");
}

TEST(RunAgentChannelTest, WithoutAConsumedHandlerInputsPassAndSealingClosesTheQueue) {
  base::Chan<RunEvent> out(4);
  auto queue = std::make_shared<RunInputQueue>();
  queue->preload({{"st1", testing::TestTurn(R"({"text":"a"})")}});
  runAgentChannel ch(base::Context::Background(), out, std::make_shared<RunParentTracker>("101"),
                     std::make_shared<runTraceReply>(), queue, nullptr, nullptr, "101");
  EXPECT_EQ(ch.DrainPendingInputsOrSeal(), std::vector<std::string>{R"({"text":"a"})"});
  EXPECT_TRUE(queue->Open());
  EXPECT_TRUE(ch.DrainPendingInputsOrSeal().empty());
  EXPECT_FALSE(queue->Open()) << "nothing pending: sealed";
  runAgentChannel none(base::Context::Background(), out, std::make_shared<RunParentTracker>("101"),
                       std::make_shared<runTraceReply>(), nullptr, nullptr, nullptr, "101");
  EXPECT_TRUE(none.DrainPendingInputs().empty());
  none.SealDynamicInputs();
}

// ---- the trace reply

TEST(RunTraceReplyTest, TheAnswerText) {
  auto content = [](const std::string& delta) {
    return sessions::RunUIEvent("component.content",
                                R"({"type":"c_text","id":"c1","delta":)" + base::json::Quote(delta) + "}");
  };
  auto end = [](const std::string& full) {
    return sessions::RunUIEvent("component.end",
                                R"({"type":"c_text","id":"c1","full_content":)" + base::json::Quote(full) + "}");
  };
  struct tc {
    const char* name;
    std::vector<sessions::RunUIEvent> events;
    std::string want;
  } cases[] = {
      {"streamed then ended", {content("Hel"), content("lo"), end("Hello there \n")}, "Hello there \n"},
      {"only streamed", {content("Hel"), content("lo ")}, "Hello "},
      {"a blank end keeps the stream", {content("a"), end("  ")}, "a"},
      {"no text components",
       {sessions::RunUIEvent("component.end", R"({"type":"c_bash","id":"b","full_content":"ls"})")},
       ""},
  };
  for (const auto& c : cases) {
    runTraceReply r{.recording = true};
    for (const auto& ev : c.events) r.record(ev);
    EXPECT_EQ(r.text(), c.want) << c.name;
  }
  runTraceReply off;
  off.record(end("ignored"));
  EXPECT_EQ(off.text(), "") << "nothing is recorded without a span";
}

TEST(RunTraceReplyTest, RawJSONText) {
  EXPECT_EQ(rawJSONText(R"("a \"quoted\" text")"), R"(a "quoted" text)");
  EXPECT_EQ(rawJSONText("  {\"k\":1} \n"), R"({"k":1})");
  EXPECT_EQ(rawJSONText("  plain  "), "plain");
  EXPECT_EQ(componentText(""), "");
}


// With a bound of one, a second run waits for the first; the runner closing meanwhile ends the
// first (cancelled) and the second unrun: its queue closes empty, and both runs are released and
// closed on the session's runtime.
TEST_F(RunTaskTest, ARunWaitingForASlotWhenTheRunnerClosesEndsUnrun) {
  RunSlots slots(1);
  testsupport::Gate firstRuns;
  AgentRun first = runWith([&](agents::Channel& ch) {
    firstRuns.Open();
    EXPECT_TRUE(ch.Context().Done().WaitFor(testsupport::kWaitBound));
    return base::Error{};
  });
  AgentRun second = runWith([](agents::Channel&) {
    ADD_FAILURE() << "the waiting run's agent ran";
    return base::Error{};
  });
  second.RunID = "102";
  auto q1 = StartAgentRun(base::Context::Background(), std::move(first), tasks, &slots);
  auto q2 = StartAgentRun(base::Context::Background(), std::move(second), tasks, &slots);
  ASSERT_OK(q1);
  ASSERT_OK(q2);
  ASSERT_TRUE(firstRuns.Wait());
  EXPECT_EQ(slots.Waiting(), 1u);
  tasks.Close();
  EXPECT_EQ(drain(*q2), std::vector<std::string>{});
  const std::vector<std::string> firstItems = drain(*q1);
  ASSERT_FALSE(firstItems.empty());
  EXPECT_EQ(firstItems.front(), "run.start");
  EXPECT_EQ(releases.load(), 2);
  EXPECT_EQ(runtime->runsClosed.load(), 2);
  EXPECT_EQ(slots.Running(), 0u);
  EXPECT_EQ(slots.Waiting(), 0u);
}
}  // namespace
}  // namespace quillo::core::runs
