#include "quillo/core/sessions/subscriptions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "quillo/protocol/notifications.h"
#include "rer-over/pkg/logs/logs.h"
#include "testsupport/log_capture.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::core::sessions {
namespace {

// hubNote is one notification a subscription sent, with its params decoded.
struct hubNote {
  std::string method;
  std::string route;
  nlohmann::json params;
  uint64_t seq = 0;  // read back from the event's cursor
  size_t bytes = 0;  // of the params, which are left undecoded past a megabyte
};

// hubOutlet is a client connection: it keeps what a subscription sends. While `hold` is closed,
// every send waits on it (or on the subscription's cancellation).
class hubOutlet {
 public:
  std::shared_ptr<testsupport::Gate> hold;

  SubscriptionSend send() {
    return [this](const base::Context& ctx, protocol::JSONRPCMessage msg) -> base::Error {
      if (hold) {
        auto sub = base::AfterFunc(ctx, [h = hold] { h->Open(); });
        hold->Wait();
        if (auto err = ctx.Err()) return err;
      }
      hubNote n{msg.Method, msg.RouteConnectionID, nlohmann::json(), 0, msg.Params.size()};
      if (n.bytes < (1u << 20)) n.params = base::json::Parse(msg.Params).value_or(nlohmann::json());
      if (n.params.contains("cursor"))
        n.seq = DecodeLocalCursor(n.params["cursor"].get<std::string>(),
                                  n.params["session_id"].get<std::string>(), n.params.value("run_id", ""))
                    .value_or(0);
      std::lock_guard g(mu_);
      notes_.push_back(std::move(n));
      cv_.notify_all();
      return {};
    };
  }
  // waitEnd returns everything sent once the end notification has come (or the bound passed).
  std::vector<hubNote> waitEnd(std::chrono::nanoseconds bound = testsupport::kWaitBound) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, bound, [&] { return endedLocked(); });
    EXPECT_TRUE(endedLocked()) << "no end notification";
    return notes_;
  }
  std::vector<hubNote> waitCount(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, testsupport::kWaitBound, [&] { return notes_.size() >= n; });
    EXPECT_GE(notes_.size(), n);
    return notes_;
  }
  std::vector<hubNote> notes() {
    std::lock_guard g(mu_);
    return notes_;
  }

 private:
  bool endedLocked() const {
    return !notes_.empty() && notes_.back().method == protocol::MethodSessionSubscriptionEnd;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<hubNote> notes_;
};

nlohmann::json hubJSON(std::string_view text) { return base::json::Parse(text).value_or(nlohmann::json()); }

std::vector<uint64_t> hubSeqs(const std::vector<hubNote>& notes) {
  std::vector<uint64_t> out;
  for (const auto& n : notes)
    if (n.method == protocol::MethodSessionSubscriptionEvent) out.push_back(n.seq);
  return out;
}

std::vector<std::string> hubEvents(const std::vector<hubNote>& notes) {
  std::vector<std::string> out;
  for (const auto& n : notes)
    if (n.method == protocol::MethodSessionSubscriptionEvent) out.push_back(n.params["event"]);
  return out;
}

// waitDone waits for a subscription's context to end.
bool hubWaitDone(const SubscriptionPtr& sub) {
  testsupport::Gate done;
  auto s = base::AfterFunc(sub->Ctx(), [&] { done.Open(); });
  return done.Wait();
}

class HubTest : public ::testing::Test {
 protected:
  SubscriptionPtr follow(hubOutlet& out, const std::string& runID = "r1", const std::string& conn = "c1") {
    return hub.NewSubscription({.ID = "sub-" + std::to_string(++n),
                                .ConnID = conn,
                                .SessionID = "s1",
                                .RunID = runID,
                                .Send = out.send()});
  }
  void publish(int count, const std::string& runID = "r1") {
    for (int i = 0; i < count; ++i) hub.publishLocal("s1", runID, "component.content", R"({"i":1})", 100);
  }
  SubscriptionManager hub{base::Context::Background()};
  int n = 0;
};

