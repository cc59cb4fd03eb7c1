// run/start through the processor's queues, with a scripted run manager behind the run-manager
// interface and the in-memory conversation store.
#include "quillo/core/processor/run_start.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "adk/extagent/skilldirective/skilldirective.h"
#include "base/json.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/processor/run_start_test_support.h"
#include "quillo/core/processor/titles.h"
#include "quillo/core/runs/manager.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/store/memory_store.h"
#include "testsupport/ok.h"

namespace quillo::core::processor {
namespace {

using sessions::RunUIEventFrom;

using json = nlohmann::json;
using testing::Harness;
using testing::ScriptedRuns;

class RunStartTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // start runs a processor with opts (over the clock and the scripted runs) and starts a session;
  // a processor started before is stopped.
  void start(ProcessorOptions opts) {
    if (h) stop();
    opts.Clock = &clock;
    if (!opts.Runs) opts.Runs = runs;
    h = std::make_unique<Harness>("", std::move(opts));
    h->Start();
    h->Handshake();
    sid = call("session/start", "{}", "s")["result"]["session_id"].get<std::string>();
  }
  void TearDown() override { stop(); }
  // stop ends the runs and waits for their forwarders.
  void stop() {
    (void)runs->Close(base::Context::Background());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_FALSE(h->Pipeline()->WaitForwarders(ctx));
    cancel();
  }
  // next takes the client's next message; consumed counts the messages taken (after the take).
  json next() {
    std::string m = h->Next();
    consumed.fetch_add(1);
    return base::json::Parse(m).value();
  }
  void send(const std::string& id, const std::string& method, const std::string& params) {
    h->Send(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + R"(","params":)" + params + "}");
  }
  // call sends a request and returns its reply; notifications before it are kept in seen.
  json call(const std::string& method, const std::string& params, const std::string& id = "1") {
    send(id, method, params);
    for (int i = 0; i < 64; ++i) {
      json m = next();
      if (m.contains("id") && m["id"] == id) return m;
      seen.push_back(m);
    }
    ADD_FAILURE() << "no reply to " << method;
    return {};
  }
  std::string startParams(const std::string& input, const std::string& extra = "") {
    return R"({"session_id":")" + sid + R"(","agent_input":)" + input + extra + "}";
  }
  // until reads messages until one with method (inclusive) and returns their methods.
  std::vector<std::string> until(const std::string& method) {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
      json m = next();
      out.push_back(m.value("method", "<reply>"));
      seen.push_back(m);
      if (out.back() == method) return out;
    }
    ADD_FAILURE() << "no " << method;
    return out;
  }

  base::FakeClock clock;
  std::atomic<size_t> consumed{0};
  std::shared_ptr<ScriptedRuns> runs = std::make_shared<ScriptedRuns>();
  std::unique_ptr<Harness> h;
  std::string sid;
  std::vector<json> seen;
};

