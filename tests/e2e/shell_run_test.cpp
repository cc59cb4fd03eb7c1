// Whole-program tests of the shell executor: quillo with the real run manager and session agent
// runner, whose runner agent runs host operations on the session runtime the runner built.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "base/fs.h"
#include "adk/sandbox/pty/process_testing.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/fake_mcp.h"
#include "testsupport/file_gate.h"
#include "testsupport/outside_dir.h"

namespace tests::e2e {
namespace {

class ShellRunE2ETest : public RunnerHostTest {
 protected:
  // startAll starts a run of each session that runs one host operation, all sent at once, and
  // returns the runs' ids in the sessions' order.
  std::vector<std::string> startAll(ChildProcess& child, int firstID, const std::vector<std::string>& sids,
                                    const std::string& operation, const std::function<json(size_t)>& args) {
    std::string lines;
    for (size_t i = 0; i < sids.size(); ++i) {
      const std::string text = "host " + operation + " " + base::json::Marshal(args(i));
      lines += R"({"jsonrpc":"2.0","id":)" + std::to_string(firstID + static_cast<int>(i)) +
               R"(,"method":"run/start","params":{"session_id":")" + sids[i] + R"(","agent_input":)" +
               base::json::Marshal(json{{"text", text}}) + R"(,"model":{"provider":"p","model_name":"m"}}})" +
               "\n";
    }
    child.WriteStdin(lines);
    std::vector<std::string> runs;
    for (size_t i = 0; i < sids.size(); ++i) {
      const int id = firstID + static_cast<int>(i);
      EXPECT_TRUE(WaitFor(child, "\"id\":" + std::to_string(id) + ",", Reply(id))) << child.Stdout();
      const std::vector<json>& ms = Decoded(child);
      const int k = Find(ms, Reply(id));
      const bool started = k >= 0 && ms[k].contains("result");
      EXPECT_TRUE(started) << operation << " in session " << i << ": " << (k >= 0 ? ms[k] : json());
      runs.push_back(started ? ms[k]["result"].value("run_id", "") : "");
    }
    return runs;
  }
  // answersOf waits for the end of each run and returns the answer of its host operation. The runs
  // run at once and end in any order, so they are waited for by one deadline: a minute, and three
  // seconds more for each run, as a loaded machine starts their sandboxes one after another (a
  // minute for each run from the end of the one before it left a run that ended last a minute).
  std::vector<json> answersOf(ChildProcess& child, const std::vector<std::string>& runs) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60) + std::chrono::seconds(3) * runs.size();
    std::vector<json> out;
    for (const auto& runID : runs) {
      if (runID.empty() || !WaitFor(child, "stream.end", Event("stream.end", runID), deadline)) {
        ADD_FAILURE() << "run " << runID << " did not end";
        out.push_back(json::object());
        continue;
      }
      std::string last;
      for (const json& m : Decoded(child)) {
        if (!Event("component.end", runID)(m)) continue;
        const std::string content = m["params"].value("full_content", "");
        if (content.starts_with("host: ")) last = content.substr(6);
      }
      out.push_back(base::json::Parse(last).value_or(json::object()));
    }
    return out;
  }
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

// The file a confined command's output went to, once it went to the background, is read by the
// session's file operations by the path the command's answer names, also where their helper
// started before the command's first output (a session's folder of output files that was made only
// then was missing from the helper's sandbox, which refused it: "Read not allowed").
TEST_F(ShellRunE2ETest, TheFileOperationsReadABackgroundCommandsOutputFile) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json before = host(*child, 3, sid, "fs_stat", {{"path", "."}});  // the helper starts
  EXPECT_EQ(before.value("err", "?"), "") << before;
  json first = host(*child, 4, sid, "bash_exec_sandbox", {{"command", "echo early; sleep 2; echo late"}});
  ASSERT_TRUE(first.contains("background_pid")) << first;
  const std::string file = first.value("persisted_file_path", "");
  ASSERT_NE(file, "") << first;
  json done = host(*child, 5, sid, "await_process", {{"task_id", first["background_pid"]}, {"timeout", 30}});
  EXPECT_EQ(done.value("status", ""), "completed") << done;
  json read = host(*child, 6, sid, "fs_read_file", {{"path", file}});
  EXPECT_EQ(read.value("err", ""), "") << read;
  EXPECT_NE(base::json::Marshal(read).find("early\\nlate"), std::string::npos) << read;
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

TEST_F(ShellRunE2ETest, FiftyBackgroundCommandsAndTheirAwaitsAtOnceAllComplete) {
  auto child = Start();
  constexpr int kCommands = 50;
  std::vector<std::string> sids;
  for (int i = 0; i < kCommands; ++i) sids.push_back(session(*child, 10 + i));
  // One command first, so that what the server makes once for its commands (its own Python
  // runtime, which a command waits for, and the sandbox's probes) stands before the fifty start: on
  // a loaded machine it took the first of them past its wait.
  EXPECT_EQ(host(*child, 5, sids[0], "bash_exec", {{"command", "echo warm"}}).value("output", ""), "warm");
  // Each command runs until the test lets go of the gate file's lock, which it waits for (not by
  // looking again and again): it goes to the background at the one-second limit however slow the
  // machine is, and it ends while every await is under way.
  const std::string gate = ws_ + "/gate";
  ::testsupport::FileGate held;
  ASSERT_EQ(held.Hold(gate), "");
  auto started = answersOf(*child, startAll(*child, 100, sids, "bash_exec", [&](size_t i) {
    return json{{"command", "echo start " + std::to_string(i) + " && flock -s '" + gate + "' true && echo end " +
                                std::to_string(i)}};
  }));
  std::set<int64_t> ids;
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(started[i].contains("background_pid")) << i << ": " << started[i];
    ids.insert(started[i]["background_pid"].get<int64_t>());
  }
  EXPECT_EQ(ids.size(), size_t{kCommands}) << "no two tasks share an id";
  const auto awaits = startAll(*child, 200, sids, "await_process", [&](size_t i) {
    return json{{"task_id", started[i]["background_pid"]}, {"timeout", 60}};
  });
  held.Release();
  auto done = answersOf(*child, awaits);
  for (int i = 0; i < kCommands; ++i) {
    EXPECT_EQ(done[i].value("status", ""), "completed") << i << ": " << done[i];
    EXPECT_TRUE(done[i].value("output", "").ends_with("end " + std::to_string(i))) << i << ": " << done[i];
  }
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

// A connector's child that made a session of its own (it left every group the server knows of)
// ends with a server killed with SIGKILL all the same.
TEST_F(ShellRunE2ETest, AConnectorsGrandchildInASessionOfItsOwnEndsWithAKilledServer) {
  auto child = Start();
  const std::string fifo = home_ + "/setsid.ready";
  // The MCP server starts once the grandchild has its session: the check's answer comes after.
  const std::string command = "mkfifo " + fifo + " && setsid sh -c 'echo up > " + fifo + "; exec sleep 300' & " +
                              "read x < " + fifo + "; " +
                              testsupport::FakeMCPCommand({.Mode = "banner", .CountFile = home_ + "/c1.starts"});
  json ok = Call(*child, 2, "connector/check",
                 R"({"connector":{"id":"c1","name":"f","type":"custom","config":{"mode":"stdio","command":)" +
                     base::json::Quote(command) + "}}}");
  ASSERT_TRUE(ok.contains("result")) << ok;
  EXPECT_EQ(ok["result"].value("err", "?"), "") << ok;
  int grandchild = 0;
  for (int pid : adk::sandbox::pty::testing::Descendants(child->Pid())) {
    adk::sandbox::pty::testing::procStat st;
    if (pid != child->Pid() && adk::sandbox::pty::testing::readProcStat(pid, &st) && st.session == pid)
      grandchild = pid;
  }
  ASSERT_NE(grandchild, 0) << "no descendant of the server leads a session of its own";
  child->Signal(SIGKILL);
  (void)child->Wait();
  EXPECT_TRUE(adk::sandbox::pty::testing::WaitAllEnded({grandchild}, std::chrono::seconds(5)));
}

// A server killed with commands in the background leaves their script folders and output files in
// the private temporary folder; the next start removes them, and leaves those of a server that
// still runs (two may share the folder).
TEST_F(ShellRunE2ETest, TheNextStartRemovesWhatAKilledServersCommandsLeftAndNothingOfALiveOne) {
  const std::string tmp = home_ + "/tmp";
  ASSERT_OK(base::fs::MkdirAll(tmp, 0700));
  env_["TMPDIR"] = tmp;
  const std::string priv = tmp + "/quillo";
  // leftovers: the command folders and output files in the private temporary folder.
  auto leftovers = [&] {
    std::set<std::string> out;
    for (const std::string& dir : {priv, priv + "/bash-output"}) {
      auto entries = base::fs::ReadDir(dir);
      if (!entries) continue;
      for (const auto& e : *entries)
        if (e.name.starts_with("quillo-bash-") || e.name.starts_with("bash-output-")) out.insert(e.name);
    }
    return out;
  };
  auto killed = Start();
  const std::string sid = session(*killed, 2);
  for (int i = 0; i < 2; ++i) {
    json bg = host(*killed, 3 + i, sid, "bash_exec", {{"command", "echo started; sleep 300"}});
    ASSERT_TRUE(bg.contains("background_pid")) << bg;
  }
  const std::set<std::string> ofKilled = leftovers();
  // A script folder for each command, and the session's output folder.
  ASSERT_GE(ofKilled.size(), 3u) << ::testing::PrintToString(ofKilled) << " in " << priv;

  auto live = Start();
  const std::string other = session(*live, 2);
  json bg = host(*live, 3, other, "bash_exec", {{"command", "echo started; sleep 300"}});
  ASSERT_TRUE(bg.contains("background_pid")) << bg;
  std::set<std::string> ofLive;
  for (const std::string& name : leftovers())
    if (!ofKilled.contains(name)) ofLive.insert(name);
  ASSERT_GE(ofLive.size(), 2u) << ::testing::PrintToString(ofLive);

  killed->Signal(SIGKILL);
  (void)killed->Wait();
  auto next = Start();  // its start sweeps before it answers the handshake
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(leftovers(), ofLive);
  next->CloseStdin();
  EXPECT_EQ(next->Wait().exitCode, 0);
  live->CloseStdin();
  EXPECT_EQ(live->Wait().exitCode, 0);
}

TEST_F(ShellRunE2ETest, ASandboxedCommandWritesInTheWorkspaceAndNowhereElse) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  // Outside every root of the session: not in the workspace, the data folder or a temporary folder.
  testsupport::OutsideDir outsideDir("shell-e2e");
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
