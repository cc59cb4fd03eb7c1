// session/subscribe and session/unsubscribe through the processor's queues: local runs of the
// scripted run manager, remote runs through a fake completion stream.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "quillo/core/processor/processor_test_support.h"
#include "quillo/core/processor/run_start_test_support.h"
#include "quillo/core/serverapi/completion.h"
#include "quillo/core/serverapi/serverapi.h"
#include "quillo/core/sessions/account_registry.h"
#include "quillo/core/sessions/subscriptions.h"
#include "quillo/core/store/memory_store.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"

namespace quillo::core::processor {
namespace {

using json = nlohmann::json;

// scriptedCompletions opens completion streams the test fills and closes.
class scriptedCompletions : public serverapi::CompletionSubscriber {
 public:
  base::Result<serverapi::CompletionStream> SubscribeCompletion(const base::Context&,
                                                                const std::string& sessionID) override {
    std::lock_guard g(mu_);
    sessions_.push_back(sessionID);
    if (failWith) return std::unexpected(failWith);
    serverapi::CompletionStream s{base::Chan<serverapi::CompletionEvent>(1), base::Chan<base::Error>(1)};
    streams_.push_back(s);
    return s;
  }
  serverapi::CompletionStream Last() {
    std::lock_guard g(mu_);
    return streams_.back();
  }
  std::vector<std::string> Sessions() {
    std::lock_guard g(mu_);
    return sessions_;
  }
  base::Error failWith;

 private:
  std::mutex mu_;
  std::vector<serverapi::CompletionStream> streams_;
  std::vector<std::string> sessions_;
};

// snapshottingStore keeps sessions in memory and answers active-group snapshots as told.
class snapshottingStore : public store::InMemoryConversationStore, public store::ActiveGroupSnapshotter {
 public:
  store::ActiveGroupSnapshotter* Snapshotter() override { return this; }
  base::Result<std::vector<store::EventRecord>> SnapshotActiveGroup(const base::Context&,
                                                                    const std::string& sessionID,
                                                                    const std::string& groupID) override {
    std::lock_guard g(mu_);
    asked_.push_back(sessionID + "/" + groupID);
    if (failWith) return std::unexpected(failWith);
    return records;
  }
  std::vector<std::string> Asked() {
    std::lock_guard g(mu_);
    return asked_;
  }
  base::Error failWith;
  std::vector<store::EventRecord> records;

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

class SessionSubscribeTest : public ::testing::Test {
 protected:
  void SetUp() override { restart({}); }
  // restart runs a processor with opts over the scripted runs (the one before is stopped) and
  // starts a session.
  void restart(ProcessorOptions opts) {
    opts.Clock = &clock;
    opts.Runs = runs;
    h.Rebuild(std::move(opts));
    h.Start();
    h.Handshake();
    sid = reply(send("session/start", "{}"))["result"]["session_id"].get<std::string>();
  }
  void TearDown() override {
    (void)runs->Close(base::Context::Background());
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), testing::kBound);
    EXPECT_FALSE(h.Pipeline()->WaitForwarders(ctx));
    cancel();
  }

