#include "quillo/core/runs/parent_tracker.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace quillo::core::runs {
namespace {

using sessions::RunUIEvent;

std::string parentOf(const RunUIEvent& ev) {
  auto j = base::json::Parse(ev.Body);
  return j ? base::json::TextMember(*j, "parent_id") : "?";
}

TEST(RunParentTracking, ComponentsKeepTheTurnTheyStartedIn) {
  RunParentTracker t("R");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("turn.start", R"({"id":"T1","parent_id":"R"})"))), "R");
  auto start = t.Track(RunUIEvent("component.start", R"({"type":"c_text","id":"c1","n":1.50})"));
  EXPECT_EQ(start.Body, R"({"type":"c_text","id":"c1","n":1.50,"parent_id":"T1"})");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("turn.end", R"({"id":"T1"})"))), "R");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("turn.start", R"({"id":"T2"})"))), "R");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("component.content", R"({"type":"c_text","id":"c1","parent_id":""})"))),
            "T1");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("component.end", R"({"type":"c_text","id":"c1"})"))), "T1");
  // Once ended, the component's id resolves like any other.
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("component.end", R"({"type":"c_text","id":"c1"})"))), "T2");
}

TEST(RunParentTracking, NestedTurnsAndUntrackedComponents) {
  RunParentTracker t("R");
  (void)t.Track(RunUIEvent("turn.start", R"({"id":"T"})"));
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("turn.start", R"({"id":"U","parent_id":"R"})"))), "T");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("turn.end", R"({"id":"U","parent_id":"R"})"))), "T");
  EXPECT_EQ(parentOf(t.Track(RunUIEvent("component.start", R"({"type":"c_text","id":"x"})"))), "T");
  // Untracked kinds and other events come back as they are, an empty parent included.
  for (const char* body : {R"({"type":"c_tool_call","id":"k","parent_id":""})", R"({"type":"c_custom","id":"k"})"}) {
    RunUIEvent ev("component.start", body);
    EXPECT_EQ(t.Track(ev).Body, body);
  }
  RunUIEvent other("run.end", R"({"id":"R"})");
  EXPECT_EQ(t.Track(other).Body, other.Body);
  RunUIEvent explicitParent("component.start", R"({"type":"c_text","id":"y","parent_id":"P"})");
  EXPECT_EQ(t.Track(explicitParent).Body, explicitParent.Body);
}

TEST(RunParentTracking, CreateTimeStamping) {
  RunUIEvent ev("turn.start", "{}");
  sessions::StampEventCreateTime(ev, 0);
  EXPECT_EQ(ev.CreateTime, 0);
  sessions::StampEventCreateTime(ev, 5);
  sessions::StampEventCreateTime(ev, 9);
  EXPECT_EQ(ev.CreateTime, 5);
  RunUIEvent input("user.input", "{}");
  sessions::StampEventCreateTime(input, 9);
  EXPECT_EQ(input.CreateTime, 0);
}

}  // namespace
}  // namespace quillo::core::runs