TEST(SubscriptionCursorTest, EncodesTheGoldenFormAndRoundTrips) {
  EXPECT_EQ(EncodeCursor("local", "s1", "r1", 3),
            "eyJ2IjoxLCJzIjoibG9jYWwiLCJzaWQiOiJzMSIsInJpZCI6InIxIiwic2VxIjozfQ");
  auto seq = DecodeLocalCursor(EncodeCursor("local", "s\"<1>", "r1", 42), "s\"<1>", "r1");
  ASSERT_OK(seq);
  EXPECT_EQ(*seq, 42u);
  auto none = DecodeLocalCursor("", "s1", "r1");
  ASSERT_OK(none);
  EXPECT_EQ(*none, 0u);
}

TEST(SubscriptionCursorTest, RefusesCursorsOfOtherRunsAndBadText) {
  struct {
    const char* name;
    std::string cursor;
    base::Error want;
  } cases[] = {
      {"padded", "eyJ2IjoxfQ==", ErrInvalidCursor},
      {"standard alphabet", "ab+/", ErrInvalidCursor},
      {"not base64", "***", ErrInvalidCursor},
      {"other run", "eyJ2IjoxLCJzIjoibG9jYWwiLCJzaWQiOiJzMSIsInJpZCI6InIyIiwic2VxIjoxfQ", ErrCursorMismatch},
      {"other version", "eyJ2IjoyLCJzIjoibG9jYWwiLCJzaWQiOiJzMSIsInJpZCI6InIxIiwic2VxIjoxfQ",
       ErrCursorMismatch},
      {"remote", "eyJ2IjoxLCJzIjoicmVtb3RlIiwic2lkIjoiczEiLCJyaWQiOiJyMSIsInNlcSI6MX0", ErrCursorMismatch},
      {"other session", "eyJ2IjoxLCJzIjoibG9jYWwiLCJzaWQiOiJzMiIsInJpZCI6InIxIiwic2VxIjoxfQ",
       ErrCursorMismatch},
      {"not json", "bm90IGpzb24", ErrCursorMismatch},
      {"text sequence", "eyJ2IjoxLCJzIjoibG9jYWwiLCJzaWQiOiJzMSIsInJpZCI6InIxIiwic2VxIjoieCJ9",
       ErrCursorMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeLocalCursor(c.cursor, "s1", "r1");
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), c.want.Text());
  }
}