TEST_F(RunStartTest, AnswersWithTheRunThenStreamStartAndTheEcho) {
  // The terminal client ("local_tui", the default) shows its own input; other clients get the echo.
  sid = call("session/start", R"({"client_type":"desktop"})", "s2")["result"]["session_id"].get<std::string>();
  send("r1", "run/start",
       startParams(R"({"text":"plan a trip"})", R"(,"model":{"provider":"p","model_name":"m","api_key":"k"})"));
  auto reply = base::json::ParseOrdered(h->Next()).value();
  ASSERT_TRUE(reply.contains("result")) << reply;
  const auto& res = reply["result"];
  std::vector<std::string> keys;
  for (auto& [k, v] : res.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"run_id", "group_id", "model", "session_id"}));
  const std::string runID = res["run_id"];
  EXPECT_EQ(res["group_id"], runID);
  EXPECT_EQ(base::json::Marshal(res["model"]), R"({"provider":"p","model_name":"m"})");
  EXPECT_EQ(res["session_id"], sid);

  json start = next();
  EXPECT_EQ(start["method"], "stream.start");
  json echo = next();
  ASSERT_EQ(echo["method"], "user.input") << echo;
  EXPECT_EQ(echo["params"]["agent_input"], base::json::Parse(R"({"text":"plan a trip"})").value());
  EXPECT_EQ(echo["params"]["group_id"], runID);
  EXPECT_EQ(echo["params"]["run_id"], runID);
  EXPECT_EQ(echo["params"]["session_id"], sid);
  EXPECT_EQ(echo["params"]["open_position"], "app_server");

  auto run = runs->WaitRuns(1).at(0);
  EXPECT_EQ(run->RunID, runID);
  EXPECT_EQ(run->Input, R"({"text":"plan a trip"})");
  EXPECT_EQ(run->Model.APIKey, "k");
  EXPECT_EQ(UserInputRequestIDFromContext(run->Ctx), "r1");
  EXPECT_GT(UserInputCreateTimeFromContext(run->Ctx), 0);
  EXPECT_TRUE(SteerConsumedHandlerFromContext(run->Ctx));  // the session's agent steers

  // The run's end (run.end, stream.end) is shown by the whole-program test of run/start.
  run->End();
}

TEST_F(RunStartTest, TheTurnIsDecodedOnceAndHandedToTheRunAsItIs) {
  const int64_t before = adk::extagent::common::internal::TurnDecodes();
  json r = call("run/start", startParams(R"({"text":"plan a trip","expert_id":"","refs":["a.pdf"]})"), "r1");
  ASSERT_TRUE(r.contains("result")) << r;
  auto run = runs->WaitRuns(1).at(0);
  // run/start's checks, the title and the echo all read the one decoded turn.
  EXPECT_EQ(adk::extagent::common::internal::TurnDecodes() - before, 1);
  ASSERT_TRUE(run->Turn);
  EXPECT_EQ(run->Turn->Input.Text, "plan a trip");
  EXPECT_EQ(run->Turn->Input.Refs, (std::vector<std::string>{"a.pdf"}));
  run->End();
  (void)until("stream.end");
}

TEST_F(RunStartTest, RefusesBadRequestsBeforeAnyRunStarts) {
  struct Case {
    std::string name;
    std::string params;
    int code;
    std::string result;  // business error name, "" for the code's default
  } cases[] = {
      {"params not an object", "[1]", -32602, ""},
      {"no agent_input", R"({"session_id":")" + sid + R"("})", -32602, ""},
      {"agent_input null", startParams("null"), -32602, ""},
      {"agent_input not an object", startParams(R"(["hi"])"), -32602, ""},
      {"expert_id null", startParams(R"({"expert_id":null})"), -32602, ""},
      {"expert_id unsafe", startParams(R"({"expert_id":"../x"})"), -32602, ""},
      {"deprecated group 0", startParams(R"({"deprecated_group_id":"0"})"), -32602, ""},
      {"deprecated group negative", startParams(R"({"deprecated_group_id":"-1"})"), -32602, ""},
      {"deprecated group with plus", startParams(R"({"deprecated_group_id":"+1"})"), -32602, ""},
      {"deprecated group fraction", startParams(R"({"deprecated_group_id":"1.5"})"), -32602, ""},
      {"deprecated group 2^63", startParams(R"({"deprecated_group_id":"9223372036854775808"})"), -32602, ""},
      {"deprecated group as number", startParams(R"({"deprecated_group_id":42})"), -32602, ""},
      {"unknown session", R"({"session_id":"nope","agent_input":{}})", -32600, "SessionNotExisted"},
  };
  int n = 0;
  for (const auto& c : cases) {
    json r = call("run/start", c.params, "bad" + std::to_string(n++));
    ASSERT_TRUE(r.contains("error")) << c.name << ": " << r;
    EXPECT_EQ(r["error"]["code"], c.code) << c.name;
    if (!c.result.empty()) {
      EXPECT_EQ(r["error"]["data"]["result"], c.result) << c.name;
    }
  }
  EXPECT_TRUE(runs->WaitRuns(0).empty());
}

