// The run event pipeline against an in-memory event-group store, a scripted run manager and a
// local recommendation backend: what the store, the subscriptions and the client see, in order.
#include "quillo/core/runpipeline/pipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/methods/runs/handlers.h"
#include "quillo/core/runs/metrics.h"
#include "quillo/core/runs/recorder.h"
#include "quillo/core/sessions/registry.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/store/memory_store.h"
#include "quillo/internal/backendapi/backendapi.h"
#include "rer-over/ollmagent/agents/errors.h"
#include "rer-over/ollmagent/llm/errors.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/wait.h"

namespace quillo::core::runpipeline {
namespace {

using json = nlohmann::json;
using Outgoing = base::Chan<protocol::JSONRPCMessage>;
using runapi::RunEngine;

constexpr auto kBound = std::chrono::seconds(30);

// memStore keeps one log of every group operation; each entry notes how many messages the
// client queue held at that moment, so tests can order store writes against client sends.
class memStore : public store::InMemoryConversationStore, public SyncExecutionReporter {
 public:
  SyncExecutionReporter* Sync() override { return this; }
  // bind names the client queue the log notes; the store is made before it.
  void bind(Outgoing out) { out_ = std::move(out); }
  struct op {
    std::string what;  // "append", "commit", "abort", "queued"
    std::string type;
    json body;
    size_t sentBefore = 0;
  };
  base::Error BeginGroup(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Error AppendEvent(const base::Context&, const std::string&, const std::string&,
                          const store::EventRecord& rec) override {
    const RunUIEvent ev(rec.EventType, rec.Data, rec.CreatedAt);
    std::lock_guard g(mu);
    if (failAll || ev.Type == failType || (failIf && failIf(ev))) return base::New("disk full");
    ops.push_back({"append", ev.Type, base::json::Parse(ev.Body).value(), out_.Len()});
    return {};
  }
  base::Error CommitGroup(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& final) override {
    if (auto err = AppendEvent(ctx, s, g, final)) return err;
    std::lock_guard lk(mu);
    ops.push_back({"commit", "", {}, out_.Len()});
    return {};
  }
  base::Error AbortGroup(const base::Context&, const std::string&, const std::string&) override {
    std::lock_guard g(mu);
    ops.push_back({"abort", "", {}, out_.Len()});
    return {};
  }
  base::Result<bool> ReportExecutionFinishedSync(const base::Context&, const std::string&, const std::string&,
                                                 const RunTerminalOutcome& o) override {
    std::lock_guard g(mu);
    reports.push_back(o);
    return false;
  }
  void note(std::string what) {
    std::lock_guard g(mu);
    ops.push_back({std::move(what), "", {}, out_.Len()});
  }
  std::vector<std::string> trace() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& o : ops) out.push_back(o.type.empty() ? o.what : o.what + " " + o.type);
    return out;
  }

  std::mutex mu;
  std::vector<op> ops;
  std::vector<RunTerminalOutcome> reports;
  std::string failType;
  bool failAll = false;
  std::function<bool(const RunUIEvent&)> failIf;

 private:
  Outgoing out_;
};

// refusingStore is the log store refusing chosen writes with a given error (the file system's).
class refusingStore : public store::InMemoryConversationStore {
 public:
  refusingStore(std::shared_ptr<memStore> log, base::Error err, std::function<bool(const RunUIEvent&)> fail)
      : log_(std::move(log)), err_(std::move(err)), fail_(std::move(fail)) {}
  base::Error BeginGroup(const base::Context&, const std::string&, const std::string&) override { return {}; }
  base::Error AppendEvent(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& rec) override {
    if (fail_(RunUIEvent(rec.EventType, rec.Data, rec.CreatedAt))) return err_;
    return log_->AppendEvent(ctx, s, g, rec);
  }
  base::Error CommitGroup(const base::Context& ctx, const std::string& s, const std::string& g,
                          const store::EventRecord& final) override {
    if (fail_(RunUIEvent(final.EventType, final.Data, final.CreatedAt))) return err_;
    return log_->CommitGroup(ctx, s, g, final);
  }
  base::Error AbortGroup(const base::Context& ctx, const std::string& s, const std::string& g) override {
    return log_->AbortGroup(ctx, s, g);
  }

 private:
  std::shared_ptr<memStore> log_;
  base::Error err_;
  std::function<bool(const RunUIEvent&)> fail_;
};

// scriptedRuns is a run manager with one active run per session.
class scriptedRuns : public RunEngine {
 public:
  explicit scriptedRuns(memStore& store) : store_(store) {}
  base::Error InterruptIfMatch(const base::Context&, const std::string& sessionID,
                               const std::string& runID) override {
    if (sessionID != session || active.empty())
      return base::Errorf("%w: no active run for session %s", ErrRunNotActive, sessionID);
    if (!runID.empty() && runID != active) return NewRunIDMismatchError(runID, active);
    if (cancel) cancel();
    return {};
  }
  base::Error Close(const base::Context&) override { return {}; }
  base::Result<std::string> steerWithID(const std::string& sessionID, const std::string& expectedRunID,
                                        const std::string& steerID, bool,
                                        const std::function<base::Error(const std::string&)>& accepted,
                                        const TurnPtr& turn) override {
    if (sessionID != session || active.empty()) return std::unexpected(ErrRunNotActive);
    if (expectedRunID != active) return std::unexpected(NewRunIDMismatchError(expectedRunID, active));
    if (!steerable) return std::unexpected(ErrRunNotSteerable);
    if (auto err = accepted(active)) return std::unexpected(err);
    store_.note("queued");
    queue.push_back({steerID, turn});
    return active;
  }
  std::vector<queuedRunInput> finalizeSteerInputs(const std::string&, const std::string&,
                                                  bool pending) override {
    if (pending) return {};
    return std::exchange(queue, {});
  }

  std::string session = "s1";
  std::string active;
  bool steerable = true;
  std::vector<queuedRunInput> queue;
  base::CancelFunc cancel;

