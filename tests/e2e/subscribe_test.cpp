// Whole-program tests of session/subscribe and session/unsubscribe over quillo_scripted_agent: a
// client follows a run that waits for its command approval.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rer-over/pkg/encrypt/crypto.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class SubscribeE2ETest : public ScriptedAgentTest {
 protected:
  // Cursor decodes a cursor's record; null when it does not decode.
  static json Cursor(const json& text) {
    if (!text.is_string()) return json();
    auto raw = rer_over::pkg::encrypt::RawURLDecode(text.get<std::string>());
    return raw ? base::json::Parse(*raw).value_or(json()) : json();
  }
  static std::function<bool(const json&)> OfSubscription(const std::string& method,
                                                         const std::string& subID) {
    return [=](const json& m) {
      return m.value("method", "") == method && m.contains("params") && m["params"].is_object() &&
             m["params"].value("subscription_id", "") == subID;
    };
  }
  // StartAskingRun starts a run that waits for its command approval; returns its id once asked.
  std::string StartAskingRun(ChildProcess& child, const std::string& sid, int id) {
    json reply = Call(child, id, "run/start", RunParams(sid, "ask to list"));
    EXPECT_TRUE(reply.contains("result")) << reply;
    auto asked = [](const json& m) { return m.value("method", "") == "bash/auth"; };
    EXPECT_TRUE(WaitFor(child, "bash/auth", asked)) << child.Stdout();
    return reply.contains("result") ? reply["result"].value("run_id", "") : "";
  }
};

TEST_F(SubscribeE2ETest, AWaitingRunIsAnsweredThenStreamedUntilItCompletes) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  const std::string runID = StartAskingRun(*child, sid, 3);

  json sub = Call(*child, 4, "session/subscribe", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(sub.contains("result")) << sub;
  const std::string subID = sub["result"].value("subscription_id", "");
  EXPECT_FALSE(subID.empty());
  EXPECT_EQ(sub["result"],
            json({{"subscription_id", subID}, {"session_id", sid}, {"run_id", runID}, {"source", "local"}}));

  child->WriteStdin(R"({"jsonrpc":"2.0","id":"sreq_1","result":{"granted":true}})"
                    "\n");
  auto ended = OfSubscription("session/subscription/end", subID);
  ASSERT_TRUE(WaitFor(*child, "session/subscription/end", ended)) << child->Stdout();
  auto ms = Messages(*child);
  const int answered = Find(ms, Reply(4));
  const int end = Find(ms, ended);
  ASSERT_GE(answered, 0) << child->Stdout();
  auto isEvent = OfSubscription("session/subscription/event", subID);
  EXPECT_EQ(Find(ms, isEvent), Find(ms, isEvent, answered))
      << "an event before the answer: " << child->Stdout();
  uint64_t seq = 0;
  std::vector<std::string> names;
  for (int i = Find(ms, isEvent); i >= 0; i = Find(ms, isEvent, i + 1)) {
    const json& ev = ms[i]["params"];
    names.push_back(ev.value("event", ""));
    EXPECT_LT(i, end);
    EXPECT_EQ(ev["session_id"], sid);
    EXPECT_EQ(ev["run_id"], runID);
    json cursor = Cursor(ev["cursor"]);
    EXPECT_EQ(cursor, json({{"v", 1}, {"s", "local"}, {"sid", sid}, {"rid", runID}, {"seq", ++seq}})) << ev;
  }
  // The run's answer and its end all reach the subscriber before the subscription's end.
  ASSERT_GE(names.size(), 3u) << child->Stdout();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"component.end", "run.end", "stream.end"}));
  const json& last = ms[end]["params"];
  EXPECT_EQ(last["reason"], "completed") << last;
  EXPECT_EQ(Cursor(last["last_cursor"])["seq"], seq) << last;
  EXPECT_EQ(Find(ms, ended, end + 1), -1);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(SubscribeE2ETest, RefusalsUnknownUnsubscribesAndTheSessionsDeletion) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  // No run is active: a cursor cannot be served.
  json refused =
      Call(*child, 3, "session/subscribe", R"({"session_id":")" + sid + R"(","cursor":"eyJ2IjoxfQ"})");
  EXPECT_EQ(refused["error"]["code"], -32602) << refused;
  json unknown = Call(*child, 4, "session/unsubscribe", R"({"subscription_id":"nope"})");
  EXPECT_EQ(unknown["result"], json({{"unsubscribed", false}})) << unknown;

  StartAskingRun(*child, sid, 5);
  json sub = Call(*child, 6, "session/subscribe", R"({"session_id":")" + sid + R"("})");
  ASSERT_TRUE(sub.contains("result")) << sub;
  const std::string subID = sub["result"].value("subscription_id", "");
  json deleted = Call(*child, 7, "session/delete", R"({"session_id":")" + sid + R"("})");
  EXPECT_EQ(deleted["result"], json({{"deleted", true}})) << deleted;
  auto ended = OfSubscription("session/subscription/end", subID);
  ASSERT_TRUE(WaitFor(*child, "session/subscription/end", ended)) << child->Stdout();
  auto ms = Messages(*child);
  EXPECT_EQ(ms[Find(ms, ended)]["params"]["reason"], "interrupted");
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