TEST_F(HubTest, ReplaysTheJournalThenLiveEventsThenOneEndWithTheLastCursor) {
  publish(3);
  hubOutlet out;
  auto sub = follow(out);
  ASSERT_OK(hub.subscribeLocal(sub, "", nullptr));
  hub.startDelivery(sub);
  publish(2);
  hub.finishLocal("s1", "r1", "completed");
  hub.finishLocal("s1", "r1", "completed");  // the run's second end finds nothing

  auto notes = out.waitEnd();
  EXPECT_EQ(hubSeqs(notes), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  for (const auto& n : notes) EXPECT_EQ(n.route, "c1");
  const auto& end = notes.back().params;
  EXPECT_EQ(end["reason"], "completed");
  EXPECT_EQ(end["subscription_id"], sub->ID);
  EXPECT_EQ(end["last_cursor"], EncodeCursor("local", "s1", "r1", 5));
  EXPECT_GT(end["create_time"].get<int64_t>(), 0);
  EXPECT_EQ(notes[0].params["data"], hubJSON(R"({"i":1})"));
  EXPECT_EQ(notes[0].params["create_time"], 100);
  EXPECT_TRUE(hubWaitDone(sub));
  EXPECT_EQ(hub.Subscriptions(), 0u);
  EXPECT_EQ(hub.Streams(), 0u);
}

TEST_F(HubTest, CursorSelectsWhereTheReplayStarts) {
  publish(4);
  struct {
    uint64_t seq;
    std::vector<uint64_t> replay;
  } cases[] = {{2, {3, 4}}, {4, {}}, {0, {1, 2, 3, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    hubOutlet out;
    auto sub = follow(out);
    ASSERT_OK(hub.subscribeLocal(sub, EncodeCursor("local", "s1", "r1", c.seq), nullptr));
    hub.startDelivery(sub);
    out.waitCount(c.replay.size());
    sub->Complete("completed");
    EXPECT_EQ(hubSeqs(out.waitEnd()), c.replay);
    EXPECT_TRUE(hubWaitDone(sub));
  }
  hubOutlet out;
  auto late = follow(out);
  auto err = hub.subscribeLocal(late, EncodeCursor("local", "s1", "r1", 5), nullptr);
  EXPECT_TRUE(base::Is(err, ErrCursorExpired)) << err.Text();
  err = hub.subscribeLocal(late, "ab+/", nullptr);
  EXPECT_TRUE(base::Is(err, ErrInvalidCursor)) << err.Text();
  EXPECT_EQ(hub.Subscriptions(), 0u);
}

TEST_F(HubTest, AFinishedRunStartsOverSoAnOldCursorExpires) {
  publish(3);
  hub.finishLocal("s1", "r1", "completed");
  hubOutlet out;
  auto sub = follow(out);
  auto err = hub.subscribeLocal(sub, EncodeCursor("local", "s1", "r1", 2), nullptr);
  EXPECT_TRUE(base::Is(err, ErrCursorExpired)) << err.Text();
  // A snapshot fills the journal again.
  auto snapshot = [] {
    return base::Result<std::vector<store::EventRecord>>(std::vector<store::EventRecord>{
        {.EventType = "run.start", .Data = "{}", .CreatedAt = 5}, {.EventType = "run.end", .Data = "{}"}});
  };
  ASSERT_OK(hub.subscribeLocal(sub, EncodeCursor("local", "s1", "r1", 2), snapshot));
}

TEST_F(HubTest, AnEmptyJournalIsFilledFromTheSnapshotWithoutHiddenRecordsOrInternalStops) {
  hub.SetUserInputWireForm([](const std::string& runID, std::string_view data) -> base::Result<std::string> {
    if (data == R"({"bad":1})") return std::unexpected(base::New("not an input"));
    return std::string(R"({"group_id":")") + runID + "\"}";
  });
  int loads = 0;
  auto snapshot = [&loads] {
    ++loads;
    return base::Result<std::vector<store::EventRecord>>(std::vector<store::EventRecord>{
        {.Seq = 7, .EventType = "user.input", .Data = R"({"AgentInput":"hi"})", .CreatedAt = 11},
        {.Seq = 8, .EventType = "user.input", .Data = "\"<environment_context>x</environment_context>\""},
        {.Seq = 9, .EventType = "component.start", .Data = R"({"type":"c_custom","id":"a"})"},
        {.Seq = 10, .EventType = "component.start", .Data = R"({"type":"c_text","id":"b"})", .CreatedAt = 12},
        {.Seq = 11, .EventType = "user.input", .Data = R"({"bad":1})"},
        {.Seq = 12, .EventType = "force.stop", .Data = R"({"reason":"internal_failure"})"},
        {.Seq = 13, .EventType = "force.stop", .Data = R"({"reason":"user"})"},
        {.Seq = 14, .EventType = "force.stop", .Data = R"("stopped")"},
    });
  };
  hubOutlet out;
  auto sub = follow(out);
  ASSERT_OK(hub.subscribeLocal(sub, "", snapshot));
  hub.startDelivery(sub);
  hub.publishLocal("s1", "r1", "run.end", "{}", 13);
  hub.finishLocal("s1", "r1", "completed");
  auto notes = out.waitEnd();
  EXPECT_EQ(hubSeqs(notes), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hubEvents(notes), (std::vector<std::string>{"user.input", "component.start", "user.input",
                                                        "force.stop", "force.stop", "run.end"}));
  EXPECT_EQ(notes[0].params["data"], hubJSON(R"({"group_id":"r1"})"));
  EXPECT_EQ(notes[0].params["create_time"], 11);
  EXPECT_EQ(notes[2].params["data"], hubJSON(R"({"bad":1})")) << "a failed conversion keeps the stored data";

  // A journal that holds events is not reloaded.
  publish(1, "r2");
  hubOutlet out2;
  auto other = follow(out2, "r2");
  ASSERT_OK(hub.subscribeLocal(other, "", snapshot));
  EXPECT_EQ(loads, 1);
}

TEST_F(HubTest, AFailedSnapshotRegistersNothing) {
  hubOutlet out;
  auto sub = follow(out);
  auto err = hub.subscribeLocal(sub, "", [] {
    return base::Result<std::vector<store::EventRecord>>(std::unexpected(base::New("disk gone")));
  });
  EXPECT_TRUE(base::Is(err, ErrActiveGroupSnapshot));
  EXPECT_EQ(err.Text(), "active group snapshot failed: disk gone");
  EXPECT_EQ(hub.Subscriptions(), 0u);
}

TEST_F(HubTest, UserInputIsSeededOnceAndHiddenRecordsAreNotPublished) {
  hub.SetClock([] { return int64_t{777}; });
  hub.seedLocalUserInput("s1", "r1", "user.input", 0, R"({"a":1})");
  hub.publishLocal("s1", "r1", "component.start", R"({"type":"c_custom"})", 1);
  hub.seedLocalUserInput("s1", "r1", "user.input", 5, R"({"a":2})");
  hub.publishLocal("s1", "r1", "run.end", "{}", 0);
  auto j = hub.Journal("s1", "r1");
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0].Event, "user.input");
  EXPECT_EQ(j[0].Data, R"({"a":1})");
  EXPECT_EQ(j[0].CreateTime, 777);
  EXPECT_EQ(j[1].Event, "run.end");
  EXPECT_EQ(j[1].Sequence, 2u);
}

TEST_F(HubTest, AnUndrainedSubscriberIsEndedAtThe129thEventAndTheOthersStillGetIt) {
  hubOutlet slowOut, fastOut;
  auto slow = follow(slowOut);
  auto fast = follow(fastOut);
  ASSERT_OK(hub.subscribeLocal(slow, "", nullptr));
  ASSERT_OK(hub.subscribeLocal(fast, "", nullptr));
  hub.startDelivery(fast);  // slow never drains: no delivery task
  publish(128);
  fastOut.waitCount(128);
  EXPECT_TRUE(slowOut.notes().empty());
  publish(1);
  auto slowNotes = slowOut.waitEnd();
  ASSERT_EQ(slowNotes.size(), 1u);
  EXPECT_EQ(slowNotes[0].params["reason"], "slow_consumer");
  EXPECT_EQ(slowNotes[0].params["last_cursor"], EncodeCursor("local", "s1", "r1", 0));
  EXPECT_TRUE(hubWaitDone(slow));

  hub.finishLocal("s1", "r1", "completed");
  auto fastNotes = fastOut.waitEnd();
  ASSERT_EQ(hubSeqs(fastNotes).size(), 129u);
  EXPECT_EQ(hubSeqs(fastNotes).back(), 129u);
  EXPECT_EQ(fastNotes.back().params["reason"], "completed");
  EXPECT_EQ(hub.Journal("s1", "r1").size(), 0u);
}

TEST_F(HubTest, AFullQueueAtTheRunsEndEndsTheSubscriberAsSlow) {
  hubOutlet out;
  auto sub = follow(out);
  ASSERT_OK(hub.subscribeLocal(sub, "", nullptr));
  publish(128);
  hub.finishLocal("s1", "r1", "completed");
  auto notes = out.waitEnd();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].params["reason"], "slow_consumer");
}