 private:
  memStore& store_;
};

class localRecommender : public RecommendationClient {
 public:
  base::Result<std::vector<std::string>> GenerateRecommendations(
      const base::Context&, const GenerateRecommendationsRequest& req) override {
    requests.push_back(req);
    return questions;
  }
  std::vector<GenerateRecommendationsRequest> requests;
  std::vector<std::string> questions = {"What next?", "Why?"};
};

struct sent {
  std::string method;
  json params;
};

RunEvent item(std::string type, json body = json::object()) {
  RunEvent e;
  e.Event = RunUIEvent(std::move(type), base::json::Marshal(body));
  return e;
}

// pipelineSubEvent is one event notification a subscriber got.
struct pipelineSubEvent {
  std::string EventType;
  uint64_t Seq = 0;
};

class RunPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<memStore>();
    current = store;
    runs = std::make_shared<scriptedRuns>(*store);
    build(nullptr);
  }
  // build makes the pipeline over the scripted runs, asking recommend for follow-up questions; the
  // runs are recorded in the account's store of the moment, current (the log store unless a test
  // gives another).
  void build(std::shared_ptr<RecommendationClient> recommend) {
    out = Outgoing(256);
    store->bind(out);
    auto sessions = std::make_shared<sessions::RuntimeSessionRegistry>();
    pl = std::make_shared<RunPipeline>(RunPipeline::Parts{
        .Recorder = std::make_shared<runs::RunRecorder>(sessions, [this] { return current; }),
        .Recommend = std::move(recommend),
        .Runs = runs,
        .Sessions = sessions,
        .IDs = idgen::NewDefaultGenerator(),
        .Outgoing = out,
        .Metrics = std::make_shared<runs::RunMetrics>(nullptr),
        .Memory = std::make_shared<methods::memory::AccountMemory>()});
    // A live subscriber of the run: what subscriptions see, and how the run's stream ended.
    follow("r1");
  }
  // beginGroupInAConversationStore makes a conversation store the account's, starts a session in
  // it and begins run r1's group there.
  void beginGroupInAConversationStore(std::shared_ptr<store::InMemoryConversationStore>& mem, std::string& sid) {
    mem = std::make_shared<store::InMemoryConversationStore>();
    auto started = mem->StartSession(base::Context::Background(), store::StartSessionRequest{});
    ASSERT_TRUE(started.has_value());
    sid = started->ID;
    current = mem;
    ASSERT_FALSE(pl->Recorder().BeginRunGroup(base::Context::Background(), sid, "r1"));
  }
  // forwardEngineStop forwards run r1 of session sid whose only event is the engine's own stop of
  // an interrupted run, made at createTime.
  void forwardEngineStop(const std::string& sid, int64_t createTime) {
    base::Chan<RunEvent> q(8);
    RunEvent stop = item("force.stop", {{"id", "r1"}, {"group_id", "r1"}, {"reason", "interrupted"}});
    stop.Event->CreateTime = createTime;
    stop.CancellationSource = "user";
    ASSERT_FALSE(q.Send(base::Context::Background(), std::move(stop)));
    q.Close();
    runapi::QueueEventSource source(base::Context::Background(), q);
    (void)pl->forwardEvents(base::Context::Background(), sid, "r1", DecodeTurn("{}").value(), source);
  }
  // rebuild closes the pipeline and builds another asking recommend.
  void rebuild(std::shared_ptr<RecommendationClient> recommend) {
    TearDown();
    {
      std::lock_guard g(subMu);
      published.clear();
      ends.clear();
      latest.clear();
    }
    build(std::move(recommend));
  }
  // follow subscribes to a run of session s1 and keeps its notifications.
  // Each run's latest subscription is the one the test reads.
  void follow(const std::string& runID) {
    auto& hub = pl->Subscriptions();
    const std::string id = "sub-" + std::to_string(++followed);
    {
      std::lock_guard g(subMu);
      latest[runID] = id;
    }
    auto sub = hub.NewSubscription(
        {.ID = id,
         .ConnID = "c1",
         .SessionID = "s1",
         .RunID = runID,
         .Send = [this, runID, id](const base::Context&, protocol::JSONRPCMessage msg) -> base::Error {
           auto params = base::json::Parse(msg.Params).value_or(json());
           std::lock_guard g(subMu);
           if (msg.Method == protocol::MethodSessionSubscriptionEnd) {
             ends[id] = params.value("reason", "");
             subCv.notify_all();
           } else if (latest[runID] == id) {
             auto seq = sessions::DecodeLocalCursor(params.value("cursor", ""), "s1", runID);
             published.push_back({params.value("event", ""), seq.value_or(0)});
           }
           return {};
         }});
    ASSERT_FALSE(hub.subscribeLocal(sub, "", nullptr));
    hub.startDelivery(sub);
  }
  // endReason waits for the end of the run's latest subscription.
  std::string endReason(const std::string& runID = "r1") {
    std::unique_lock l(subMu);
    const std::string id = latest[runID];
    subCv.wait_for(l, kBound, [&] { return ends.contains(id); });
    auto it = ends.find(id);
    return it == ends.end() ? "" : it->second;
  }
  // publishedUntilEnd is what the subscriber of r1 got, once its end has come.
  std::vector<pipelineSubEvent> publishedUntilEnd() {
    (void)endReason();
    std::lock_guard g(subMu);
    return published;
  }
  void TearDown() override {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::Duration(std::chrono::seconds(30)));
    EXPECT_FALSE(pl->WaitForwarders(ctx));
    cancel();
    // As the request processor's close ends a pipeline's work.
    pl->Subscriptions().cancelAll();
    pl->Subscriptions().Close();
    pl->CloseTasks();
  }

  // forward runs the forwarder over the items (queue closed after them) on this task.
  base::Error forward(std::vector<RunEvent> items, const base::Context& ctx = base::Context::Background(),
                      const std::string& input = R"({"text":"plan a trip"})") {
    base::Chan<RunEvent> q(128);
    for (auto& i : items) EXPECT_FALSE(q.Send(base::Context::Background(), std::move(i)));
    q.Close();
    runapi::QueueEventSource source(ctx, q);
    return pl->forwardEvents(ctx, "s1", "r1", DecodeTurn(input).value(), source);
  }
  std::vector<sent> drain() {
    std::vector<sent> got;
    while (auto m = out.TryRecv()) got.push_back({m->Method, base::json::Parse(m->Params).value()});
    return got;
  }
  static std::vector<std::string> methods(const std::vector<sent>& s) {
    std::vector<std::string> out;
    for (const auto& m : s) out.push_back(m.method);
    return out;
  }
  std::vector<RunTerminalOutcome> reports() {
    auto [ctx, cancel] =
        base::WithTimeout(base::Context::Background(), base::Duration(std::chrono::seconds(30)));
    EXPECT_FALSE(pl->WaitForwarders(ctx));
    cancel();
    std::lock_guard g(store->mu);
    return store->reports;
  }

  Outgoing out;
  std::shared_ptr<memStore> store;
  std::shared_ptr<store::ConversationStore> current;
  std::shared_ptr<scriptedRuns> runs;
  std::shared_ptr<RunPipeline> pl;
  std::mutex subMu;
  std::condition_variable subCv;
  int followed = 0;
  std::vector<pipelineSubEvent> published;
  std::map<std::string, std::string> ends;    // subscription id -> end reason
  std::map<std::string, std::string> latest;  // run id -> its latest subscription id
};

TEST_F(RunPipelineTest, ScriptedRunIsStoredThenSentInOrderWithOneRunEnd) {
  auto err = forward({
      item("run.start", {{"id", "r1"}}),
      item("component.start", {{"type", "c_text"}, {"id", "c1"}, {"parent_id", "t1"}}),
      item("component.content", {{"type", "c_text"}, {"id", "c1"}, {"delta", "Hello"}, {"run_id", "other"}}),
      item("component.end", {{"type", "c_text"}, {"id", "c1"}, {"parent_id", "t1"}}),
      item("run.end", {{"id", "r1"}, {"agent_time", 1234}, {"credits", 5}}),
  });
  EXPECT_FALSE(err) << err.Text();
  auto out = drain();
  // The recommendation turn needs a backend; none is wired here.
  EXPECT_EQ(methods(out), (std::vector<std::string>{"run.start", "component.start", "component.content",
                                                    "component.end", "run.end", "stream.end"}));
  for (const auto& m : out) {
    EXPECT_EQ(m.params["run_id"], "r1") << m.method;
    EXPECT_EQ(m.params["group_id"], "r1") << m.method;
    EXPECT_EQ(m.params["session_id"], "s1") << m.method;
    EXPECT_GT(m.params["create_time"].get<int64_t>(), 0) << m.method;
  }
  // The real run.end's figures reach the client, not a run.end rebuilt from the id.
  EXPECT_EQ(out[4].params["id"], "r1");
  EXPECT_EQ(out[4].params["agent_time"], 1234);
  EXPECT_EQ(out[4].params["credits"], 5);

  EXPECT_EQ(store->trace(), (std::vector<std::string>{"append run.start", "append component.start",
                                                      "append component.content", "append component.end",
                                                      "append run.end", "commit"}));
  // Each event is stored before it is queued for the client; the group is committed before its
  // run.end is sent.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(store->ops[i].sentBefore, i);
  EXPECT_EQ(store->ops[5].sentBefore, 4u);
  EXPECT_EQ(store->ops[4].body["agent_time"], 1234);

  auto journal = publishedUntilEnd();
  ASSERT_EQ(journal.size(), 6u);  // four live events, run.end, stream.end
  EXPECT_EQ(journal[0].EventType, "run.start");
  EXPECT_EQ(journal[0].Seq, 1u);
  EXPECT_EQ(journal[4].EventType, "run.end");
  EXPECT_EQ(journal[5].EventType, "stream.end");
  EXPECT_EQ(endReason(), "completed");
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "completed");
}