TEST_F(RunStartTest, AnEmptyInputIsSeededToSubscribersButNotEchoed) {
  json r = call("run/start", startParams("{}"), "r1");
  ASSERT_TRUE(r.contains("result")) << r;
  const std::string runID = r["result"]["run_id"];
  auto journal = h->Recorder()->Subscriptions().Journal(sid, runID);
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(journal.front().Event, "user.input");
  runs->WaitRuns(1).at(0)->End();
  auto methods = until("stream.end");
  EXPECT_EQ(methods.front(), "stream.start");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "user.input"), 0);
}

TEST_F(RunStartTest, ACompactionRunRewritesItsInputAndNeverReplacesARunningRun) {
  json r = call("run/start", startParams(R"({"text":"x"})", R"(,"compact":true)"), "c1");
  ASSERT_TRUE(r.contains("result")) << r;
  auto first = runs->WaitRuns(1).at(0);
  EXPECT_EQ(first->Input, R"({"compact":true,"text":"x"})");

  // The input's own flag makes a compaction run too: refused while a run is going, which goes on.
  json busy = call("run/start", startParams(R"({"compact":true})", R"(,"compact":false)"), "c2");
  ASSERT_TRUE(busy.contains("error")) << busy;
  EXPECT_EQ(busy["error"]["code"], -32600);
  EXPECT_EQ(busy["error"]["data"]["result"], "SessionIsRunning");
  EXPECT_TRUE(runs->Interrupted().empty());
  EXPECT_FALSE(first->Ended.Fired());

  first->End();
  auto methods = until("stream.end");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "user.input"), 0);
}

TEST_F(RunStartTest, ASecondStartInterruptsTheRunningRunAndStartsAfterIt) {
  json a = call("run/start", startParams(R"({"text":"one"})"), "a");
  ASSERT_TRUE(a.contains("result")) << a;
  json b = call("run/start", startParams(R"({"text":"two"})"), "b");
  ASSERT_TRUE(b.contains("result")) << b;
  auto started = runs->WaitRuns(2);
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(runs->Interrupted(), std::vector<std::string>{a["result"]["run_id"].get<std::string>()});
  EXPECT_TRUE(started[0]->Ended.Fired());
  EXPECT_EQ(started[1]->RunID, b["result"]["run_id"]);
  EXPECT_NE(started[1]->RunID, started[0]->RunID);
  started[1]->End();
}

TEST_F(RunStartTest, ARunThatOutlivesTheReplacementWaitKeepsTheSessionBusy) {
  runs->EndOnInterrupt = false;
  start({.RunReplaceInterrupt = std::chrono::milliseconds(20)});
  json a = call("run/start", startParams(R"({"text":"one"})"), "a");
  ASSERT_TRUE(a.contains("result")) << a;
  auto first = runs->WaitRuns(1);
  ASSERT_EQ(first.size(), 1u);
  // The replaced run outlives the wait for it: the limit passes on the clock. The run's heartbeat
  // to the store waits on the clock too, until the interrupt ends the run's context; the timer
  // there after that is the wait for the replaced run.
  std::thread limit([&] {
    ASSERT_TRUE(first[0]->Ctx.Done().WaitFor(testing::kBound));
    ASSERT_TRUE(clock.BlockUntilWaiters(1, testing::kBound));
    clock.Advance(std::chrono::milliseconds(20));
  });
  json b = call("run/start", startParams(R"({"text":"two"})"), "b");
  limit.join();
  ASSERT_TRUE(b.contains("error")) << b;
  EXPECT_EQ(b["error"]["data"]["result"], "SessionIsRunning");
  auto started = runs->WaitRuns(1);
  EXPECT_EQ(started.size(), 1u);
  started[0]->End();
}