TEST_F(HubTest, LiveEventsJoinTheReplayWithoutGapOrDuplicate) {
  // The publisher goes on while the subscriber joins; once it has joined, each round waits for
  // the client to catch up, so that the queue never fills.
  constexpr size_t rounds = 20, perRound = 50;
  hubOutlet out;
  std::atomic<bool> joined{false};
  testsupport::Gate started;
  std::thread publisher([&] {
    for (size_t r = 0; r < rounds; ++r) {
      const bool caughtUp = joined.load();
      for (size_t i = 0; i < perRound; ++i)
        hub.publishLocal("s1", "r1", "component.content", "{}", 1);
      if (r == 2) started.Open();
      if (caughtUp) out.waitCount((r + 1) * perRound);
    }
  });
  ASSERT_TRUE(started.Wait());
  auto sub = follow(out);
  joined = true;
  ASSERT_OK(hub.subscribeLocal(sub, "", nullptr));
  hub.startDelivery(sub);
  publisher.join();
  hub.finishLocal("s1", "r1", "completed");
  auto notes = out.waitEnd();
  EXPECT_EQ(notes.back().params["reason"], "completed");
  auto seqs = hubSeqs(notes);
  ASSERT_EQ(seqs.size(), rounds * perRound);
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], i + 1);
}