  // send writes a request from the connection and returns its id.
  std::string send(const std::string& method, const std::string& params, const std::string& conn = "conn-1") {
    std::string id = "q" + std::to_string(++ids);
    auto m = testing::Parse(R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method +
                            R"(","params":)" + params + "}");
    m.OriginConnectionID = conn;
    EXPECT_FALSE(h.P().Incoming().Send(base::Context::Background(), std::move(m)));
    return id;
  }
  // waitFor reads outgoing messages (all kept in seen) until one matches; returns its index.
  size_t waitFor(const std::function<bool(const json&)>& pred) {
    for (size_t i = 0; i < seen.size(); ++i)
      if (pred(seen[i])) return i;
    for (int n = 0; n < 256; ++n) {
      seen.push_back(base::json::Parse(h.Next()).value_or(json()));
      if (pred(seen.back())) return seen.size() - 1;
    }
    ADD_FAILURE() << "no such message";
    return seen.size();
  }
  json reply(const std::string& id) {
    size_t i = waitFor([&](const json& m) { return m.value("id", "") == id && !m.contains("method"); });
    return i < seen.size() ? seen[i] : json();
  }
  static std::function<bool(const json&)> endOf(const std::string& subID) {
    return [subID](const json& m) {
      return m.value("method", "") == "session/subscription/end" && m["params"]["subscription_id"] == subID;
    };
  }
  // eventsOf: the event notifications of a subscription seen so far, in order.
  std::vector<json> eventsOf(const std::string& subID) {
    std::vector<json> out;
    for (const auto& m : seen)
      if (m.value("method", "") == "session/subscription/event" && m["params"]["subscription_id"] == subID)
        out.push_back(m["params"]);
    return out;
  }
  // subscribe answers with the subscription id (or fails the test).
  std::string subscribe(const std::string& params) {
    json r = reply(send("session/subscribe", params));
    EXPECT_TRUE(r.contains("result")) << r;
    return r.contains("result") ? r["result"].value("subscription_id", "") : "";
  }
  std::string startRun() {
    json r = reply(send("run/start", R"({"session_id":")" + sid + R"(","agent_input":{"text":"x"}})"));
    EXPECT_TRUE(r.contains("result")) << r;
    return r.contains("result") ? r["result"].value("run_id", "") : "";
  }
  // logged: the logged record with the message, null when none.
  static json logged(const std::string& log, const std::string& msg) {
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
      json j = base::json::Parse(l).value_or(json());
      if (j.is_object() && j.value("msg", "") == msg) return j;
    }
    ADD_FAILURE() << "no " << msg << " in " << log;
    return json();
  }
  std::string sessionParams() const { return R"({"session_id":")" + sid + R"("})"; }

  base::FakeClock clock;
  testing::Harness h{"", ProcessorOptions{.Clock = &clock}};
  std::shared_ptr<testing::ScriptedRuns> runs = std::make_shared<testing::ScriptedRuns>();
  std::string sid;
  std::vector<json> seen;
  int ids = 0;
};

TEST_F(SessionSubscribeTest, ALocalRunIsAnsweredThenStreamedFromOneAndEndsCompleted) {
  const std::string runID = startRun();
  auto run = runs->WaitRuns(1).at(0);
  std::string id = send("session/subscribe", sessionParams());
  size_t answered = waitFor([&](const json& m) { return m.value("id", "") == id; });
  ASSERT_LT(answered, seen.size());
  const json& res = seen[answered]["result"];
  const std::string subID = res.value("subscription_id", "");
  EXPECT_FALSE(subID.empty());
  EXPECT_EQ(res,
            json({{"subscription_id", subID}, {"session_id", sid}, {"run_id", runID}, {"source", "local"}}));
  for (size_t i = 0; i < answered; ++i) EXPECT_NE(seen[i].value("method", ""), "session/subscription/event");

  run->Emit("component.start", R"({"id":"c1","type":"c_text"})");
  run->Emit("component.end", R"({"id":"c1","type":"c_text","full_content":"hi"})");
  waitFor([&](const json& m) {
    return m.value("method", "") == "session/subscription/event" && m["params"]["subscription_id"] == subID &&
           m["params"]["event"] == "component.end";
  });
  auto before = eventsOf(subID);
  ASSERT_GE(before.size(), 2u);

  // A second subscription from the first event's cursor gets only what followed it.
  const std::string second = subscribe(R"({"session_id":")" + sid + R"(","cursor":")" +
                                       before[0]["cursor"].get<std::string>() + R"("})");
  waitFor([&](const json& m) {
    return m.value("method", "") == "session/subscription/event" &&
           m["params"]["subscription_id"] == second && m["params"]["event"] == "component.end";
  });
  auto resumed = eventsOf(second);
  ASSERT_EQ(resumed.size(), before.size() - 1);
  for (size_t i = 0; i < resumed.size(); ++i) {
    EXPECT_EQ(resumed[i]["cursor"], before[i + 1]["cursor"]);
    EXPECT_EQ(resumed[i]["event"], before[i + 1]["event"]);
  }

  run->Emit("run.end", R"({"id":")" + runID + R"("})");
  run->End();
  for (const auto& sub : {subID, second}) {
    json end = seen[waitFor(endOf(sub))]["params"];
    auto events = eventsOf(sub);
    ASSERT_FALSE(events.empty());
    const uint64_t first = sub == subID ? 1 : 2;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["cursor"], sessions::EncodeCursor("local", sid, runID, first + i)) << i;
      EXPECT_EQ(events[i]["run_id"], runID);
    }
    // Nothing the run forwarded is cut off by its end.
    ASSERT_GE(events.size(), 3u);
    std::vector<std::string> tail;
    for (size_t i = events.size() - 3; i < events.size(); ++i) tail.push_back(events[i]["event"]);
    EXPECT_EQ(tail, (std::vector<std::string>{"component.end", "run.end", "stream.end"}));
    EXPECT_EQ(end["reason"], "completed") << end;
    EXPECT_EQ(end["last_cursor"], events.back()["cursor"]);
    EXPECT_EQ(end["run_id"], runID);
  }
}

