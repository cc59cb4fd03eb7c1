// Whole-program tests of runs under the run manager (quillo_scripted_agent): what a client sees
// of a run's stream, its stored group, the session list while it runs, a run replaced by the next
// start, and a steer taken by the agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class RunsE2ETest : public ScriptedAgentTest {
 protected:
  static std::function<bool(const json&)> Asked() {
    return [](const json& m) { return m.value("method", "") == "bash/auth"; };
  }
  static void Grant(ChildProcess& child) {
    child.WriteStdin(R"({"jsonrpc":"2.0","id":"sreq_1","result":{"granted":true}})"
                     "\n");
  }
  // Status is the listed status of the session ("" when it is not listed).
  std::string Status(ChildProcess& child, int id, const std::string& sid) {
    json listed = Call(child, id, "session/list", R"({"offset":0})");
    if (!listed.contains("result")) return "";
    for (const auto& s : listed["result"]["sessions"])
      if (s.value("session_id", "") == sid) return s.value("status", "");
    return "";
  }
  // Count is how many written messages match.
  static int Count(const std::vector<json>& ms, const std::function<bool(const json&)>& pred) {
    int n = 0;
    for (int i = Find(ms, pred); i >= 0; i = Find(ms, pred, i + 1)) ++n;
    return n;
  }
};

TEST_F(RunsE2ETest, ARunStreamsUnderItsGroupEndsOnceAndIsStoredAsOneGroup) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  EXPECT_EQ(Status(*child, 3, sid), "finished");
  json reply = Call(*child, 4, "run/start", RunParams(sid, "ask to list"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  EXPECT_EQ(reply["result"]["group_id"], runID);

  ASSERT_TRUE(WaitFor(*child, "bash/auth", Asked())) << child->Stdout();
  EXPECT_EQ(Status(*child, 5, sid), "running");
  Grant(*child);
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  auto ms = Messages(*child);
  EXPECT_EQ(Count(ms, Event("run.end", runID)), 1) << child->Stdout();
  EXPECT_EQ(Count(ms, Event("stream.end", runID)), 1) << child->Stdout();
  // Every event of the run names the run as its group.
  int events = 0;
  for (const auto& m : ms) {
    if (!m.contains("method") || !m.contains("params") || !m["params"].is_object()) continue;
    const json& p = m["params"];
    if (p.value("run_id", "") != runID || !p.contains("group_id")) continue;
    ++events;
    EXPECT_EQ(p["group_id"], runID) << m;
  }
  EXPECT_GE(events, 3) << child->Stdout();
  EXPECT_GE(Find(ms, TextEnd("granted")), 0) << child->Stdout();

  json page = Call(*child, 6, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(page.contains("result")) << page;
  // The store holds the run as one group: the agent's events in order, ended once.
  std::vector<std::string> stored;
  for (const auto& ev : page["result"]["list"]) {
    stored.push_back(ev.value("event", ""));
    EXPECT_EQ(ev["data"]["group_id"], runID) << ev;
    EXPECT_EQ(ev["data"]["run_id"], runID) << ev;
  }
  EXPECT_EQ(stored, (std::vector<std::string>{"component.start", "component.end", "run.end"})) << page;
  EXPECT_EQ(Status(*child, 7, sid), "finished");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunsE2ETest, ASecondStartEndsTheFirstRunBeforeItIsAnswered) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json first = Call(*child, 3, "run/start", RunParams(sid, "wait"));
  ASSERT_TRUE(first.contains("result")) << first;
  const std::string firstID = first["result"]["run_id"];
  json second = Call(*child, 4, "run/start", RunParams(sid, "again"));
  ASSERT_TRUE(second.contains("result")) << second;
  const std::string secondID = second["result"]["run_id"];
  EXPECT_NE(firstID, secondID);
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", secondID))) << child->Stdout();

  auto ms = Messages(*child);
  // The first run finished (its stream ended, once) before the second start was answered.
  const int firstEnd = Find(ms, Event("stream.end", firstID));
  const int answered = Find(ms, Reply(4));
  EXPECT_TRUE(firstEnd >= 0 && answered > firstEnd) << child->Stdout();
  EXPECT_EQ(Count(ms, Event("run.end", firstID)), 1) << child->Stdout();
  EXPECT_GE(Find(ms, TextEnd("echo: again"), answered), 0) << child->Stdout();

  json page = Call(*child, 5, "session/read", R"({"session_id":")" + sid + R"(","page_size":100})");
  ASSERT_TRUE(page.contains("result")) << page;
  // The first group was stored ended by the interruption.
  json firstGroup = json::array();
  for (const auto& ev : page["result"]["list"])
    if (ev["data"].value("group_id", "") == firstID) firstGroup.push_back(ev);
  ASSERT_EQ(firstGroup.size(), 2u) << page;
  EXPECT_EQ(firstGroup[0]["event"], "run.end") << firstGroup;
  EXPECT_EQ(firstGroup[1]["event"], "force.stop") << firstGroup;
  EXPECT_EQ(firstGroup[1]["data"]["reason"], "interrupted") << firstGroup;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunsE2ETest, ASteerReachesTheAgentAndItsTextComesBack) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "ask to list"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "bash/auth", Asked())) << child->Stdout();

  auto steer = [&](int id, const std::string& expected, const std::string& steerID) {
    return Call(*child, id, "run/steer",
                R"({"session_id":")" + sid + R"(","expected_run_id":")" + expected + R"(","steer_id":")" +
                    steerID + R"(","agent_input":{"text":"also this"}})");
  };
  json wrong = steer(4, "1", "st0");
  EXPECT_TRUE(wrong.contains("error")) << wrong;
  json steered = steer(5, runID, "st1");
  ASSERT_TRUE(steered.contains("result")) << steered;
  EXPECT_EQ(steered["result"], json({{"run_id", runID}, {"steer_id", "st1"}}));

  Grant(*child);
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  auto ms = Messages(*child);
  const int granted = Find(ms, TextEnd("granted"));
  const int echoed = Find(ms, TextEnd("steer: also this"), granted);
  EXPECT_TRUE(granted >= 0 && echoed > granted) << child->Stdout();
  const int accepted = Find(ms, Event("steer.accepted", runID));
  const int consumed = Find(ms, Event("steer.consumed", runID), accepted);
  EXPECT_TRUE(accepted >= 0 && consumed > accepted && consumed < echoed) << child->Stdout();
  EXPECT_EQ(Find(ms,
                 [](const json& m) {
                   return m.value("method", "") == "steer.accepted" &&
                          m["params"].value("steer_id", "") == "st0";
                 }),
            -1);
  // The run is over: it takes no more steers.
  json late = steer(6, runID, "st2");
  EXPECT_TRUE(late.contains("error")) << late;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