// A store write and a snapshot load of the same run wait for each other, never for the hub's lock:
// the other runs go on while either lasts, and the subscriber's replay and live events still join
// without gap or duplicate.
TEST_F(HubTest, AStoreWriteAndASnapshotLoadOfOneRunWaitForEachOtherButNotForOtherRuns) {
  store::EventRecord stored{.EventType = "user.input", .Data = R"({"a":1})", .CreatedAt = 1};
  testsupport::Gate loading, loaded;
  std::atomic<int> loads{0};
  auto snapshot = [&] {
    ++loads;
    loading.Open();
    EXPECT_TRUE(loaded.Wait());
    return base::Result<std::vector<store::EventRecord>>(std::vector<store::EventRecord>{stored});
  };

  // 1: a write in flight holds a snapshot load back, not another run's publication.
  hubOutlet first;
  auto early = follow(first);
  std::optional<SubscriptionManager::LocalWrite> write = hub.BeginLocalWrite("s1", "r1");
  std::thread subscriber([&] { EXPECT_OK(hub.subscribeLocal(early, "", snapshot)); });
  publish(1, "r2");
  EXPECT_EQ(hub.Journal("s1", "r2").size(), 1u);
  EXPECT_EQ(loads.load(), 0) << "the snapshot was loaded while a write was in flight";
  write->Publish("component.start", R"({"id":"c1"})", 2);  // journalled: nothing left to load
  subscriber.join();
  EXPECT_EQ(loads.load(), 0);
  hub.finishLocal("s1", "r1", "completed");

  // 2: a snapshot being loaded holds the run's writes and publications back, not another run's.
  hubOutlet out;
  auto sub = follow(out, "r3");
  std::thread loader([&] {
    EXPECT_OK(hub.subscribeLocal(sub, "", snapshot));
    hub.startDelivery(sub);
  });
  ASSERT_TRUE(loading.Wait());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    auto w = hub.BeginLocalWrite("s1", "r3");
    written = true;
    w.Publish("component.start", R"({"id":"c2"})", 3);
    hub.publishLocal("s1", "r3", "run.end", "{}", 4);
  });
  publish(1, "r2");
  EXPECT_EQ(hub.Journal("s1", "r2").size(), 2u);
  EXPECT_FALSE(written.load()) << "a write began while the run's snapshot loaded";
  loaded.Open();
  loader.join();
  writer.join();
  hub.finishLocal("s1", "r3", "completed");
  auto notes = out.waitEnd();
  EXPECT_EQ(hubEvents(notes), (std::vector<std::string>{"user.input", "component.start", "run.end"}));
  EXPECT_EQ(hubSeqs(notes), (std::vector<uint64_t>{1, 2, 3}));
}

TEST_F(HubTest, CancelIsSilentAndOnlyForTheOwningConnection) {
  publish(1);
  hubOutlet a, b, c;
  auto subA = follow(a, "r1", "c1");
  auto subB = follow(b, "r1", "c1");
  auto subC = follow(c, "r1", "c2");
  for (const auto& s : {subA, subB, subC}) ASSERT_OK(hub.subscribeLocal(s, "", nullptr));

  EXPECT_FALSE(hub.cancel("c2", subA->ID));
  EXPECT_FALSE(hub.cancel("c1", "nobody"));
  EXPECT_FALSE(subA->Ctx().Err());
  EXPECT_TRUE(hub.cancel("c1", subA->ID));
  EXPECT_TRUE(subA->Ctx().Err());
  EXPECT_EQ(hub.Subscriptions(), 2u);

  hub.cancelConnection("c1");
  EXPECT_TRUE(subB->Ctx().Err());
  EXPECT_FALSE(subC->Ctx().Err());
  hub.cancelAll();
  EXPECT_TRUE(subC->Ctx().Err());
  EXPECT_EQ(hub.Subscriptions(), 0u);
  EXPECT_EQ(hub.Journal("s1", "r1").size(), 1u) << "journals outlive a cancel";

  // Cancelled subscriptions get nothing more, not even an end.
  publish(1);
  hub.finishLocal("s1", "r1", "completed");
  EXPECT_TRUE(a.notes().empty());
  EXPECT_TRUE(b.notes().empty());
  EXPECT_TRUE(c.notes().empty());
}