TEST_F(RunPipelineTest, EmptyQueueEndsFailedWithSynthesizedRunEndAndFailureStop) {
  auto err = forward({});
  EXPECT_NE(err.Text().find("run event stream closed without a terminal event"), std::string::npos)
      << err.Text();
  EXPECT_EQ(store->trace(), (std::vector<std::string>{"append run.end", "append force.stop", "commit"}));
  EXPECT_EQ(store->ops[1].body["reason"], "internal_failure");
  EXPECT_EQ(store->ops[1].body["id"], "r1");
  auto out = drain();
  EXPECT_EQ(methods(out), (std::vector<std::string>{"run.end", "error", "stream.end"}));
  EXPECT_EQ(out[0].params["id"], "r1");
  // The run.end made for it is a whole one: its figures are there, at zero, stored and sent.
  for (const char* key : {"agent_time", "credit_consumed", "session_credit_consumed"}) {
    EXPECT_EQ(store->ops[0].body[key], 0) << key << " " << store->ops[0].body;
    EXPECT_EQ(out[0].params[key], 0) << key << " " << out[0].params;
  }
  EXPECT_EQ(endReason(), "failed");
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "failed");
  EXPECT_EQ(r[0].TerminalReason, "runtime_error");
}

TEST_F(RunPipelineTest, AuditFailedProducerErrorAbortsGroupAndStillDeliversRunEnd) {
  auto audit = internal::backendapi::NewError(400, 40001, "AuditFailed", "内容审核未通过", "", "");
  ASSERT_TRUE(audit.has_value());
  RunEvent failure;
  failure.Error = *audit;
  (void)forward({item("run.start", {{"id", "r1"}}), failure});
  EXPECT_EQ(store->trace(), (std::vector<std::string>{"append run.start", "abort"}));
  auto out = drain();
  EXPECT_EQ(methods(out), (std::vector<std::string>{"run.start", "run.end", "error", "stream.end"}));
  EXPECT_EQ(out[1].params["id"], "r1");
  EXPECT_EQ(out[1].params["agent_time"], 0) << out[1].params;
  EXPECT_EQ(out[1].params["credit_consumed"], 0) << out[1].params;
  EXPECT_EQ(out[2].params["details"]["result"], "AuditFailed");
  EXPECT_EQ(endReason(), "failed");
}

TEST_F(RunPipelineTest, UnavailableStoreStillNotifiesThenReportsTheWriteError) {
  store->failType = "component.content";
  (void)forward({item("component.content", {{"type", "c_text"}, {"id", "c1"}, {"delta", "x"}}),
                 item("run.end", {{"id", "r1"}})});
  auto out = drain();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[0].method, "component.content");
  EXPECT_EQ(out[1].method, "error");
  EXPECT_EQ(reports().at(0).Status, "failed");
}

// A run whose end the store refused (the disk full at its commit, or at one of the terminal
// group's writes) is never shown as a plain end: the run.end is followed by an error in the
// storage fault's own words and hint, and the run's subscribers see it fail.
TEST_F(RunPipelineTest, ATerminalGroupTheStoreRefusedEndsWithTheStorageError) {
  const base::Error full = base::PathErr("write", "/data/s1/rollout.jsonl", ENOSPC);
  struct tc {
    std::string name;
    std::function<bool(const RunUIEvent&)> fail;
    std::vector<std::string> methods;
  } cases[] = {
      {"its commit",
       [](const RunUIEvent& ev) { return ev.Type == "run.end"; },
       {"component.start", "component.end", "run.end", "error", "stream.end"}},
      // The failed event is told as it fails, the run's failure after the run.end, then the end's.
      {"every write from a component's end on",
       [](const RunUIEvent& ev) { return ev.Type != "component.start"; },
       {"component.start", "component.end", "error", "run.end", "error", "error", "stream.end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rebuild(nullptr);
    {
      std::lock_guard g(store->mu);
      store->ops.clear();
      store->reports.clear();
      store->failIf = nullptr;
    }
    // The store's own error (the memStore's "disk full" carries no errno; this one does).
    current = std::make_shared<refusingStore>(store, full, c.fail);
    (void)forward({item("component.start", {{"type", "c_text"}, {"id", "c1"}}),
                   item("component.end", {{"type", "c_text"}, {"id", "c1"}}),
                   item("run.end", {{"id", "r1"}})});
    auto out = drain();
    ASSERT_EQ(methods(out), c.methods);
    const json& last = out[out.size() - 2].params;
    EXPECT_EQ(last["details"]["result"], "StorageWriteFailed") << last;
    EXPECT_EQ(last["details"]["hint"], internal::errors::LookupServerError("StorageWriteFailed")->Hint);
    EXPECT_EQ(last["details"]["detail"]["message"],
              "the history could not be written: no space left on device");
    EXPECT_EQ(endReason(), "failed");
    current = store;
  }
}

TEST_F(RunPipelineTest, HiddenComponentIsStoredButNeverSentAsARunEvent) {
  (void)forward({item("component.start", {{"type", "c_custom"}, {"id", "h1"}}),
                 item("component.end", {{"type", "c_custom"}, {"id", "h1"}}),
                 item("run.end", {{"id", "r1"}})});
  EXPECT_EQ(methods(drain()), (std::vector<std::string>{"run.end", "stream.end"}));
  EXPECT_EQ(store->trace().front(), "append component.start");
}

TEST_F(RunPipelineTest, TokenUsageIsStoredAsAPairAndAnnouncedWithoutRunID) {
  RunEvent usage;
  usage.TokenUsage = R"({"request_kind":"chat","status":"completed","usage_available":true})";
  base::Chan<base::Error> accepted(1);
  usage.TokenUsageAccepted = accepted;
  (void)forward({usage, item("run.end", {{"id", "r1"}})});
  auto answer = accepted.TryRecv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(*answer);
  ASSERT_GE(store->ops.size(), 2u);
  EXPECT_EQ(store->ops[0].body["type"], "c_token_usage");
  EXPECT_EQ(store->ops[1].body["parent_id"], "r1");
  EXPECT_EQ(store->ops[1].body["full_content"]["request_kind"], "chat");
  EXPECT_EQ(store->ops[0].body["id"], store->ops[1].body["id"]);
  auto out = drain();
  ASSERT_EQ(out[0].method, "token_usage.updated");
  EXPECT_EQ(out[0].params["session_id"], "s1");
  EXPECT_TRUE(out[0].params.contains("create_time"));
  EXPECT_FALSE(out[0].params.contains("run_id"));
}

TEST_F(RunPipelineTest, FailedUsageNotificationDoesNotFailACompletedRun) {
  // A report the notification cannot carry (not an object) is still stored.
  RunEvent usage;
  usage.TokenUsage = "[1]";
  auto err = forward({usage, item("run.end", {{"id", "r1"}})});
  EXPECT_TRUE(err);  // the forwarder still returns the failure
  EXPECT_EQ(endReason(), "completed");
  EXPECT_EQ(reports().at(0).Status, "completed");
  EXPECT_EQ(methods(drain()), (std::vector<std::string>{"run.end", "stream.end"}));
}

TEST_F(RunPipelineTest, CompletedRunWithAnswerGetsRecommendationTurnBeforeRunEnd) {
  auto backend = std::make_shared<localRecommender>();
  rebuild(backend);
  (void)forward({item("component.start", {{"type", "c_text"}, {"id", "c1"}}),
                 item("component.content", {{"type", "c_text"}, {"id", "c1"}, {"delta", " Go to Rome. "}}),
                 item("component.end", {{"type", "c_text"}, {"id", "c1"}}), item("run.end", {{"id", "r1"}})});
  ASSERT_EQ(backend->requests.size(), 1u);
  EXPECT_EQ(backend->requests[0].Answer, "Go to Rome.");
  EXPECT_EQ(backend->requests[0].UserQuery, "plan a trip");
  EXPECT_EQ(backend->requests[0].RunID, "r1");
  auto out = drain();
  EXPECT_EQ(methods(out), (std::vector<std::string>{"component.start", "component.content", "component.end",
                                                    "turn.start", "component.start", "component.end",
                                                    "turn.end", "run.end", "stream.end"}));
  EXPECT_EQ(out[3].params["type"], "t_recommend");
  EXPECT_EQ(out[5].params["type"], "c_recommend");
  EXPECT_EQ(out[5].params["parent_id"], out[3].params["id"]);
  EXPECT_EQ(out[5].params["full_content"]["questions"], json({"What next?", "Why?"}));
  EXPECT_TRUE(out[6].params.contains("agent_time"));
  EXPECT_EQ(store->trace().back(), "commit");
}

// The backend API client answers the recommendation request: a fake backend on 127.0.0.1.
TEST_F(RunPipelineTest, BackendAPIClientGivesTheRecommendationTurn) {
  rer_over::pkg::httpclient::testing::LocalServer backend;
  std::mutex mu;
  std::vector<std::pair<std::string, json>> calls;
  std::string answer = R"({"code":0,"msg":"","data":["Book a hotel?"]})";
  backend.srv().Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard g(mu);
    calls.emplace_back(req.path, base::json::Parse(req.body).value_or(nlohmann::json()));
    res.set_content(answer, "application/json");
  });
  backend.Start();
  auto api = serverapi::New(backend.URL(""), nullptr, nullptr);
  ASSERT_TRUE(api.has_value());
  rebuild(ServerAPIRecommendations(*api));
  auto run = [&] {
    return forward({item("component.start", {{"type", "c_text"}, {"id", "c1"}}),
                    item("component.end", {{"type", "c_text"}, {"id", "c1"}, {"full_content", "Rome."}}),
                    item("run.end", {{"id", "r1"}})},
                   base::Context::Background(), R"({"text":"plan a trip","output_mode":"brief"})");
  };

  EXPECT_FALSE(run());
  {
    std::lock_guard g(mu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, "/api/public/v1/agent-runtime/chat/recommendations");
    EXPECT_EQ(calls[0].second["user_query"], "plan a trip");
    EXPECT_EQ(calls[0].second["answer"], "Rome.");
    EXPECT_EQ(calls[0].second["run_id"], "r1");
    EXPECT_EQ(calls[0].second["session_id"], "s1");
    EXPECT_EQ(calls[0].second["output_mode"], "brief");
  }
  auto out = drain();
  EXPECT_EQ(methods(out),
            (std::vector<std::string>{"component.start", "component.end", "turn.start", "component.start",
                                      "component.end", "turn.end", "run.end", "stream.end"}));
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[4].params["full_content"]["questions"], json({"Book a hotel?"}));
  EXPECT_EQ(reports().at(0).Status, "completed");

  // A refusal of the backend costs the run nothing: no turn, still completed.
  {
    std::lock_guard g(mu);
    answer = R"({"code":500001,"msg":"down","data":[]})";
  }
  {
    std::lock_guard g(store->mu);
    store->reports.clear();
  }
  EXPECT_FALSE(run());
  for (const auto& m : drain()) EXPECT_NE(m.method, "turn.start");
  EXPECT_EQ(reports().at(0).Status, "completed");
}

