// Host operations of a run on a local operator whose approval and timer requests go to the client.
#include "tests/e2e/scripted_agent_test_support.h"

namespace tests::e2e {
namespace {

class OperatorE2ETest : public ScriptedAgentTest {
 protected:
  // StartWithTimers completes the handshake announcing command approval and timed prompts.
  std::unique_ptr<ChildProcess> StartWithTimers() {
    auto child = std::make_unique<ChildProcess>(BinaryPath(program_), args(), env_);
    EXPECT_TRUE(child->Started());
    child->WriteStdin(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol_version":"2026-08-13",)"
        R"("client_info":{"name":"e2e","version":"1"},"capabilities":{"bash_approval":true,"timer_task":true}}})"
        "\n");
    EXPECT_TRUE(child->WaitForStdout("\"id\":1,")) << child->Stdout();
    child->WriteStdin(std::string(kInitialized) + "\n");
    return child;
  }
  static std::function<bool(const json&)> Asked(const std::string& method) {
    return [method](const json& m) { return m.value("method", "") == method && m.contains("id"); };
  }
  static std::function<bool(const json&)> TextHolding(const std::string& part) {
    return [part](const json& m) {
      if (m.value("method", "") != "component.end" || !m.contains("params") || !m["params"].is_object()) return false;
      auto it = m["params"].find("full_content");
      return it != m["params"].end() && it->is_string() && it->get<std::string>().find(part) != std::string::npos;
    };
  }
};

TEST_F(OperatorE2ETest, ApprovalAnsweredByTheClient) {
  auto child = Start();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "op auth Write"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "bash/auth", Asked("bash/auth"))) << child->Stdout();
  auto ms = Messages(*child);
  const json ask = ms[Find(ms, Asked("bash/auth"))];
  EXPECT_EQ(ask["params"], json({{"session_id", sid}, {"type", "permission_write"}, {"command", "ls"}}));
  child->WriteStdin(R"({"jsonrpc":"2.0","id":)" + base::json::Marshal(ask["id"]) + R"(,"result":{"granted":true}})" +
                    "\n");
  ASSERT_TRUE(WaitFor(*child, "component.end", TextEnd(R"({"err":"","granted":true})"))) << child->Stdout();
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A client that never answers: the approval is refused and the timer's outcome is unknown, each
// after the operator's 1 s limit.
TEST_F(OperatorE2ETest, SilentClientFailsClosed) {
  auto child = StartWithTimers();
  const std::string sid = StartSession(*child);
  json reply = Call(*child, 3, "run/start", RunParams(sid, "op auth run"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "component.end", TextEnd(R"({"err":"","granted":false})"))) << child->Stdout();
  EXPECT_GE(Find(Messages(*child), Asked("bash/auth")), 0);

  const std::string runID = reply["result"]["run_id"];
  ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", runID))) << child->Stdout();
  reply = Call(*child, 4, "run/start", RunParams(sid, "op timer add"));
  ASSERT_TRUE(reply.contains("result")) << reply;
  ASSERT_TRUE(WaitFor(*child, "outcome_unknown", TextHolding(R"("status":"outcome_unknown")"))) << child->Stdout();
  EXPECT_GE(Find(Messages(*child), Asked("timer/task")), 0);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