// recordingTitles notes each trigger and opens a gate.
class recordingTitles : public SessionTitleService {
 public:
  base::Result<TriggerSessionTitleResponse> TriggerSessionTitle(const base::Context&, const std::string& s,
                                                                const TriggerSessionTitleRequest& req) override {
    {
      std::lock_guard g(mu);
      triggered.push_back(s + ":" + req.Text);
    }
    gate.Open();
    return TriggerSessionTitleResponse{};
  }
  base::Result<SessionTitle> GetSessionTitle(const base::Context&, const std::string&) override {
    return SessionTitle{"Plans"};
  }
  std::mutex mu;
  std::vector<std::string> triggered;
  testing::Gate gate;
};

TEST_F(RunStartTest, AFailedStartStillRequestsATitleButACompactionRunNever) {
  auto titles = std::make_shared<recordingTitles>();
  start({.Titles = titles});
  runs->startErr = base::New("engine unavailable");
  json c = call("run/start", startParams(R"({"text":"compact me"})", R"(,"compact":true)"), "c");
  ASSERT_TRUE(c.contains("error")) << c;
  json r = call("run/start", startParams(R"({"text":"plan a trip"})"), "r");
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_EQ(r["error"]["code"], -32603);
  ASSERT_TRUE(titles->gate.Wait());
  std::lock_guard g(titles->mu);
  EXPECT_EQ(titles->triggered, std::vector<std::string>{sid + ":plan a trip"});
}

// A session the store no longer holds (deleted elsewhere) is refused as not existing once the
// engine takes the run's preparation, which comes after its id: no run registers and no title is
// asked; the next session's run goes on.
TEST_F(RunStartTest, ASessionTheStoreNoLongerHoldsIsRefusedWithoutATitle) {
  auto titles = std::make_shared<recordingTitles>();
  start({.Titles = titles});
  auto st = h->Accounts()->ConversationStore();
  ASSERT_NE(st, nullptr);
  ASSERT_OK(st->DeleteSession(base::Context::Background(), sid));
  json r = call("run/start", startParams(R"({"text":"gone"})"), "gone");
  ASSERT_TRUE(r.contains("error")) << r;
  EXPECT_EQ(r["error"]["code"], -32600);
  EXPECT_EQ(r["error"]["data"]["result"], "SessionNotExisted");
  EXPECT_TRUE(runs->WaitRuns(0).empty());

  sid = call("session/start", "{}", "s2")["result"]["session_id"].get<std::string>();
  json ok = call("run/start", startParams(R"({"text":"plan a trip"})"), "r");
  ASSERT_TRUE(ok.contains("result")) << ok;
  ASSERT_TRUE(titles->gate.Wait());
  std::lock_guard g(titles->mu);
  EXPECT_EQ(titles->triggered, std::vector<std::string>{sid + ":plan a trip"});
}

// settleLatency notes each observation's labels, joined by ",".
class settleLatency final : public rer_over::pkg::metrics::api::LatencyRawMetric {
 public:
  void Collect(double, rer_over::pkg::metrics::api::LabelValues labels) const override {
    std::string line;
    for (const auto& l : labels) line += (line.empty() ? "" : ",") + l;
    std::lock_guard lock(mu);
    seen.push_back(line);
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mu);
    return seen;
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
};

