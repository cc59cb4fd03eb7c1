// Whole-program tests of quillo itself with the session agent runner as the run manager's start
// function: a run reaches the runner and its main agent and ends cleanly, and the shutdown closes
// the runner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class AgentRunnerE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    cloud_.Serve(backend_.srv());  // the account is bound over this backend
    program_ = "quillo";
    // The backend is a local fake: the credits service names the first run 4242.
    ServeCreditRuns(backend_.srv(), 4241);
    // The backend's model answers every chat at once.
    backend_.srv().Post("/api/public/v1/agent-runtime/chat/completions",
                        [](const httplib::Request&, httplib::Response& res) {
                          res.set_content(R"(data: {"code":"Success","choices":[{"index":0,"text":"hello back"}]})"
                                          "\n\n"
                                          R"(data: {"code":"Success","choices":[{"index":0,"finish_reason":"stop"}]})"
                                          "\n\n",
                                          "text/event-stream");
                        });
    backend_.Start();
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"llm":{"backend":{"endpoint":")" +
                                      backend_.URL("/api/public/v1/agent-runtime/chat/completions") + R"("}}})",
                                  0600));
  }
  rer_over::pkg::httpclient::testing::LocalServer backend_;
};

TEST_F(AgentRunnerE2ETest, ARunReachesTheRunnerAndEndsCleanlyAndTheShutdownClosesTheRunner) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start",
                    R"({"session_id":")" + sid +
                        R"(","agent_input":{"text":"hello"},"model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(reply.contains("result")) << reply;
  const std::string runID = reply["result"]["run_id"];
  EXPECT_EQ(runID, "4242") << "the credits service names the run";
  EXPECT_EQ(reply["result"]["group_id"], runID);
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();

  // The main agent answers; the run ends without an error and its stream ends once.
  auto ms = Messages(*child);
  const int started = Find(ms, Event("stream.start", runID));
  const int answered = Find(ms, TextEnd("hello back"), started);
  const int ended = Find(ms, Event("stream.end", runID), answered);
  EXPECT_TRUE(started >= 0 && answered > started && ended > answered) << child->Stdout();
  EXPECT_EQ(Find(ms, Event("stream.end", runID), ended + 1), -1) << child->Stdout();
  EXPECT_EQ(Find(ms, Event("error", runID)), -1) << child->Stdout();
  // The runner assembled the session's runtime in the default working directory first.
  EXPECT_TRUE(base::fs::Stat(home_ + "/state/workspace")) << "no session runtime was assembled";

  child->CloseStdin();
  auto done = child->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.err;
  const std::string log = AppServerLog(home_);
  EXPECT_EQ(log.find("unknown agent type"), std::string::npos) << log;
  // The shutdown closed the runner, and with it the session's runtime.
  const size_t closed = log.find(R"(msg="session agent runner closed")");
  ASSERT_NE(closed, std::string::npos) << log;
  const std::string line = log.substr(closed, log.find('\n', closed) - closed);
  EXPECT_NE(line.find("complete=true"), std::string::npos) << line;
  EXPECT_NE(line.find("runtimes=1"), std::string::npos) << line;
  const size_t finished = log.find(R"(msg="app-server shutdown finished")");
  ASSERT_NE(finished, std::string::npos) << log;
  EXPECT_LT(closed, finished) << log;
  // The runner's shell process manager was closed with it, every task's end confirmed.
  const size_t processes = log.find(R"(msg="managed processes closed")");
  ASSERT_NE(processes, std::string::npos) << log;
  const std::string processLine = log.substr(processes, log.find('\n', processes) - processes);
  EXPECT_NE(processLine.find("confirmed=true"), std::string::npos) << processLine;
  EXPECT_LT(processes, closed);
}

TEST_F(AgentRunnerE2ETest, TheSessionsSkillsAreLinkedIntoItsTargetFolderWhenItsRuntimeIsBuilt) {
  const std::string skills = home_ + "/skills";
  auto skill = [](const std::string& dir, const std::string& description) {
    ASSERT_OK(base::fs::MkdirAll(dir, 0755));
    ASSERT_OK(base::fs::WriteFile(dir + "/SKILL.md", "---\ndescription: " + description + "\n---\n"));
  };
  skill(skills + "/builtin/pdf", "built-in pdf");
  skill(skills + "/builtin/xlsx", "built-in xlsx");
  skill(skills + "/user/pdf", "the user's pdf");
  skill(skills + "/user/notes", "notes");
  auto child = Start();
  json started = Call(*child, 2, "session/start",
                      R"({"target_skills_dir":")" + skills + R"(/target","user_skills_dir":")" + skills +
                          R"(/user","builtin_skills_dir":")" + skills + R"(/builtin"})");
  ASSERT_TRUE(started.contains("result")) << started;
  const std::string sid = started["result"]["session_id"];
  json reply = Call(*child, 3, "run/start",
                    R"({"session_id":")" + sid +
                        R"(","agent_input":{"text":"hello"},"model":{"provider":"quillo","model_name":"pro"}})");
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", reply["result"]["run_id"]))) << child->Stdout();

  // One link per skill; the user's pdf shadows the built-in one.
  auto entries = base::fs::ReadDir(skills + "/target");
  ASSERT_OK(entries);
  std::vector<std::string> links;
  for (const auto& e : *entries) links.push_back(e.name + " -> " + base::fs::Readlink(skills + "/target/" + e.name).value_or("?"));
  EXPECT_EQ(links, (std::vector<std::string>{"notes -> " + skills + "/user/notes", "pdf -> " + skills + "/user/pdf",
                                             "xlsx -> " + skills + "/builtin/xlsx"}));
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