TEST_F(SessionSubscribeTest, RefusesWhatItCannotServeAsInvalidParams) {
  const std::string idle = sid;  // this session has no run
  sid = reply(send("session/start", "{}"))["result"]["session_id"].get<std::string>();
  const std::string runID = startRun();
  const std::string goodCursor = sessions::EncodeCursor("local", sid, runID, 0);
  struct Case {
    std::string name, method, params, conn;
  } cases[] = {
      {"params not an object", "session/subscribe", "[1]", "conn-1"},
      {"session id blank", "session/subscribe", R"({"session_id":" \t"})", "conn-1"},
      {"no origin connection", "session/subscribe", sessionParams(), ""},
      {"cursor without an active run", "session/subscribe",
       R"({"session_id":")" + idle + R"(","cursor":")" + goodCursor + R"("})", "conn-1"},
      {"run id of another run", "session/subscribe", R"({"session_id":")" + sid + R"(","run_id":"other"})",
       "conn-1"},
      {"cursor that does not decode", "session/subscribe", R"({"session_id":")" + sid + R"(","cursor":"%%"})",
       "conn-1"},
      {"cursor of another run", "session/subscribe",
       R"({"session_id":")" + sid + R"(","cursor":")" + sessions::EncodeCursor("local", sid, "other", 1) +
           R"("})",
       "conn-1"},
      {"cursor ahead of the run", "session/subscribe",
       R"({"session_id":")" + sid + R"(","cursor":")" + sessions::EncodeCursor("local", sid, runID, 99) +
           R"("})",
       "conn-1"},
      {"unsubscribe params not an object", "session/unsubscribe", "[1]", "conn-1"},
      {"unsubscribe without an id", "session/unsubscribe", R"({"subscription_id":""})", "conn-1"},
      {"unsubscribe without origin connection", "session/unsubscribe", R"({"subscription_id":"g"})", ""},
  };
  for (const auto& c : cases) {
    json r = reply(send(c.method, c.params, c.conn));
    EXPECT_EQ(r["error"]["code"], -32602) << c.name << ": " << r;
  }
  EXPECT_EQ(h.Recorder()->Subscriptions().Subscriptions(), 0u);
  runs->WaitRuns(1).at(0)->End();
}

TEST_F(SessionSubscribeTest, ARunWithoutJournalIsReplayedFromTheStoresSnapshot) {
  auto st = std::make_shared<snapshottingStore>();
  ASSERT_FALSE(h.P().CloseGate());
  ASSERT_FALSE(h.P().InstallPersistenceBinding(st, sessions::AccountIdentity{"u"}));
  sid = reply(send("session/start", "{}"))["result"]["session_id"].get<std::string>();
  // A run the pipeline has not seen yet: the hub holds nothing of it.
  auto session = std::make_shared<sessions::Session>();
  session->SessionID = sid;
  auto started =
      runs->StartWithModelRegistrationAsync(base::Context::Background(), session, DecodeTurn("{}").value(), {}, nullptr);
  ASSERT_OK(started.Err);

  st->failWith = base::New("disk gone");
  json r;
  std::string log = testsupport::CaptureLog([&] { r = reply(send("session/subscribe", sessionParams())); });
  EXPECT_EQ(r["error"]["code"], -32603) << r;
  json line = logged(log, "session subscription active group snapshot failed");
  EXPECT_EQ(line["level"], "error") << log;
  EXPECT_EQ(line["session_id"], sid);
  EXPECT_EQ(line["run_id"], started.RunID);
  EXPECT_EQ(line["err"], "active group snapshot failed: disk gone");

  st->failWith = {};
  st->records = {{.EventType = "component.start", .Data = R"({"id":"c0","type":"c_custom"})", .CreatedAt = 5},
                 {.EventType = "component.end", .Data = R"({"id":"c1","type":"c_text"})", .CreatedAt = 6}};
  const std::string subID = subscribe(sessionParams());
  waitFor([&](const json& m) { return m.value("method", "") == "session/subscription/event"; });
  auto events = eventsOf(subID);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "component.end");
  EXPECT_EQ(events[0]["create_time"], 6);
  EXPECT_EQ(events[0]["cursor"], sessions::EncodeCursor("local", sid, started.RunID, 1));
  EXPECT_EQ(st->Asked(), std::vector<std::string>(2, sid + "/" + started.RunID));

  // No pipeline forwards this run: a consumer that only drains it takes the run to its end, which
  // then comes from the run itself.
  std::thread drain([handle = started.Handle] {
    (void)ConsumeRun(handle, [](const base::Context&, runapi::RunEventSource& events) {
      while (events.Next()) {
      }
      return base::Error{};
    });
  });
  started.Handle.reset();
  runs->WaitRuns(1).at(0)->End();
  drain.join();
  json end = seen[waitFor(endOf(subID))]["params"];
  EXPECT_EQ(end["reason"], "completed");
  EXPECT_EQ(end["last_cursor"], events[0]["cursor"]);
}