TEST_F(RunStartTest, TheRunsEndSettlesItsSkillDirectivesAndEndsTheirComponents) {
  namespace sd = adk::extagent::skilldirective;
  struct tc {
    std::string name;
    bool interrupt;
    std::string reason, result;
  };
  const std::vector<tc> cases = {{"completed", false, "run_end", "unfinished"},
                                 {"interrupted", true, "interrupt", "interrupted"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    json started = call("run/start", startParams(R"({"text":"edit"})"), "start" + id);
    ASSERT_TRUE(started.contains("result")) << started;
    const std::string runID = started["result"]["run_id"];
    auto run = runs->WaitRuns(n).back();
    ASSERT_EQ(run->RunID, runID);

    // The run's bridge, as the run engine makes it: its components go out through the run's events.
    auto runDurations = std::make_shared<settleLatency>();
    auto bridge = sd::NewBridge(sd::DefaultRegistry(),
                                sd::BridgeOptions{.ParentID = runID,
                                                  .GroupID = runID,
                                                  .NewID = [id] { return "canvas-" + id; },
                                                  .Send =
                                                      // The run holds the bridge: a weak hold back.
                                                      [weak = std::weak_ptr(run)](const sd::agui::ComponentStart& start) {
                                                        auto ev = RunUIEventFrom(start, 0);
                                                        auto held = weak.lock();
                                                        if (!ev || !held) return false;
                                                        RunEvent e;
                                                        e.Event = *ev;
                                                        return !held->Events.Send(base::Context::Background(), std::move(e));
                                                      },
                                                  .Clock = &clock,
                                                  .RunDuration = runDurations,
                                                  .StageDuration = std::make_shared<settleLatency>()});
    run->SkillSlot->Store(bridge);
    bridge->Emit({.Type = "c_canvas_edit", .Payload = R"({"file_id":"f1","doc_type":"docx"})"});
    bridge->Emit({.Type = "metric", .Payload = R"({"kind":"stage","skill":"template_ppt","ts":1,"stage":"plan"})"});
    // An end the agent sends itself is not the component's end.
    run->Emit("component.end", R"({"id":"canvas-)" + id + R"(","type":"c_canvas_edit","full_content":{"reason":"agent"}})");
    if (c.interrupt) {
      json stopped = call("run/interrupt", R"({"session_id":")" + sid + R"("})", "stop" + id);
      ASSERT_TRUE(stopped.contains("result")) << stopped;
    } else {
      run->Emit("run.end", R"({"id":")" + runID + R"("})");
      run->End();
    }
    // The interrupt's reply and the stream's end race: the end may already be among what came
    // before the reply.
    if (std::none_of(seen.begin(), seen.end(), [](const json& m) { return m.value("method", "") == "stream.end"; }))
      until("stream.end");

    std::vector<json> ends;
    for (const auto& m : seen)
      if (m.value("method", "") == "component.end" && m["params"].value("id", "") == "canvas-" + id) ends.push_back(m);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["params"]["full_content"],
              base::json::Parse(R"({"file_id":"f1","link_id":"","doc_type":"docx","reason":")" + c.reason + R"("})").value());
    EXPECT_EQ(runDurations->Seen(), std::vector<std::string>{"template_ppt," + c.result});
    seen.clear();
  }
}

// orderedStore is the in-memory store noting, at every event it takes or refuses, how many
// messages the client had been sent by then (taken plus queued): a notification sent before its
// event was stored would sit below that mark. It refuses one event type ("disk full"), and can hold the run's commit once
// the commit is stored (the moment a crash would leave it stored and not yet notified).
class orderedStore : public store::InMemoryConversationStore {
 public:
  // bind names the processor whose client queue the store notes; the store is made before it.
  void bind(MessageProcessor& p) { p_ = &p; }
  struct op {
    std::string type;
    size_t queued = 0;
    bool refused = false;
  };
  base::Error AppendEvent(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& rec) override {
    if (rec.EventType == refuse) return note(rec.EventType, true);
    if (auto err = InMemoryConversationStore::AppendEvent(ctx, s, g, rec)) return err;
    return note(rec.EventType, false);
  }
  base::Error CommitGroup(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& final) override {
    if (final.EventType == refuse) return note(final.EventType, true);
    if (auto err = InMemoryConversationStore::CommitGroup(ctx, s, g, final)) return err;
    (void)note(final.EventType, false);
    if (holdCommit) {
      committed.Open();
      (void)release.Wait();
    }
    return {};
  }
  std::vector<op> ops() {
    std::lock_guard g(mu);
    return ops_;
  }

  std::string refuse;
  bool holdCommit = false;
  const std::atomic<size_t>* consumed = nullptr;  // the messages the test took so far
  testing::Gate committed, release;