TEST_F(HubTest, FinishSessionEndsEachOfItsSubscriptionsOnItsOwnTask) {
  hubOutlet blocked, local, remote, other;
  blocked.hold = std::make_shared<testsupport::Gate>();
  auto subBlocked = follow(blocked);
  auto subLocal = follow(local, "r2");
  auto subRemote = hub.NewSubscription(
      {.ID = "rem", .ConnID = "c1", .SessionID = "s1", .Source = "remote", .Send = remote.send()});
  auto subOther = hub.NewSubscription(
      {.ID = "oth", .ConnID = "c1", .SessionID = "s2", .RunID = "r1", .Send = other.send()});
  ASSERT_OK(hub.subscribeLocal(subBlocked, "", nullptr));
  ASSERT_OK(hub.subscribeLocal(subLocal, "", nullptr));
  ASSERT_OK(hub.subscribeLocal(subOther, "", nullptr));
  hub.registerRemote(subRemote);

  hub.finishSession("s1", "interrupted");
  // One client that does not take its end does not hold up the others.
  EXPECT_EQ(local.waitEnd().back().params["reason"], "interrupted");
  auto remoteEnd = remote.waitEnd().back().params;
  EXPECT_EQ(remoteEnd["reason"], "interrupted");
  EXPECT_FALSE(remoteEnd.contains("run_id"));
  EXPECT_EQ(remoteEnd["last_cursor"], EncodeCursor("remote", "s1", "", 0));
  blocked.hold->Open();
  EXPECT_EQ(blocked.waitEnd().back().params["reason"], "interrupted");
  for (const auto& s : {subBlocked, subLocal, subRemote}) EXPECT_TRUE(hubWaitDone(s));
  EXPECT_EQ(hub.Subscriptions(), 1u);
  EXPECT_FALSE(subOther->Ctx().Err());
}

TEST_F(HubTest, CloseStopsADeliveryWaitingOnItsClient) {
  hubOutlet out;
  out.hold = std::make_shared<testsupport::Gate>();
  auto sub = follow(out);
  ASSERT_OK(hub.subscribeLocal(sub, "", nullptr));
  hub.startDelivery(sub);
  publish(3);
  hub.Close();  // joins the delivery task, which was waiting on the client
  EXPECT_TRUE(sub->Ctx().Err());
  EXPECT_TRUE(out.notes().empty());
}

TEST_F(HubTest, AnEventTooLargeForAFrameEndsTheSubscriptionFailedWithAWarning) {
  // The params of an event with data `""`: what the frame holds besides the data.
  const std::string emptyParams = R"({"subscription_id":"sub-1","session_id":"s1","run_id":"r1","cursor":")" +
                                  EncodeCursor("local", "s1", "r1", 1) +
                                  R"(","event":"big","data":"","create_time":100})";
  const size_t fits = 99'999'935 - emptyParams.size();  // letters of the largest event that fits
  hubOutlet out;
  // Should the end not come in time, the delivery task still holds `out`: it is joined first.
  struct joinFirst {
    SubscriptionManager& hub;
    ~joinFirst() { hub.Close(); }
  } joined{hub};
  auto sub = follow(out);
  ASSERT_OK(hub.subscribeLocal(sub, "", nullptr));
  std::string logged = testsupport::CaptureLog([&] {
    hub.startDelivery(sub);
    hub.publishLocal("s1", "r1", "big", "\"" + std::string(fits, 'a') + "\"", 100);
    hub.publishLocal("s1", "r1", "big", "\"" + std::string(fits + 1, 'a') + "\"", 100);
    // Two events of 100 MB, copied and encoded in the unoptimised sanitizer build, on a machine
    // other shards keep busy: a wider bound than a small event's.
    out.waitEnd(4 * testsupport::kWaitBound);
  });
  auto notes = out.notes();
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].method, protocol::MethodSessionSubscriptionEvent);
  EXPECT_EQ(notes[0].bytes, 99'999'935u);
  EXPECT_EQ(notes[1].params["reason"], "failed");
  EXPECT_EQ(notes[1].params["last_cursor"], EncodeCursor("local", "s1", "r1", 1));

  auto line = base::json::Parse(logged.substr(0, logged.find('\n')));
  ASSERT_TRUE(line.has_value()) << logged.substr(0, 500);
  auto j = *line;
  for (auto k : {"file", "func", "timestamp"}) j.erase(k);
  EXPECT_EQ(j, hubJSON(R"js({
    "level":"warning","msg":"session subscription completion stream failed",
    "event":"session.subscription.failed","component":"core","operation":"session.subscribe",
    "stage":"notification_size","source":"local","session_id":"s1","run_id":"r1","subscription_id":"sub-1",
    "err":"JSON-RPC message exceeds byte limit (limit 100000000 bytes)","limit_scope":"frame",
    "limit_bytes":100000000,"error_kind":"message_too_large"})js"))
      << j;
}

}  // namespace
}  // namespace quillo::core::sessions