TEST_F(RunPipelineTest, RecommendationsAreSkippedWhenDisabledOrCompactOrWithoutAnswer) {
  struct tc {
    const char* name;
    std::string input;
    bool answer;
  };
  for (const auto& c :
       {tc{"disabled", R"({"text":"q","disable_qa_recommend":true})", true},
        tc{"compact", R"({"text":"q","compact":true})", true}, tc{"no answer", R"({"text":"q"})", false}}) {
    auto backend = std::make_shared<localRecommender>();
    rebuild(backend);
    std::vector<RunEvent> items;
    if (c.answer) {
      items.push_back(item("component.start", {{"type", "c_text"}, {"id", "c1"}}));
      items.push_back(item("component.end", {{"type", "c_text"}, {"id", "c1"}, {"full_content", "A"}}));
    }
    items.push_back(item("run.end", {{"id", "r1"}}));
    (void)forward(std::move(items), base::Context::Background(), c.input);
    EXPECT_TRUE(backend->requests.empty()) << c.name;
    for (const auto& m : drain()) EXPECT_NE(m.method, "turn.start") << c.name;
  }
}

TEST_F(RunPipelineTest, OpenComponentsAreClosedNewestFirstWithToolCallInterruptionText) {
  (void)forward({item("component.start", {{"type", "c_tool_call"}, {"id", "tool"}, {"parent_id", "t1"}}),
                 item("component.start", {{"type", "c_plan_review"}, {"id", "plan"}, {"parent_id", "t1"}}),
                 item("component.start", {{"type", "c_text"}, {"id", "txt"}, {"parent_id", "t1"}}),
                 item("run.end", {{"id", "r1"}})});
  auto out = drain();
  std::vector<std::pair<std::string, json>> ends;
  for (const auto& m : out)
    if (m.method == "component.end") ends.emplace_back(m.params["id"], m.params);
  ASSERT_EQ(ends.size(), 2u);  // the plan review waits for the user and is left open
  EXPECT_EQ(ends[0].first, "txt");
  EXPECT_FALSE(ends[0].second.contains("full_content"));
  EXPECT_EQ(ends[1].first, "tool");
  EXPECT_EQ(ends[1].second["full_content"], "This tool call is interrupted before it's finished.");
  EXPECT_EQ(ends[1].second["parent_id"], "t1");
  EXPECT_EQ(out.back().method, "stream.end");
  EXPECT_EQ(out[out.size() - 2].method, "run.end");
}