 private:
  base::Error note(const std::string& type, bool refused) {
    std::lock_guard g(mu);
    // Read the queue first: a message taken in between is counted at most once too few, never
    // twice, so the mark can only be low.
    const size_t queued = p_->Outgoing().Len();
    ops_.push_back({type, queued + (consumed ? consumed->load() : 0), refused});
    return refused ? base::New("disk full") : base::Error{};
  }
  MessageProcessor* p_ = nullptr;
  std::mutex mu;
  std::vector<op> ops_;
};

// RunStoreOrderTest runs through run/start over an orderedStore bound as the account's store,
// with the scripted engine or with the run engine itself, whose relay task runs the forwarder.
class RunStoreOrderTest : public RunStartTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      engine = runs::NewRunManager({});
      engine->SetStartRunWithModelFunc([this](const base::Context& ctx, const std::string& sessionID,
                                              const std::string& runID, const ModelRef& model,
                                              const TurnPtr& turn) -> base::Result<base::Chan<RunEvent>> {
        auto run = std::make_shared<ScriptedRuns::Run>();
        run->SessionID = sessionID;
        run->RunID = runID;
        run->Ctx = ctx;
        run->Turn = turn;
        run->Model = model;
        std::lock_guard g(engineMu);
        engineRuns.push_back(run);
        engineCv.notify_all();
        return run->Events;
      });
      start({.Runs = engine});
    } else {
      RunStartTest::SetUp();
    }
    st->bind(h->P());
    ASSERT_FALSE(h->P().CloseGate());
    st->consumed = &consumed;
    ASSERT_FALSE(h->P().InstallPersistenceBinding(st, sessions::AccountIdentity{"u"}));
    sid = call("session/start", "{}", "s-bound")["result"]["session_id"].get<std::string>();
  }
  void TearDown() override {
    st->release.Open();  // a failed check leaves no forwarder held in the store
    if (engine) {
      {
        std::lock_guard g(engineMu);
        for (auto& run : engineRuns) run->End();
      }
      EXPECT_OK(engine->Close(base::Context::Background()));
    }
    RunStartTest::TearDown();
  }
  // startRun starts a run and reads up to its stream.start: the client queue is empty then.
  std::shared_ptr<ScriptedRuns::Run> startRun() {
    json r = call("run/start", startParams(R"({"text":"plan a trip"})"), "r1");
    EXPECT_TRUE(r.contains("result")) << r;
    (void)until("stream.start");
    if (!engine) return runs->WaitRuns(1).at(0);
    std::unique_lock l(engineMu);
    engineCv.wait_for(l, testing::kBound, [&] { return !engineRuns.empty(); });
    EXPECT_FALSE(engineRuns.empty()) << "the engine started no agent";
    return engineRuns.empty() ? std::make_shared<ScriptedRuns::Run>() : engineRuns.front();
  }
  void emitTurn(ScriptedRuns::Run& run) {
    const std::string id = base::json::Quote(run.RunID);
    run.Emit("run.start", R"({"id":)" + id + "}");
    run.Emit("component.start", R"({"type":"c_text","id":"c1"})");
    run.Emit("component.content", R"({"type":"c_text","id":"c1","delta":"a plan"})");
    run.Emit("component.end", R"({"type":"c_text","id":"c1"})");
    run.Emit("run.end", R"({"id":)" + id + "}");
    run.End();
  }
  // drained is every method the run sent from now on, in order, through its stream.end and
  // whatever its forwarder sent after it; drainedFrom is how many messages came before. (The
  // forwarder starts after run/start's stream.start, so waiting for forwarders first could
  // return before it began.)
  std::vector<std::string> drained() {
    drainedFrom = consumed.load();
    std::vector<std::string> out = until("stream.end");
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_FALSE(h->Pipeline()->WaitForwarders(ctx));
    cancel();
    while (h->Pending() > 0) out.push_back(next().value("method", "<reply>"));
    return out;
  }
  size_t drainedFrom = 0;

  std::shared_ptr<orderedStore> st = std::make_shared<orderedStore>();
  std::shared_ptr<runs::Manager> engine;  // with the run engine itself
  std::mutex engineMu;
  std::condition_variable engineCv;
  std::vector<std::shared_ptr<ScriptedRuns::Run>> engineRuns;  // the agents the engine started
};

