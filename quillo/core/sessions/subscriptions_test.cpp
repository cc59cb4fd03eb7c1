#include "quillo/core/sessions/subscriptions.h"

#include <gtest/gtest.h>

namespace quillo::core::sessions {
namespace {

TEST(SubscriptionManagerTest, PublishesNumberedEventsToTheSessionsSubscribersAndEndsStreams) {
  SubscriptionManager m;
  std::vector<SubscriptionEvent> seen;
  std::vector<std::string> ends;
  std::string id = m.Subscribe(
      "s1", [&](const SubscriptionEvent& e) { seen.push_back(e); },
      [&](const std::string& runID, const std::string& reason) { ends.push_back(runID + ":" + reason); });
  int other = 0;
  m.Subscribe("s2", [&](const SubscriptionEvent&) { ++other; });

  m.publishLocal("s1", "r1", "run.start", R"({"id":"r1"})", 10);
  m.withLocalBarrier([&] { m.publishLocalLocked("s1", "r1", "run.end", "{}", 11); });
  m.publishLocal("s1", "r2", "run.start", "{}", 12);
  m.finishLocal("s1", "r1", "completed");

  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Seq, 1u);
  EXPECT_EQ(seen[1].Seq, 2u);
  EXPECT_EQ(seen[1].EventType, "run.end");
  EXPECT_EQ(seen[2].Seq, 1u);  // each run's stream is numbered on its own
  EXPECT_EQ(seen[0].Data, R"({"id":"r1"})");
  EXPECT_EQ(other, 0);
  EXPECT_EQ(ends, std::vector<std::string>{"r1:completed"});
  EXPECT_EQ(m.Journal("s1", "r1").size(), 2u);
  EXPECT_EQ(m.EndReason("s1", "r1"), "completed");
  EXPECT_EQ(m.EndReason("s1", "r2"), "");

  m.Unsubscribe(id);
  m.publishLocal("s1", "r2", "run.end", "{}", 13);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(m.Journal("s1", "r2").size(), 2u);
}

}  // namespace
}  // namespace quillo::core::sessions