// Every way the terminal resolution can end a run, seen from the store, the report and the
// subscriptions.
TEST_F(RunPipelineTest, TerminalResolutionTable) {
  auto forceStop = [](std::string source) {
    RunEvent e = item("force.stop", {{"id", "r1"}, {"reason", "user_cancel"}});
    e.CancellationSource = std::move(source);
    return e;
  };
  RunEvent producerErr;
  producerErr.Error = base::New("model exploded");
  producerErr.ErrorStack = "frame 1";
  auto audit = internal::backendapi::NewError(400, 40001, "AuditFailed", "内容审核未通过", "", "");
  ASSERT_TRUE(audit.has_value());
  RunEvent auditErr;
  auditErr.Error = *audit;
  RunEvent nilSlot;

  struct tc {
    std::string name;
    std::vector<RunEvent> items;
    std::string cancelSource;  // set on a cancelled run context
    std::string status, reason, endReason, last;
  };
  const std::vector<tc> cases = {
      {"completed", {item("run.end", {{"id", "r1"}})}, "", "completed", "completed", "completed", "commit"},
      {"awaiting the user",
       {item("component.start", {{"type", "c_ask_user_question"}, {"id", "q"}}),
        item("run.end", {{"id", "r1"}})},
       "",
       "pending",
       "",
       "completed",
       "commit"},
      {"user force stop", {forceStop("user")}, "", "failed", "user_cancelled", "interrupted", "commit"},
      {"first source wins",
       {forceStop("user"), forceStop("shutdown")},
       "",
       "failed",
       "user_cancelled",
       "interrupted",
       "commit"},
      {"logout force stop", {forceStop("logout")}, "", "failed", "logout", "interrupted", "commit"},
      {"force stop without source", {forceStop("")}, "", "failed", "runtime_error", "interrupted", "commit"},
      {"producer error",
       {producerErr, item("run.end", {{"id", "r1"}})},
       "",
       "failed",
       "runtime_error",
       "failed",
       "commit"},
      {"empty slot",
       {nilSlot, item("run.end", {{"id", "r1"}})},
       "",
       "failed",
       "runtime_error",
       "failed",
       "commit"},
      {"empty queue", {}, "", "failed", "runtime_error", "failed", "commit"},
      {"cancelled at shutdown", {}, "shutdown", "failed", "shutdown", "interrupted", "commit"},
      {"discarded context", {auditErr}, "", "failed", "runtime_error", "failed", "abort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(store->mu);
      store->ops.clear();
      store->reports.clear();
    }
    {
      std::lock_guard g(subMu);
      ends.clear();
    }
    if (&c != &cases[0]) follow("r1");
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel = [] {};
    if (!c.cancelSource.empty()) {
      std::tie(ctx, cancel) = base::WithCancel(WithRunCancelSource(ctx, c.cancelSource));
      cancel();
    }
    auto items = c.items;
    (void)forward(std::move(items), ctx);
    cancel();
    auto r = reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].Status, c.status);
    EXPECT_EQ(r[0].TerminalReason, c.reason);
    EXPECT_EQ(endReason(), c.endReason);
    EXPECT_EQ(store->trace().back(), c.last);
    auto out = drain();
    int runEnds = 0;
    for (const auto& m : out) runEnds += m.method == "run.end";
    EXPECT_EQ(runEnds, 1);
    EXPECT_EQ(out.back().method, "stream.end");
  }
}

TEST_F(RunPipelineTest, ConversationStoreKeepsTheCommittedGroupInOrder) {
  std::shared_ptr<store::InMemoryConversationStore> mem;
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(beginGroupInAConversationStore(mem, sid));
  base::Chan<RunEvent> q(8);
  ASSERT_FALSE(q.Send(base::Context::Background(), item("run.start", {{"id", "r1"}})));
  ASSERT_FALSE(q.Send(base::Context::Background(), item("run.end", {{"id", "r1"}, {"agent_time", 7}})));
  q.Close();
  runapi::QueueEventSource source(base::Context::Background(), q);
  EXPECT_FALSE(pl->forwardEvents(base::Context::Background(), sid, "r1", DecodeTurn("{}").value(), source));
  auto page = mem->ReadEventPage(base::Context::Background(), sid, store::EventPageQuery{});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].EventType, "run.start");
  EXPECT_EQ(page->Items[1].EventType, "run.end");
  EXPECT_EQ(page->Items[1].GroupID, "r1");
  auto data = base::json::Parse(page->Items[1].Data).value();
  EXPECT_EQ(data["agent_time"], 7);
  EXPECT_EQ(data["group_id"], "r1");
  EXPECT_GT(page->Items[1].CreatedAt, 0);
  auto out = drain();
  EXPECT_EQ(methods(out), (std::vector<std::string>{"run.start", "run.end", "stream.end"}));
}

// The engine's own force.stop of an interrupted run carries the time it was made, before the
// run.end that the resolution puts in front of it is stored: the group still reads as it was
// staged where a read orders it by time.
TEST_F(RunPipelineTest, ATerminalGroupsTimesNeverGoBackInTheOrderItWasStaged) {
  std::shared_ptr<store::InMemoryConversationStore> mem;
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(beginGroupInAConversationStore(mem, sid));
  forwardEngineStop(sid, 1000);
  auto page = mem->ReadEventPage(base::Context::Background(), sid, store::EventPageQuery{});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].EventType, "run.end");
  EXPECT_EQ(page->Items[1].EventType, "force.stop");
  EXPECT_GT(page->Items[0].CreatedAt, 1000);
  EXPECT_EQ(page->Items[1].CreatedAt, page->Items[0].CreatedAt);
}

// The steers an interrupted run could not use fail after its end and its stop in the session's
// history, which a read orders by the events' times (the store keeps them as written: the failures
// first, before the group's commit): here the engine's stop is timed a minute ahead of the moment the
// steers are settled (as a stop made in that same millisecond would tie with them), and their
// failures are still timed after it.
TEST_F(RunPipelineTest, TheSteersARunCouldNotUseFailAfterItsEndAndStop) {
  std::shared_ptr<store::InMemoryConversationStore> mem;
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(beginGroupInAConversationStore(mem, sid));
  runs->queue = {{"st1", DecodeTurn("{}").value()}, {"st2", DecodeTurn("{}").value()}};
  const int64_t stopTime = base::UnixMilli(base::RealClock().Now()) + 60000;
  forwardEngineStop(sid, stopTime);
  auto page = mem->ReadEventPage(base::Context::Background(), sid, store::EventPageQuery{});
  ASSERT_TRUE(page.has_value());
  std::map<std::string, std::vector<int64_t>> times;
  for (const auto& e : page->Items) times[e.EventType].push_back(e.CreatedAt);
  ASSERT_EQ(times["run.end"].size(), 1u);
  ASSERT_EQ(times["force.stop"].size(), 1u);
  ASSERT_EQ(times["steer.failed"].size(), 2u);
  EXPECT_LE(times["run.end"][0], stopTime);
  EXPECT_EQ(times["force.stop"][0], stopTime);
  for (int64_t t : times["steer.failed"]) EXPECT_GT(t, stopTime);
  // The client is told of them before the run's end, as before.
  EXPECT_EQ(methods(drain()), (std::vector<std::string>{"steer.failed", "steer.failed", "run.end", "stream.end"}));
}

TEST(RunTerminalClassification, OutcomeRules) {
  const base::Error canceled = base::Errorf("run: %w", base::Canceled);
  const base::Error boom = base::New("boom");
  struct tc {
    const char* name;
    base::Error err;
    bool terminal, awaiting, forced;
    std::string cancel, status, reason;
    bool detail;
    RunTerminal directive;  // what the skill directives are told
  };
  for (const auto& c : {
           tc{"cancel reason with cancellation", canceled, true, false, true, "user_cancelled", "failed",
              "user_cancelled", false, RunTerminal::interrupted},
           tc{"cancel reason without error", {}, true, false, true, "logout", "failed", "logout", false,
              RunTerminal::failed},
           tc{"user cancellation without error", {}, true, false, false, "user_cancelled", "failed",
              "user_cancelled", false, RunTerminal::interrupted},
           tc{"other error", boom, true, false, false, "user_cancelled", "failed", "runtime_error", true,
              RunTerminal::failed},
           tc{"joined cancellation and failure", base::Join(canceled, boom), true, false, false, "shutdown",
              "failed", "runtime_error", true, RunTerminal::failed},
           tc{"cancellation without a reason", canceled, true, false, false, "", "failed", "runtime_error", true,
              RunTerminal::failed},
           tc{"pending", {}, true, true, false, "", "pending", "", false, RunTerminal::pending},
           tc{"completed", {}, true, false, false, "", "completed", "completed", false, RunTerminal::completed},
           tc{"forced without source", {}, true, false, true, "", "failed", "runtime_error", true,
              RunTerminal::failed},
           tc{"no terminal event", {}, false, false, false, "", "failed", "runtime_error", true,
              RunTerminal::failed},
       }) {
    auto o = classifyRunTerminalOutcome(c.err, c.terminal, c.awaiting, c.forced, "", c.cancel, "direct");
    EXPECT_EQ(o.Status, c.status) << c.name;
    EXPECT_EQ(o.TerminalReason, c.reason) << c.name;
    EXPECT_EQ(o.ErrorDetail.has_value(), c.detail) << c.name;
    EXPECT_EQ(runTerminalOf(o), c.directive) << c.name;
  }
  auto forced = classifyRunTerminalOutcome({}, true, false, true, "", "", "");
  EXPECT_EQ(forced.ErrorDetail->Message, "run force-stopped without a recorded cancellation source");
  EXPECT_TRUE(cancellationDerivedErrorOnly(base::Join(canceled, base::Errorf("x: %w", base::Canceled))));
  EXPECT_FALSE(cancellationDerivedErrorOnly(base::Join(canceled, boom)));
}