TEST_F(SessionSubscribeTest, UnsubscribeStopsOnlyTheConnectionsOwnSubscriptionSilently) {
  startRun();
  const std::string subID = subscribe(sessionParams());
  auto& hub = h.Recorder()->Subscriptions();
  auto unsubscribe = [&](const std::string& id, const std::string& conn) {
    return reply(send("session/unsubscribe", R"({"subscription_id":")" + id + R"("})", conn));
  };
  EXPECT_EQ(unsubscribe("nope", "conn-1")["result"], json({{"unsubscribed", false}}));
  EXPECT_EQ(unsubscribe(subID, "conn-2")["result"], json({{"unsubscribed", false}}));
  EXPECT_EQ(hub.Subscriptions(), 1u);
  EXPECT_EQ(unsubscribe(subID, "conn-1")["result"], json({{"unsubscribed", true}}));
  EXPECT_EQ(hub.Subscriptions(), 0u);
  EXPECT_EQ(unsubscribe(subID, "conn-1")["result"], json({{"unsubscribed", false}}));

  // The run's end reaches the client through the run's own stream, not as a subscription's end.
  runs->WaitRuns(1).at(0)->End();
  waitFor([](const json& m) { return m.value("method", "") == "stream.end"; });
  for (const auto& m : seen) EXPECT_NE(m.value("method", ""), "session/subscription/end") << m;
}

TEST_F(SessionSubscribeTest, ARemoteRunIsRelayedAndEndsByWhatTheStreamShowed) {
  auto completions = std::make_shared<scriptedCompletions>();
  restart({.CompletionSubscriber = completions});
  const serverapi::CompletionEvent visible{"component.end",
                                           R"({"id":"c1","type":"c_text","full_content":"hi"})"};
  const serverapi::CompletionEvent internalStop{"force.stop", R"({"reason":"internal_failure"})"};
  const serverapi::CompletionEvent hidden{"component.start", R"({"id":"c2","type":"c_custom"})"};
  struct Case {
    std::string name;
    std::vector<serverapi::CompletionEvent> events;
    std::string reason;
    size_t shown;  // events the client gets
  } cases[] = {
      {"closed at once", {}, "not_running", 0},
      {"only an internal failure stop", {internalStop}, "not_running", 0},
      {"a hidden record", {hidden}, "upstream_eof", 0},
      {"a visible event", {internalStop, visible, visible}, "upstream_eof", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = send("session/subscribe", sessionParams());
    json r = reply(id);
    ASSERT_TRUE(r.contains("result")) << r;
    const std::string subID = r["result"].value("subscription_id", "");
    EXPECT_EQ(r["result"], json({{"subscription_id", subID}, {"session_id", sid}, {"source", "remote"}}));
    auto stream = completions->Last();
    for (const auto& ev : c.events) ASSERT_FALSE(stream.Events.Send(base::Context::Background(), ev));
    stream.Errors.Close();
    stream.Events.Close();
    json end = seen[waitFor(endOf(subID))]["params"];
    EXPECT_EQ(end["reason"], c.reason);
    auto events = eventsOf(subID);
    ASSERT_EQ(events.size(), c.shown);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["cursor"], sessions::EncodeCursor("remote", sid, "", i + 1));
      EXPECT_EQ(events[i]["event"], "component.end");
      EXPECT_EQ(events[i]["data"], base::json::Parse(visible.Data).value());
      EXPECT_FALSE(events[i].contains("run_id"));
    }
    if (c.shown > 0) {
      EXPECT_EQ(end["last_cursor"], events.back()["cursor"]);
    }
  }
  EXPECT_EQ(completions->Sessions(), std::vector<std::string>(4, sid));
}

