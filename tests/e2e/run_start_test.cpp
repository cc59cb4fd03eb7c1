// Whole-program tests of run/start: the quillo server entry with the run manager and a scripted
// agent (quillo_scripted_agent), driven over standard input and output, with a local fake of the
// backend's title service.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

using rer_over::pkg::httpclient::testing::LocalServer;

class RunStartE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    titles_.srv().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        titleTriggers_.push_back(req.path + " " + req.body);
      }
      res.set_content(R"({"v7code":0,"result":"ok","data":{"accepted":true,"status":"queued"}})",
                      "application/json");
    });
    titles_.srv().Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","data":{"title":"Trip planning"}})", "application/json");
    });
    titles_.Start();
    env_["QUILLO_TEST_TITLE_URL"] = titles_.URL("");
  }

  LocalServer titles_;
  std::mutex mu_;
  std::vector<std::string> titleTriggers_;
};

TEST_F(RunStartE2ETest, ARunIsAnsweredThenStreamedInOrderAndTheSessionGetsItsTitle) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "plan a trip"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  EXPECT_EQ(reply["result"], json({{"run_id", runID},
                                   {"group_id", runID},
                                   {"model", {{"provider", "p"}, {"model_name", "m"}}},
                                   {"session_id", sid}}));

  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  auto ms = Messages(*child);
  int answered = Find(ms, Reply(3));
  int streamStart = Find(ms, Event("stream.start", runID), answered);
  int text = Find(ms, TextEnd("echo: plan a trip"), streamStart);
  int runEnd = Find(ms, Event("run.end", runID), text);
  int streamEnd = Find(ms, Event("stream.end", runID), runEnd);
  EXPECT_TRUE(answered >= 0 && streamStart > answered && text > streamStart && runEnd > text &&
              streamEnd > runEnd)
      << child->Stdout();
  // Sessions of the standard-input client ("local_tui") get no echo of their own input.
  EXPECT_EQ(Find(ms, Event("user.input", runID)), -1);

  auto titled = [&](const json& m) {
    return m.value("method", "") == "session/title_updated" && m.contains("params") &&
           m["params"].value("session_id", "") == sid;
  };
  ASSERT_TRUE(WaitFor(*child, "session/title_updated", titled)) << child->Stdout();
  ms = Messages(*child);
  EXPECT_EQ(ms[Find(ms, titled)]["params"]["title"], "Trip planning");
  {
    std::lock_guard g(mu_);
    ASSERT_EQ(titleTriggers_.size(), 1u);
    EXPECT_EQ(titleTriggers_[0], "/api/public/v1/sessions/" + sid +
                                     R"(/title {"text":"plan a trip","attachments":[],"language":"zh"})");
  }
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunStartE2ETest, ASecondStartInterruptsTheRunningRunAndStartsANewOne) {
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
  // The first run was interrupted and ended with exactly one run.end.
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", firstID))) << child->Stdout();
  ms = Messages(*child);
  int firstEnd = Find(ms, Event("run.end", firstID));
  EXPECT_GE(firstEnd, 0) << child->Stdout();
  EXPECT_EQ(Find(ms, Event("run.end", firstID), firstEnd + 1), -1);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(RunStartE2ETest, AToolsCommandApprovalGoesToTheRunOriginAndItsAnswerReachesTheTool) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "ask to list"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];

  auto asked = [](const json& m) { return m.value("method", "") == "bash/auth"; };
  ASSERT_TRUE(WaitFor(*child, "bash/auth", asked)) << child->Stdout();
  auto ms = Messages(*child);
  const json& ask = ms[Find(ms, asked)];
  EXPECT_EQ(ask["id"], "sreq_1");
  EXPECT_EQ(ask["params"], json({{"session_id", sid}, {"type", "bash"}, {"command", "ls"}}));

  child->WriteStdin(R"({"jsonrpc":"2.0","id":"sreq_1","result":{"granted":true}})"
                    "\n");
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  ms = Messages(*child);
  EXPECT_GE(Find(ms, TextEnd("granted")), 0) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