TEST(RunEventForms, RequiredJSONObject) {
  EXPECT_FALSE(validateRequiredJSONObject("{}"));
  EXPECT_EQ(validateRequiredJSONObject("").Text(), "must be a required JSON object");
  EXPECT_EQ(validateRequiredJSONObject("null").Text(), "must be a required JSON object");
  EXPECT_TRUE(validateRequiredJSONObject("[]"));
  EXPECT_TRUE(base::Is(validateSteerInput("[]"), ErrInvalidSteerInput));
}

// dwRecord is a run's data-warehouse accumulator that keeps what the forwarder gave it.
class dwRecord : public RunDWAccumulator {
 public:
  dwRecord() : RunDWAccumulator(dw::RunDWMetadata{}, nullptr) {}
  using RunDWAccumulator::Flush;
  void SetOutcome(const std::string& status, int64_t durationMillis, const std::string& reason) override {
    outcomes.push_back({status, durationMillis, reason});
  }
  base::Error Flush(const base::Context& ctx) override {
    ++flushes;
    flushCtxLive = !ctx.Err();
    flushHasDeadline = ctx.Deadline().has_value();
    return flushErr;
  }
  size_t SpanCount() const override { return 3; }
  std::vector<DWOutcome> outcomes;
  int flushes = 0;
  bool flushCtxLive = false;
  bool flushHasDeadline = false;
  base::Error flushErr;
};

TEST_F(RunPipelineTest, RunEndFlushesTheDataWarehouseRecordOnceEvenAfterCancellation) {
  struct tc {
    const char* name;
    std::vector<RunEvent> items;
    bool cancelled;
    std::string status, reason;  // reason "*": any, but not empty
  };
  const std::vector<tc> cases = {
      {"completed", {item("run.end", {{"id", "r1"}})}, false, "completed", ""},
      // The failure reason comes from the outcome's error detail.
      {"no terminal event", {}, false, "failed", "*"},
      {"cancelled by the user", {item("run.start", {{"id", "r1"}})}, true, "failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dw = std::make_shared<dwRecord>();
    dw->flushErr = base::New("warehouse down");  // logged, never the run's failure
    auto [ctx, cancel] = base::WithCancel(core::dw::WithAccumulatorContext(
        WithRunCancelSource(base::Context::Background(), c.cancelled ? "user" : ""), dw, {}));
    if (c.cancelled) cancel();
    auto items = c.items;
    (void)forward(std::move(items), ctx);
    cancel();
    (void)reports();  // the flush goes out beside the run's end: waited for like the forwarders
    ASSERT_EQ(dw->flushes, 1);
    ASSERT_EQ(dw->outcomes.size(), 1u);
    EXPECT_EQ(dw->outcomes[0].Status, c.status);
    EXPECT_GE(dw->outcomes[0].DurationMillis, 0);
    if (c.reason == "*") {
      EXPECT_FALSE(dw->outcomes[0].FailureReason.empty());
    } else {
      EXPECT_EQ(dw->outcomes[0].FailureReason, c.reason);
    }
    EXPECT_TRUE(dw->flushCtxLive);
    EXPECT_TRUE(dw->flushHasDeadline);
    EXPECT_EQ(drain().back().method, "stream.end");
    (void)reports();
  }
}

TEST_F(RunPipelineTest, RunEndDoesNotWaitForTheDataWarehouseBatch) {
  // The session's next run may start while the batch of the last is still being sent; the
  // pipeline's forwarders are not done until it is.
  class slowRecord : public dwRecord {
   public:
    base::Error Flush(const base::Context& ctx) override {
      base::Error err = dwRecord::Flush(ctx);
      started.Fire();
      (void)release.WaitFor(testsupport::kWaitBound);
      return err;
    }
    base::Signal started, release;
  };
  auto dw = std::make_shared<slowRecord>();
  const base::Context ctx = core::dw::WithAccumulatorContext(base::Context::Background(), dw, {});
  (void)forward({item("run.end", {{"id", "r1"}})}, ctx);
  ASSERT_TRUE(dw->started.WaitFor(testsupport::kWaitBound));
  const auto sent = methods(drain());
  EXPECT_EQ(sent.back(), "stream.end");
  auto [wctx, cancel] = base::WithTimeout(base::Context::Background(), base::Duration(std::chrono::milliseconds(1)));
  EXPECT_TRUE(pl->WaitForwarders(wctx)) << "the batch is still being sent";
  cancel();
  dw->release.Fire();
  (void)reports();
  EXPECT_EQ(dw->flushes, 1);
  EXPECT_EQ(dw->outcomes.size(), 1u);
}

TEST(RunDataWarehouse, Outcome) {
  const base::Time start = base::Time{} + std::chrono::hours(1000);
  const base::Time now = start + std::chrono::microseconds(2'500'900);
  const base::Error boom = base::New("boom");
  struct tc {
    const char* name;
    std::string status;
    std::optional<TerminalErrorDetail> detail;
    base::Error runErr;
    std::optional<base::Time> start;
    DWOutcome want;
  };
  TerminalErrorDetail kind{.Kind = "timeout", .Type = "T"};
  TerminalErrorDetail typeOnly{.Type = "llm::Error"};
  for (const auto& c : {
           tc{"unresolved without error", "", std::nullopt, {}, start, {"pending", 2500, ""}},
           tc{"unresolved with error",
              "",
              std::nullopt,
              boom,
              start,
              {"failed", 2500, rer_over::pkg::diagnosticlog::ErrorKind(boom)}},
           tc{"detail kind first", "failed", kind, boom, start, {"failed", 2500, "timeout"}},
           tc{"then detail type", "failed", typeOnly, boom, start, {"failed", 2500, "llm::Error"}},
           tc{"no start", "completed", std::nullopt, {}, std::nullopt, {"completed", 0, ""}},
       }) {
    auto got = dwOutcome(c.status, c.detail, c.runErr, c.start, now);
    EXPECT_EQ(got.Status, c.want.Status) << c.name;
    EXPECT_EQ(got.DurationMillis, c.want.DurationMillis) << c.name;
    EXPECT_EQ(got.FailureReason, c.want.FailureReason) << c.name;
  }
}

TEST(RunTerminalClassification, RunErrorClasses) {
  namespace llm = rer_over::ollmagent::llm;
  auto model = [](std::string code) {
    llm::Error e;
    e.Code = std::move(code);
    return llm::NewError(e);
  };
  struct tc {
    const char* name;
    base::Error err;
    std::string mode, want;
  };
  for (const auto& c : {
           tc{"generation limit",
              base::Errorf("agent: %w", rer_over::ollmagent::agents::ErrMaxGenerationExceed), "direct",
              "max_generation"},
           tc{"invalid output", base::Errorf("call: %w", model("OutputInvalid")), "proxy", "output_invalid"},
           tc{"network, direct", model("NetworkTimeout.External"), "direct", "network_error"},
           tc{"network, proxy", model("NetworkError"), "proxy", "llm_error"},
           tc{"other model error", model("RateLimit"), "direct", "llm_error"},
           tc{"anything else", base::New("disk"), "direct", "runtime_error"},
       }) {
    EXPECT_EQ(classifyRunError(c.err, c.mode), c.want) << c.name;
  }
  // The outcome of a failed model call carries the model's code in its detail.
  auto o = classifyRunTerminalOutcome(model("NetworkError"), true, false, false, "", "", "direct");
  EXPECT_EQ(o.TerminalReason, "network_error");
  ASSERT_TRUE(o.ErrorDetail.has_value());
  EXPECT_EQ(o.ErrorDetail->Code, "NetworkError");
}

TEST_F(RunPipelineTest, FailureStopCarriesTheRunErrorsBusinessResult) {
  auto limited = internal::backendapi::NewError(429, 42901, "RateLimiter", "请求过于频繁", "", "");
  ASSERT_TRUE(limited.has_value());
  RunEvent failure;
  failure.Error = *limited;
  (void)forward({failure, item("run.end", {{"id", "r1"}})});
  EXPECT_EQ(store->trace(), (std::vector<std::string>{"append run.end", "append force.stop", "commit"}));
  EXPECT_EQ(store->ops[1].body["reason"], "internal_failure");
  EXPECT_EQ(store->ops[1].body["error_code"], "RateLimiter");
  auto out = drain();
  EXPECT_EQ(methods(out), (std::vector<std::string>{"run.end", "error", "stream.end"}));
  EXPECT_EQ(out[1].params["details"]["result"], "RateLimiter");
}

TEST_F(RunPipelineTest, ErrorNotificationsHintsAndExpertPackages) {
  auto timeout = internal::backendapi::NewError(504, 50401, "Timeout", "超时", "请稍后重试", "");
  ASSERT_TRUE(timeout.has_value());
  const base::Error plain = base::New("boom");  // no business data: "Unavailable"
  namespace errs = internal::errors;
  const auto timeoutData = errs::BusinessErrorDataFor(*timeout);
  const auto unavailableData = errs::BusinessErrorDataFor(plain);
  ASSERT_EQ(timeoutData.Result, "Timeout");
  ASSERT_EQ(unavailableData.Result, "Unavailable");
  struct tc {
    const char* name;
    base::Error err;
    bool noCharge;
    std::string result, hint;
  };
  for (const auto& c : {
           tc{"confirmed timeout", *timeout, true, "Timeout",
              errs::AppendNoChargeHint(timeoutData.Hint, timeoutData.V7Code)},
           tc{"unconfirmed timeout", *timeout, false, "Timeout", timeoutData.Hint},
           tc{"no-charge does not apply", plain, true, unavailableData.Result, unavailableData.Hint},
           tc{"invalid expert package", base::Errorf("load: %w", ErrInvalidExpertPackage), false,
              "SkillInvalidPackage", errs::NewBusinessErrorData("SkillInvalidPackage").Hint},
       }) {
    pl->sendRunEventErrorWithHint(base::Context::Background(), "s1", "r1", c.err, c.noCharge);
    auto out = drain();
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].method, "error") << c.name;
    EXPECT_EQ(out[0].params["details"]["result"], c.result) << c.name;
    EXPECT_EQ(out[0].params["details"].value("hint", ""), c.hint) << c.name;
    EXPECT_EQ(out[0].params["run_id"], "r1") << c.name;
  }
  // Without a session the notification cannot be built: nothing is sent.
  pl->sendRunEventErrorWithHint(base::Context::Background(), "", "r1", *timeout, false);
  EXPECT_TRUE(drain().empty());
}