// The same ends over the backend client and a real event stream served on the loopback address.
TEST_F(SessionSubscribeTest, ARemoteRunOverTheBackendsEventStreamEndsByWhatItCarried) {
  rer_over::pkg::httpclient::testing::LocalServer server;
  std::mutex mu;
  std::string body;
  server.srv().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard g(mu);
    res.set_content(body, "text/event-stream");
  });
  server.Start();
  auto client = serverapi::New(server.URL(""), nullptr, nullptr);
  ASSERT_OK(client);
  restart({.ServerAPI = *client});
  struct Case {
    const char* name;
    std::string stream;
    std::string reason;
    size_t shown;
  } cases[] = {
      {"closed at once", "", "not_running", 0},
      {"only an internal failure stop", "event: force.stop\ndata: {\"reason\":\"internal_failure\"}\n\n",
       "not_running", 0},
      {"a visible event",
       "event: component.end\ndata: {\"id\":\"c1\",\"type\":\"c_text\",\"full_content\":\"hi\"}\n\n",
       "upstream_eof", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      body = c.stream;
    }
    json r = reply(send("session/subscribe", sessionParams()));
    ASSERT_TRUE(r.contains("result")) << r;
    EXPECT_EQ(r["result"]["source"], "remote");
    const std::string subID = r["result"].value("subscription_id", "");
    json end = seen[waitFor(endOf(subID))]["params"];
    EXPECT_EQ(end["reason"], c.reason);
    auto events = eventsOf(subID);
    ASSERT_EQ(events.size(), c.shown);
    if (c.shown > 0) {
      EXPECT_EQ(events[0]["event"], "component.end");
      EXPECT_EQ(events[0]["data"]["full_content"], "hi");
    }
  }
}

TEST_F(SessionSubscribeTest, ARemoteStreamErrorEndsFailedWithTheWarning) {
  auto completions = std::make_shared<scriptedCompletions>();
  restart({.CompletionSubscriber = completions});
  std::string subID = subscribe(sessionParams());
  std::string log = testsupport::CaptureLog([&] {
    auto stream = completions->Last();
    ASSERT_FALSE(stream.Errors.Send(base::Context::Background(), base::New("stream reset")));
    stream.Errors.Close();
    stream.Events.Close();
    json end = seen[waitFor(endOf(subID))]["params"];
    EXPECT_EQ(end["reason"], "failed");
  });
  json line = logged(log, "session subscription completion stream failed");
  EXPECT_EQ(line["level"], "warning") << log;
  EXPECT_EQ(line["stage"], "completion_read");
  EXPECT_EQ(line["source"], "remote");
  EXPECT_EQ(line["session_id"], sid);
  EXPECT_EQ(line["subscription_id"], subID);
  EXPECT_EQ(line["err"], "stream reset");
}

TEST_F(SessionSubscribeTest, ARemoteRunWithoutACompletionStreamIsAnInternalError) {
  auto completions = std::make_shared<scriptedCompletions>();
  completions->failWith = base::New("backend unavailable");
  struct Case {
    std::shared_ptr<serverapi::CompletionSubscriber> subscriber;
    std::string msg;
  } cases[] = {
      {nullptr, "session subscription completion client is unavailable"},
      {completions, "session subscription completion request failed"},
  };
  for (const auto& c : cases) {
    restart({.CompletionSubscriber = c.subscriber});
    json r;
    std::string log = testsupport::CaptureLog(
        [&] { r = reply(send("session/subscribe", R"({"session_id":")" + sid + R"(","run_id":"r9"})")); });
    EXPECT_EQ(r["error"]["code"], -32603) << r;
    json line = logged(log, c.msg);
    EXPECT_EQ(line["level"], "error") << log;
    EXPECT_EQ(line["session_id"], sid);
    EXPECT_EQ(line["run_id"], "r9");
  }
  EXPECT_EQ(h.Recorder()->Subscriptions().Subscriptions(), 0u);
}

TEST_F(SessionSubscribeTest, DeletingTheSessionEndsItsSubscriptionsInterrupted) {
  auto completions = std::make_shared<scriptedCompletions>();
  restart({.CompletionSubscriber = completions});
  const std::string remote = subscribe(sessionParams());
  startRun();
  const std::string local = subscribe(sessionParams());
  json r = reply(send("session/delete", sessionParams()));
  EXPECT_EQ(r["result"], json({{"deleted", true}})) << r;
  for (const auto& sub : {remote, local})
    EXPECT_EQ(seen[waitFor(endOf(sub))]["params"]["reason"], "interrupted");
}

}  // namespace
}  // namespace quillo::core::processor