INSTANTIATE_TEST_SUITE_P(Engines, RunStoreOrderTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Engine" : "Scripted"; });

TEST_P(RunStoreOrderTest, EveryEventIsStoredBeforeItsNotificationAndARefusedOneIsReported) {
  st->refuse = "component.content";
  auto run = startRun();
  emitTurn(*run);
  auto sent = drained();
  // Each event's notification is queued after the store took (or refused) it. Every event the
  // turn emitted is both stored and notified; other stored records need not be notifications.
  const std::set<std::string> emitted = {"run.start", "component.start", "component.content", "component.end",
                                         "run.end"};
  std::map<std::string, int> seenOfType;
  std::set<std::string> checked;
  for (const auto& o : st->ops()) {
    const int nth = seenOfType[o.type]++;
    int at = -1, count = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == o.type && count++ == nth) {
        at = static_cast<int>(i);
        break;
      }
    }
    if (!emitted.contains(o.type)) continue;
    ASSERT_GE(at, 0) << o.type << " was stored and never notified";
    EXPECT_GE(drainedFrom + at, o.queued) << o.type << " was notified before it was stored";
    checked.insert(o.type);
  }
  EXPECT_EQ(checked, emitted) << "each emitted event is stored, and its notification is checked";
  // The refused event is still shown, then the write error, and the run ends failed.
  auto content = std::find(sent.begin(), sent.end(), "component.content");
  ASSERT_NE(content, sent.end());
  EXPECT_NE(std::find(content, sent.end(), "error"), sent.end());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "run.end"), 1);
  EXPECT_EQ(sent.back(), "stream.end");
}

TEST_P(RunStoreOrderTest, ATurnStoredAndNotYetNotifiedIsWhatTheNextReadShows) {
  st->holdCommit = true;
  auto run = startRun();
  emitTurn(*run);
  // The run's end is stored and its notification not yet sent: a crash here leaves the turn, whole.
  ASSERT_TRUE(st->committed.Wait());
  json read = call("session/read", R"({"session_id":")" + sid + R"("})", "read");
  ASSERT_TRUE(read.contains("result")) << read;
  std::vector<std::string> events;
  for (const auto& e : read["result"]["list"]) events.push_back(e["event"].get<std::string>());
  EXPECT_NE(std::find(events.begin(), events.end(), "run.end"), events.end()) << read;
  for (const auto& m : seen) EXPECT_NE(m.value("method", ""), "run.end") << "notified before it was stored";
  st->release.Open();
  auto rest = until("stream.end");
  EXPECT_EQ(std::count(rest.begin(), rest.end(), "run.end"), 1);
}

TEST(RunStartHelpersTest, DecimalIDsAndCompactionInput) {
  for (const char* ok : {"1", "42", "9223372036854775807"}) EXPECT_TRUE(isPositiveDecimalInt64(ok)) << ok;
  for (const char* bad : {"", "0", "-1", "+1", "1.5", " 1", "9223372036854775808"})
    EXPECT_FALSE(isPositiveDecimalInt64(bad)) << bad;
  auto got = parseDeprecatedGroupID(R"({"deprecated_group_id":"  42 "})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "42");
  EXPECT_TRUE(compactionRun(false, R"({"compact":true})"));
  EXPECT_FALSE(compactionRun(false, R"({"compact":"true"})"));
  EXPECT_EQ(rewriteCompactionInput(R"({"text":"x","b":1})").value_or(""), R"({"b":1,"compact":true,"text":"x"})");
  EXPECT_EQ(requestIDText(R"("abc")"), "abc");
  EXPECT_EQ(requestIDText("7"), "7");
}

}  // namespace
}  // namespace quillo::core::processor