TEST_F(RunPipelineTest, UsageWhoseStartCannotBeStoredIsNeitherCompletedNorAnnounced) {
  store->failIf = [](const RunUIEvent& ev) {
    return ev.Type == "component.start" && ev.Body.find("c_token_usage") != std::string::npos;
  };
  RunEvent usage;
  usage.TokenUsage = R"({"request_kind":"chat","usage_available":false,"usage":{"prompt_tokens":0}})";
  base::Chan<base::Error> accepted(1);
  usage.TokenUsageAccepted = accepted;
  (void)forward({usage, item("run.end", {{"id", "r1"}})});
  auto answer = accepted.TryRecv();
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->Text().find("persist token usage start"), std::string::npos) << answer->Text();
  for (const auto& t : store->trace()) EXPECT_NE(t, "append component.end");
  for (const auto& m : drain()) EXPECT_NE(m.method, "token_usage.updated");
  EXPECT_EQ(reports().at(0).Status, "failed");
}

// ---- run/steer and run/interrupt through their handlers

// queueReplies hands the run methods' replies to the client queue.
class queueReplies final : public dispatch::ReplySink {
 public:
  explicit queueReplies(Outgoing out) : out_(std::move(out)) {}
  bool Deliver(protocol::JSONRPCMessage reply, dispatch::Delivery) override { return out_.TrySend(std::move(reply)); }

 private:
  Outgoing out_;
};

// RunSteerTest serves the run methods over the pipeline's run path, as the request processor
// registers them.
class RunSteerTest : public RunPipelineTest {
 protected:
  void SetUp() override {
    RunPipelineTest::SetUp();
    ASSERT_FALSE(methods::runs::Register(
        table, {.Admit = [](dispatch::Responder&) {
                  return dispatch::PersistenceAdmission{.Release = [] {}, .Admitted = true};
                },
                .CurrentStore = [this] { return current; },
                .Sessions = pl->Recorder().Sessions(),
                .Engine = [this]() -> std::shared_ptr<RunEngine> { return runs; },
                .Path = NewRunPath(pl)}));
  }
  void call(std::string_view method, const std::string& params) {
    auto parsed = protocol::ParseMessage(R"({"jsonrpc":"2.0","id":"q1","method":")" + std::string(method) +
                                         R"(","params":)" + params + "}");
    ASSERT_TRUE(parsed.has_value()) << params;
    auto req = dispatch::Request::FromMessage(std::move(parsed->Message));
    const dispatch::Route* route = table.Find(method);
    ASSERT_NE(route, nullptr) << "no route for " << method;
    route->Handle(base::Context::Background(), req,
                  dispatch::Responder(std::make_shared<queueReplies>(out), req.ID, ""));
  }
  std::vector<std::string> methods_of_drain() { return methods(drain()); }
  // lastReply reads the outgoing queue to the reply of q1.
  std::pair<std::vector<std::string>, std::string> outgoing() {
    std::vector<std::string> methods;
    std::string wire;
    while (auto m = out.TryRecv()) {
      if (!m->ID.empty()) {
        wire = protocol::Marshal(*m).value_or("");
      } else {
        methods.push_back(m->Method);
      }
    }
    return {methods, wire};
  }

  dispatch::Table table;
};

