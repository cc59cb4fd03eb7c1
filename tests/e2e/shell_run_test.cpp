// Whole-program tests of the shell executor: quillo with the real run manager and session agent
// runner, whose runner agent runs host operations on the session runtime the runner built.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "testsupport/fake_mcp.h"
#include "tests/e2e/outside_dir.h"
#include "tests/e2e/runner_host_test_support.h"

namespace tests::e2e {
namespace {

using ShellRunE2ETest = RunnerHostTest;

TEST_F(ShellRunE2ETest, ACommandSeesItsSessionAndRunsInTheWorkspace) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "bash_exec", {{"command", "echo $SESSION_ID; pwd"}});
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  EXPECT_EQ(out.value("output", ""), sid + "\n" + ws_) << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ShellRunE2ETest, AStatSeesTheFileACommandWrote) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json none = host(*child, 3, sid, "fs_stat", {{"path", "s.txt"}});
  EXPECT_EQ(none.value("err", "?"), "") << none;
  EXPECT_FALSE(none.value("exists", true)) << none;
  json wrote = host(*child, 4, sid, "bash_exec", {{"command", "printf abc > s.txt"}});
  EXPECT_EQ(wrote.value("exit_code", -9), 0) << wrote;
  json st = host(*child, 5, sid, "fs_stat", {{"path", "s.txt"}});
  EXPECT_EQ(st.value("err", "?"), "") << st;
  EXPECT_TRUE(st.value("exists", false)) << st;
  EXPECT_EQ(st.value("size", -1), 3) << st;
  EXPECT_FALSE(st.value("is_dir", true)) << st;
  EXPECT_EQ(st.value("path", ""), ws_ + "/s.txt") << st;
  json bad = host(*child, 6, sid, "fs_stat", {{"path", " "}});
  EXPECT_EQ(bad, (json{{"err", "fs_stat requires a non-empty path"}}));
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

TEST_F(ShellRunE2ETest, ABackgroundCommandKilledFromOutsideIsAwaitedWithTheSignal) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json bg = host(*child, 3, sid, "bash_exec", {{"command", "echo started; sleep 300"}});
  ASSERT_TRUE(bg.contains("background_pid")) << bg;
  const int64_t id = bg["background_pid"];
  // A fresh server gave the task its shell's pid; the shell leads the group of the command.
  ASSERT_EQ(::kill(-static_cast<pid_t>(id), SIGKILL), 0);
  json done = host(*child, 4, sid, "await_process", {{"task_id", id}, {"timeout", 30}});
  EXPECT_EQ(done.value("status", ""), "terminated") << done;
  EXPECT_EQ(done.value("err", ""), "signal: killed") << done;
  EXPECT_EQ(done.value("output", ""), "started") << done;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(ShellRunE2ETest, NothingTheServerStartedOutlivesAKillOfIt) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  // A user's stdio MCP server that started a child of its own first, as package runners do.
  const std::string command =
      "sleep 300 & " + testsupport::FakeMCPCommand({.Mode = "banner", .CountFile = home_ + "/c1.starts"});
  json ok = Call(*child, 3, "connector/check",
                 R"({"connector":{"id":"c1","name":"f","type":"custom","config":{"mode":"stdio","command":)" +
                     base::json::Quote(command) + "}}}");
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"].value("err", "?"), "") << ok;
  json bg = host(*child, 4, sid, "bash_exec", {{"command", "echo started; sleep 300"}});
  ASSERT_TRUE(bg.contains("background_pid")) << bg;
  std::vector<int> left = adk::sandbox::pty::testing::Descendants(child->Pid());
  left.erase(left.begin());  // the server itself
  // The connector and its child, the command's shell and its sleep, the server's guard at least.
  ASSERT_GE(left.size(), 5u);
  child->Signal(SIGKILL);
  (void)child->Wait();
  EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded(left, std::chrono::seconds(2)));
}

TEST_F(ShellRunE2ETest, ASandboxedCommandWritesInTheWorkspaceAndNowhereElse) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  // Outside every root of the session: not in the workspace, the data folder or a temporary folder.
  OutsideDir outsideDir("shell-e2e");
  ASSERT_FALSE(outsideDir.path().empty());
  const std::string outside = outsideDir.path();
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "bash_exec_sandbox",
                  {{"command", "echo in > inside.txt; { echo out > '" + outside + "/x.txt'; } 2>/dev/null; echo done"}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  EXPECT_TRUE(out.value("output", "").ends_with("done")) << out;
  EXPECT_TRUE(base::fs::Exists(ws_ + "/inside.txt")) << out;
  EXPECT_FALSE(base::fs::Exists(outside + "/x.txt")) << out;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
