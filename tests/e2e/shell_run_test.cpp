// Whole-program tests of the shell executor: quillo with the real run manager and session agent
// runner, whose runner agent runs host operations on the session runtime the runner built.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class ShellRunE2ETest : public ScriptedAgentTest {
 protected:
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    cloud_.Serve(backend_.srv());  // the account is bound over this backend
    env_["QUILLO_TEST_RUNNER_AGENT"] = "1";
    backend_.srv().Post("/api/public/v1/credits/runs", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","data":{"run_id":")" + std::to_string(++nextRun_) +
                          R"(","status":"created","balance":10,"credit_enabled":true}})",
                      "application/json");
    });
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    ws_ = home_ + "/ws";
    ASSERT_OK(base::fs::MkdirAll(ws_));
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    // Foreground commands are waited for one second before they go to the background.
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  R"({"runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"sandbox":{"timeout_seconds":1},)"
                                      R"("llm":{"custom_models":[{"provider":"p","model_name":"m",)"
                                      R"("endpoint":"https://llm.invalid/v1"}]}})",
                                  0600));
  }

  std::string session(ChildProcess& child, int id) {
    json s = Call(child, id, "session/start", R"({"workspace_dir":")" + ws_ + R"("})");
    EXPECT_TRUE(s.contains("result")) << s;
    return s.contains("result") ? s["result"]["session_id"].get<std::string>() : "";
  }
  // host runs one host operation in a run of the session and returns its answer.
  json host(ChildProcess& child, int id, const std::string& sid, const std::string& operation, const json& args) {
    const std::string text = "host " + operation + " " + base::json::Marshal(args);
    json reply = Call(child, id, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":)" + base::json::Marshal(json{{"text", text}}) +
                          R"(,"model":{"provider":"p","model_name":"m"}})");
    EXPECT_TRUE(reply.contains("result")) << reply;
    if (!reply.contains("result")) return json();
    const std::string runID = reply["result"]["run_id"];
    EXPECT_TRUE(WaitFor(child, "stream.end", Event("stream.end", runID))) << child.Stdout();
    // Runs follow one another: the newest answer is this run's.
    std::string last;
    for (const json& m : Messages(child)) {
      if (m.value("method", "") != "component.end") continue;
      const std::string content = m["params"].value("full_content", "");
      if (content.starts_with("host: ")) last = content.substr(6);
    }
    auto answer = base::json::Parse(last);
    EXPECT_TRUE(answer.has_value()) << operation << ": " << last << "\n" << child.Stdout();
    return answer.value_or(json());
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
  std::atomic<int> nextRun_{8000};
  std::string ws_;
};

TEST_F(ShellRunE2ETest, ACommandSeesItsSessionAndRunsInTheWorkspace) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "bash_exec", {{"command", "echo $SESSION_ID; pwd"}});
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  EXPECT_EQ(out.value("output", ""), sid + "\n" + ws_) << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ShellRunE2ETest, ACommandPastItsTimeGoesToTheBackgroundAndIsAwaitedToItsEnd) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json first = host(*child, 3, sid, "bash_exec", {{"command", "echo a; sleep 2; echo b"}});
  EXPECT_EQ(first.value("output", ""), "a") << first;
  ASSERT_TRUE(first.contains("background_pid")) << first;
  const int64_t pid = first["background_pid"];
  EXPECT_GT(pid, 0);
  json done = host(*child, 4, sid, "await_process", {{"task_id", pid}, {"timeout", 30}});
  EXPECT_EQ(done.value("status", ""), "completed") << done;
  EXPECT_TRUE(done.value("output", "").ends_with("b")) << done;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ShellRunE2ETest, ASandboxedCommandWritesInTheWorkspaceAndNowhereElse) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  // Outside every root of the session: not in the workspace, the data folder or a temporary folder.
  auto outsideRoot = base::fs::Abs(BinaryPath(program_) + "-shell-e2e-outside-" + std::to_string(::getpid()));
  ASSERT_OK(outsideRoot);
  const std::string outside = *outsideRoot;
  ASSERT_OK(base::fs::MkdirAll(outside));
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "bash_exec_sandbox",
                  {{"command", "echo in > inside.txt; { echo out > '" + outside + "/x.txt'; } 2>/dev/null; echo done"}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  EXPECT_TRUE(out.value("output", "").ends_with("done")) << out;
  EXPECT_TRUE(base::fs::Exists(ws_ + "/inside.txt")) << out;
  EXPECT_FALSE(base::fs::Exists(outside + "/x.txt")) << out;
  (void)base::fs::RemoveAll(outside);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