TEST_F(RunSteerTest, SteerIsStoredBeforeQueuedThenConsumed) {
  runs->active = "r1";
  call("run/steer",
       R"({"session_id":"s1","expected_run_id":"r1","steer_id":"st1","agent_input":{"text":"also Paris"}})");
  auto [methods, wire] = outgoing();
  EXPECT_EQ(methods, (std::vector<std::string>{"steer.accepted"}));
  EXPECT_EQ(wire, R"({"jsonrpc":"2.0","id":"q1","result":{"run_id":"r1","steer_id":"st1"}})");
  ASSERT_EQ(store->trace(), (std::vector<std::string>{"append steer.accepted", "queued"}));
  EXPECT_EQ(store->ops[0].body["agent_input"]["text"], "also Paris");

  // The run takes the steer: the forwarder answers the consumption after storing it.
  auto consumption = std::make_shared<runSteerConsumption>();
  consumption->consumedRunID = "r1";
  consumption->input = runs->queue.at(0);
  runs->queue.clear();
  consumption->handler = [this](const std::string& runID, const queuedRunInput& in) {
    return pl->consumeSteer(base::Context::Background(), "s1", runID, in.steerID);
  };
  base::Chan<base::Error> answer(1);
  consumption->accepted = answer;
  RunEvent e;
  e.steerConsumption = consumption;
  (void)forward({e, item("run.end", {{"id", "r1"}})});
  auto got = answer.TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
  auto trace = store->trace();
  EXPECT_EQ(trace[2], "append steer.consumed");
  EXPECT_EQ(store->ops[2].body["steer_id"], "st1");
  EXPECT_EQ(methods_of_drain(), (std::vector<std::string>{"steer.consumed", "run.end", "stream.end"}));
}

TEST_F(RunSteerTest, UnconsumedSteersOfACompletedRunFailWithRetry) {
  runs->queue = {{"st1", DecodeTurn("{}").value()}, {"st2", DecodeTurn("{}").value()}};
  (void)forward({item("run.end", {{"id", "r1"}})});
  auto trace = store->trace();
  // Settled before the terminal group is stored; the client may send them again as a new run.
  EXPECT_EQ(trace, (std::vector<std::string>{"append steer.failed", "append steer.failed", "append run.end",
                                             "commit"}));
  EXPECT_EQ(store->ops[0].body["steer_id"], "st1");
  EXPECT_EQ(store->ops[1].body["steer_id"], "st2");
  EXPECT_EQ(store->ops[0].body["retry_as_new_run"], true);
  EXPECT_EQ(methods_of_drain(),
            (std::vector<std::string>{"steer.failed", "steer.failed", "run.end", "stream.end"}));
}

TEST_F(RunSteerTest, RefusalsTable) {
  struct tc {
    const char* name;
    std::string active;
    bool steerable;
    std::string params;
    std::string want;  // a piece of the reply
  };
  for (const auto& c : {
           tc{"no active run", "", true,
              R"({"session_id":"s1","expected_run_id":"r1","steer_id":"a","agent_input":{}})",
              R"("code":-32600)"},
           tc{"other run", "r2", true,
              R"({"session_id":"s1","expected_run_id":"r1","steer_id":"a","agent_input":{}})",
              R"(expected_run_mismatch)"},
           tc{"not steerable", "r1", false,
              R"({"session_id":"s1","expected_run_id":"r1","steer_id":"a","agent_input":{}})",
              R"(active_run_not_steerable)"},
           tc{"blank steer id", "r1", true,
              R"({"session_id":"s1","expected_run_id":"r1","steer_id":"  ","agent_input":{}})",
              R"("code":-32602)"},
           tc{"input not an object", "r1", true,
              R"({"session_id":"s1","expected_run_id":"r1","steer_id":"a","agent_input":[1]})",
              R"("code":-32602)"},
       }) {
    runs->active = c.active;
    runs->steerable = c.steerable;
    call("run/steer", c.params);
    auto [methods, wire] = outgoing();
    EXPECT_TRUE(methods.empty()) << c.name;
    EXPECT_NE(wire.find(c.want), std::string::npos) << c.name << ": " << wire;
  }
  runs->active = "";
  call("run/steer", R"({"session_id":"s1","expected_run_id":"r1","steer_id":"a","agent_input":{}})");
  EXPECT_NE(outgoing().second.find("no_active_run"), std::string::npos);
  EXPECT_TRUE(store->trace().empty());
}

TEST_F(RunSteerTest, InterruptEndsTheRunWithItsOutcome) {
  runs->active = "r1";
  auto [runCtx, cancel] = base::WithCancel(WithRunCancelSource(base::Context::Background(), "user"));
  runs->cancel = cancel;
  call("run/interrupt", R"({"session_id":"s1","expected_run_id":"r1"})");
  EXPECT_EQ(outgoing().second, R"({"jsonrpc":"2.0","id":"q1","result":{"interrupted":true}})");
  EXPECT_TRUE(runCtx.Err());
  // The run winds down: its producer ends without a terminal event.
  (void)forward({item("run.start", {{"id", "r1"}})}, runCtx);
  auto r = reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "failed");
  EXPECT_EQ(r[0].TerminalReason, "user_cancelled");
  EXPECT_EQ(endReason(), "interrupted");
  EXPECT_EQ(methods_of_drain(), (std::vector<std::string>{"run.start", "run.end", "stream.end"}));

  call("run/interrupt", R"({"session_id":"s1","expected_run_id":"r9"})");
  EXPECT_NE(outgoing().second.find("expected_run_mismatch"), std::string::npos);
  call("run/interrupt", R"({"expected_run_id":"r1"})");
  EXPECT_NE(outgoing().second.find(R"("code":-32602)"), std::string::npos);
}

TEST_F(RunSteerTest, ConsumedSteerThatCannotBeStoredIsRecordedAsFailed) {
  store->failType = "steer.consumed";
  base::Error err = pl->consumeSteer(base::Context::Background(), "s1", "r1", "st1");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("disk full"), std::string::npos);
  EXPECT_EQ(store->trace(), (std::vector<std::string>{"append steer.failed"}));
  EXPECT_EQ(store->ops[0].body["steer_id"], "st1");
  EXPECT_FALSE(store->ops[0].body.contains("retry_as_new_run"));
  // The client never sees the unstored consumption, only its failure.
  auto out = drain();
  std::vector<std::string> got;
  for (const auto& m : out) got.push_back(m.method);
  EXPECT_EQ(got, (std::vector<std::string>{"steer.failed"}));
  EXPECT_EQ(out[0].params["steer_id"], "st1");
}

TEST_F(RunSteerTest, FailedSteersAreAllRecordedEvenWhenOneCannotBeStored) {
  store->failIf = [](const RunUIEvent& ev) { return ev.Body.find(R"("st2")") != std::string::npos; };
  base::Error err = pl->persistFailedSteers(base::Context::Background(), "s1", "r1", {{"st1", DecodeTurn("{}").value()}, {"st2", DecodeTurn("{}").value()}, {"st3", DecodeTurn("{}").value()}}, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("disk full"), std::string::npos);
  ASSERT_EQ(store->trace(), (std::vector<std::string>{"append steer.failed", "append steer.failed"}));
  EXPECT_EQ(store->ops[0].body["steer_id"], "st1");
  EXPECT_EQ(store->ops[1].body["steer_id"], "st3");
  EXPECT_EQ(methods_of_drain(), (std::vector<std::string>{"steer.failed", "steer.failed"}));
}

TEST(AnswerAccumulatorTest, ComponentsWithMembersOfAnotherKindAreSkipped) {
  AnswerAccumulator a;
  // Members of an unexpected kind, as any producer might send, are read as absent.
  a.Observe(RunUIEvent("component.start", R"({"id":5,"type":"c_text"})"));
  a.Observe(RunUIEvent("component.start", R"({"id":"c1","type":["c_text"]})"));
  a.Observe(RunUIEvent("component.content", R"({"id":"c1","delta":7})"));
  a.Observe(RunUIEvent("component.start", R"({"id":"c2","type":"c_text"})"));
  a.Observe(RunUIEvent("component.content", R"({"id":"c2","delta":"hi"})"));
  a.Observe(RunUIEvent("component.end", R"({"id":"c2"})"));
  EXPECT_EQ(a.Text(), "hi");
}

}  // namespace
}  // namespace quillo::core::runpipeline
