#include "quillo/core/sessions/subscriptions.h"

#include <gtest/gtest.h>

namespace quillo::core::sessions {
namespace {

// recorder is one subscriber that keeps what it was offered.
struct recorder {
  std::vector<SubscriptionEvent> events;
  std::vector<std::string> ends;  // "run:reason"
  std::string attach(SubscriptionManager& m, const std::string& sessionID) {
    return m.Subscribe(
        sessionID, [this](const SubscriptionEvent& e) { events.push_back(e); },
        [this](const std::string& runID, const std::string& reason) { ends.push_back(runID + ":" + reason); });
  }
};

TEST(SubscriptionManagerTest, PublishesNumberedEventsToTheSessionsSubscribersAndEndsStreams) {
  SubscriptionManager m;
  recorder s1, s2;
  std::string id = s1.attach(m, "s1");
  s2.attach(m, "s2");

  m.publishLocal("s1", "r1", "run.start", R"({"id":"r1"})", 10);
  m.withLocalBarrier([&] { m.publishLocalLocked("s1", "r1", "run.end", "{}", 11); });
  m.publishLocal("s1", "r2", "run.start", "{}", 12);
  m.finishLocal("s1", "r1", "completed");

  ASSERT_EQ(s1.events.size(), 3u);
  EXPECT_EQ(s1.events[0].Seq, 1u);
  EXPECT_EQ(s1.events[1].Seq, 2u);
  EXPECT_EQ(s1.events[1].EventType, "run.end");
  EXPECT_EQ(s1.events[2].Seq, 1u);  // each run's stream is numbered on its own
  EXPECT_EQ(s1.events[0].Data, R"({"id":"r1"})");
  EXPECT_TRUE(s2.events.empty());
  EXPECT_EQ(s1.ends, std::vector<std::string>{"r1:completed"});
  EXPECT_TRUE(s2.ends.empty());

  m.Unsubscribe(id);
  m.publishLocal("s1", "r2", "run.end", "{}", 13);
  EXPECT_EQ(s1.events.size(), 3u);
  EXPECT_EQ(m.Journal("s1", "r2").size(), 2u);
}

TEST(SubscriptionManagerTest, FinishedStreamsAreDroppedSoTheManagerDoesNotGrowWithEveryRun) {
  SubscriptionManager m;
  for (int i = 0; i < 50; ++i) {
    const std::string run = "r" + std::to_string(i);
    m.publishLocal("s1", run, "run.start", "{}", 1);
    m.finishLocal("s1", run, "completed");
  }
  EXPECT_EQ(m.Streams(), 0u);
  EXPECT_TRUE(m.Journal("s1", "r0").empty());
  // A run published again after its end starts a fresh stream, numbered from 1.
  m.publishLocal("s1", "r0", "run.start", "{}", 1);
  EXPECT_EQ(m.Journal("s1", "r0").at(0).Seq, 1u);
}

TEST(SubscriptionManagerTest, EventsWithoutCreateTimeAreStampedNow) {
  SubscriptionManager m;
  m.SetClock([] { return int64_t{777}; });
  m.publishLocal("s1", "r1", "stream.start", "{}", 0);
  m.publishLocal("s1", "r1", "error", "{}", -5);
  m.publishLocal("s1", "r1", "run.end", "{}", 42);
  auto j = m.Journal("s1", "r1");
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].CreateTime, 777);
  EXPECT_EQ(j[1].CreateTime, 777);
  EXPECT_EQ(j[2].CreateTime, 42);
}

TEST(SubscriptionManagerTest, UserInputIsSeededOnce) {
  SubscriptionManager m;
  recorder s1;
  s1.attach(m, "s1");
  m.seedLocalUserInput("s1", "r1", "user.input", 5, R"({"a":1})");
  m.seedLocalUserInput("s1", "r1", "user.input", 6, R"({"a":2})");
  m.publishLocal("s1", "r1", "run.start", "{}", 7);
  ASSERT_EQ(s1.events.size(), 2u);
  EXPECT_EQ(s1.events[0].Data, R"({"a":1})");
  EXPECT_EQ(s1.events[1].Seq, 2u);
}

TEST(SubscriptionManagerTest, SessionEndAndCancelAll) {
  SubscriptionManager m;
  recorder a, b;
  a.attach(m, "s1");
  b.attach(m, "s2");
  m.publishLocal("s1", "r1", "run.start", "{}", 1);

  m.finishSession("s1", "session_deleted");
  EXPECT_EQ(a.ends, std::vector<std::string>{":session_deleted"});
  EXPECT_TRUE(b.ends.empty());
  // An ended subscription gets nothing more: no events, no second end.
  m.publishLocal("s1", "r1", "run.end", "{}", 2);
  EXPECT_EQ(a.events.size(), 1u);

  m.cancelAll();
  EXPECT_EQ(a.ends, std::vector<std::string>{":session_deleted"});
  EXPECT_EQ(b.ends, std::vector<std::string>{":canceled"});
  EXPECT_EQ(m.Streams(), 0u);
  m.publishLocal("s2", "r2", "run.start", "{}", 3);
  EXPECT_TRUE(b.events.empty());  // detached
}

}  // namespace
}  // namespace quillo::core::sessions
