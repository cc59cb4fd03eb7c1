// The fixture of whole-program tests that run host operations: quillo with the real run manager
// and session agent runner, whose runner agent runs "host <operation> <arguments>" on the session
// runtime the runner built, over a local backend that binds the account.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "rer-over/pkg/httpclient/test_server.h"
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {

class RunnerHostTest : public ScriptedAgentTest {
 protected:
  // sandboxExtra is more of the sandbox section, starting with a comma; configExtra more sections of
  // the configuration, each ending with a comma.
  virtual std::string sandboxExtra() { return ""; }
  virtual std::string configExtra() { return ""; }
  // foregroundSeconds is how long a foreground command is waited for before it goes to the
  // background: a second, unless a test needs its commands to finish in the foreground.
  virtual int foregroundSeconds() { return 1; }
  void SetUp() override {
    ScriptedAgentTest::SetUp();
    cloud_.Serve(backend_.srv());  // the account is bound over this backend
    env_["QUILLO_TEST_RUNNER_AGENT"] = "1";
    ServeCreditRuns(backend_.srv(), 8000);
    auto ok = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"v7code":0,"result":"ok","msg":"","hint":"","data":{}})", "application/json");
    };
    backend_.srv().Get(".*", ok);
    backend_.srv().Post(".*", ok);
    backend_.Start();
    RaiseListenBacklog(backend_.port());
    ws_ = home_ + "/ws";
    ASSERT_OK(base::fs::MkdirAll(ws_));
    ASSERT_OK(base::fs::MkdirAll(home_ + "/cfg", 0700));
    configPath_ = home_ + "/cfg/config.json";
    ASSERT_OK(base::fs::WriteFile(configPath_,
                                  "{" + configExtra() + R"("runtime_api":{"base_url":")" + backend_.URL("") +
                                      R"("},"sandbox":{"timeout_seconds":)" + std::to_string(foregroundSeconds()) +
                                      sandboxExtra() + R"(},)"
                                      R"("llm":{"custom_models":[{"provider":"p","model_name":"m",)"
                                      R"("endpoint":"https://llm.invalid/v1"}]}})",
                                  0600));
  }

  std::string session(ChildProcess& child, int id) {
    json s = Call(child, id, "session/start", base::json::Marshal(json{{"workspace_dir", ws_}}));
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
    for (const json& m : Decoded(child)) {
      if (m.value("method", "") != "component.end") continue;
      const std::string content = m["params"].value("full_content", "");
      if (content.starts_with("host: ")) last = content.substr(6);
    }
    auto answer = base::json::Parse(last);
    EXPECT_TRUE(answer.has_value()) << operation << ": " << last << "\n" << child.Stdout();
    return answer.value_or(json());
  }

  rer_over::pkg::httpclient::testing::LocalServer backend_;
  std::string ws_;
};

}  // namespace tests::e2e
