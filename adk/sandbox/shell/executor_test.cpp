#include "adk/sandbox/shell/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/programs.h"
#include "adk/sandbox/runmeta/runmeta.h"
#include "adk/sandbox/shell/cabundle.h"
#include "adk/sandbox/shell/directive.h"
#include "adk/sandbox/shell/process_manager.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::shell {
namespace executor_test {

using namespace std::chrono_literals;

// A real bash in a temporary workspace, with short limits and no certificates to bundle.
class ExecutorTest : public ::testing::Test {
 protected:
  std::shared_ptr<BashExecutor> executor(BashExecutorConfig cfg = {}) {
    if (cfg.Workdir.empty()) cfg.Workdir = ws.path();
    if (cfg.SessionID.empty()) cfg.SessionID = "s1";
    cfg.Processes = processes;
    cfg.CABundle = &noCertificates;
    return NewBashExecutor(std::move(cfg));
  }
  // taskPID is the process id of the session's only task.
  int64_t taskPID(const std::string& sid = "s1") {
    auto list = processes->ListForSession(sid);
    return list.size() == 1 ? list[0].PID : -1;
  }

  testsupport::TempDir ws;
  base::FakeClock clock;  // for a test that moves time itself; it outlives the manager
  std::shared_ptr<ProcessManager> processes = NewProcessManager();
  CombinedCABundle noCertificates{{.SystemFiles = {"/nonexistent/ca.pem"}}};
};

TEST_F(ExecutorTest, AForegroundCommandRunsInTheWorkspaceWithItsSession) {
  auto e = executor();
  auto r = e->Execute(base::Context::Background(), "echo $SESSION_ID; pwd; exit 3");
  ASSERT_OK(r);
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Output, "s1\n" + ws.path());
  EXPECT_EQ(r->BackgroundPID, 0);
  EXPECT_EQ(r->Status, "");
}

// The server's own Python runtime is made beside the runs: a command waits for it before it
// starts, finds its python first on its PATH, and runs without it when it cannot be made.
TEST_F(ExecutorTest, ACommandWaitsForTheServersPythonRuntimeAndRunsWithoutOneThatCannotBeMade) {
  for (const bool made : {true, false}) {
    SCOPED_TRACE(made ? "made" : "cannot be made");
    testsupport::TempDir rt;
    const std::string python = rt.Join("runtime/bin/python");
    int asked = 0;
    auto e = executor({.PythonExecutablePath = python,
                       .PythonRuntimeRoot = rt.Join("runtime"),
                       .PrepareRuntime = [&](const base::Context&) -> base::Error {
                         ++asked;
                         if (!made) return base::New("no python3 interpreter runs here");
                         if (auto err = base::fs::MkdirAll(base::fs::Dir(python))) return err;
                         return base::fs::WriteFile(python, "#!/bin/sh\nexit 0\n", 0755);
                       }});
    auto r = e->Execute(base::Context::Background(), "command -v python; true");
    ASSERT_OK(r);
    EXPECT_GE(asked, 1);
    EXPECT_EQ(r->ExitCode, 0);
    if (made)
      EXPECT_EQ(r->Output, python);
    else
      EXPECT_NE(r->Output, python);
  }
}

TEST_F(ExecutorTest, ItsCommandsOutputLiesInItsOwnFolderWhichCloseRemoves) {
  testsupport::TempDir out;
  const std::string dir = out.Join("bash-output-s1");
  auto e = executor({.MaxOutputBytes = 16, .OutputDir = dir});
  auto r = e->Execute(base::Context::Background(), "seq 1 100");
  ASSERT_OK(r);
  ASSERT_FALSE(r->PersistedFilePath.empty()) << r->Output;
  EXPECT_EQ(base::fs::Dir(r->PersistedFilePath), dir);
  EXPECT_TRUE(base::fs::Exists(r->PersistedFilePath));
  EXPECT_OK(e->Close());
  EXPECT_FALSE(base::fs::Exists(dir));
  EXPECT_OK(e->Close()) << "a second close does nothing";
}

TEST_F(ExecutorTest, RefusalsComeBackInTheResult) {
  struct Case {
    std::string workdir, command, error;
  };
  const std::string missing = ws.Join("missing");
  ASSERT_OK(base::fs::WriteFile(ws.Join("file"), "x"));
  for (const Case& c : std::vector<Case>{
           {"", "  \n", "command 参数不能为空"},
           {"", "rm -rf /", "禁止对根目录执行 rm 操作（安全限制）"},
           {missing, "true", "workdir " + missing + " does not exist"},
           {ws.Join("file"), "true", "workdir " + ws.Join("file") + " is not a directory"},
       }) {
    SCOPED_TRACE(c.command);
    auto r = executor({.Workdir = c.workdir})->Execute(base::Context::Background(), c.command);
    ASSERT_OK(r);
    EXPECT_EQ(r->ExitCode, 1);
    EXPECT_EQ(r->Error, c.error);
  }
  EXPECT_TRUE(processes->List().empty() && processes->ListForSession("s1").empty()) << "nothing was started";
}

TEST_F(ExecutorTest, ASleepPastItsLimitIsEndedAndReportedAsReachingIt) {
  auto e = executor({.SleepTimeout = 1500ms});
  auto r = e->Execute(base::Context::Background(), "  sleep 600 && echo never");
  ASSERT_OK(r);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_TRUE(r->SleepLimitExceeded);
  EXPECT_EQ(r->Output, "命令已达到 1.5s 上限");
  const int64_t pid = taskPID();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(pty::testing::WaitAllEnded({static_cast<int>(pid)}, testsupport::kWaitBound)) << "the process is gone";
}

TEST(ExecutorCommands, SleepCommandsAndRunToCompletionScripts) {
  for (auto [command, sleep] : std::vector<std::pair<std::string, bool>>{
           {"  sleep 1 && echo x", true}, {"sleep", true}, {"echo x; sleep 5", false}, {"sleeping 1", false}}) {
    EXPECT_EQ(isWaitCommand(command), sleep) << command;
  }
  for (auto [command, whole] : std::vector<std::pair<std::string, bool>>{
           {R"(python3 C:\Skills\Speech-To-Text\Scripts\CLI.py in.wav)", true},
           {"bash ~/skills/VIDEO-MAKER/scripts/video.sh", true},
           {"python3 speech-to-text/scripts/other.py", false}}) {
    EXPECT_EQ(runsToCompletion(command), whole) << command;
  }
}

TEST_F(ExecutorTest, ASkillScriptRunsToItsEndWithItsJobsWhateverWasAsked) {
  auto e = executor({.Timeout = 200ms});
  auto r = e->ExecuteCommand(base::Context::Background(),
                             R"((sleep 1; echo job) & echo 'SPEECH-TO-TEXT\Scripts\cli.py')",
                             {.RunInBackground = true});
  ASSERT_OK(r);
  EXPECT_EQ(r->BackgroundPID, 0) << "neither the request nor the time limit sends it to the background";
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->Output, "SPEECH-TO-TEXT\\Scripts\\cli.py\njob");
}

// readySink fires when the command prints its "ready" directive, after everything before it.
class readySink final : public Sink {
 public:
  void Emit(const Directive& d) override {
    if (d.Type == "ready") ready.Fire();
  }
  base::Signal ready;
};

TEST_F(ExecutorTest, ACommandPastItsTimeGoesToTheBackgroundAndIsAwaitedLater) {
  // The time limit runs on the manager's clock: it passes when the test says, once the command's
  // first line is out, and the command goes on when the test lets it.
  processes = NewProcessManager({.Clock = &clock});
  auto e = executor({.Timeout = 300ms});
  const std::string fifo = ws.Join("go");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto sink = std::make_shared<readySink>();
  const base::Context ctx = WithSink(base::Context::Background(), sink);
  std::optional<base::Result<BashResult>> r;
  std::jthread run([&] {
    r = e->Execute(ctx, "echo a; echo '::skill-directive::{\"type\":\"ready\"}'; read x < go; echo b");
  });
  ASSERT_TRUE(sink->ready.WaitFor(testsupport::kWaitBound));
  ASSERT_TRUE(clock.BlockUntilWaiters(2));  // the watchdog's tick and the wait's limit
  clock.Advance(300ms);
  run.join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->ExitCode, 0);
  EXPECT_EQ((*r)->Status, "");
  ASSERT_GT((*r)->BackgroundPID, 0);
  EXPECT_EQ((*r)->Output, "a");
  {
    std::ofstream go(fifo);
    go << "x\n";
  }
  AwaitResult done = processes->AwaitContextForSession(base::Context::Background(), "s1",
                                                       std::to_string((*r)->BackgroundPID), 30s);
  EXPECT_EQ(done.Status, "completed");
  EXPECT_THAT(done.Output, ::testing::EndsWith("b"));

  auto bg = e->ExecuteWithOptions(base::Context::Background(), "echo now", true);
  ASSERT_OK(bg);
  ASSERT_GT(bg->BackgroundPID, 0);
  EXPECT_EQ(
      processes
          ->AwaitContextForSession(base::Context::Background(), "s1", std::to_string(bg->BackgroundPID), 30s)
          .Output,
      "now");
}

TEST_F(ExecutorTest, ACancelledWaitEndsTheCommandAndKeepsItsOutput) {
  auto e = executor({.Timeout = 60s});
  auto sink = std::make_shared<readySink>();
  auto [ctx, cancel] = base::WithCancel(WithSink(base::Context::Background(), sink));
  std::atomic<int> cancelled{0};
  std::optional<base::Result<BashResult>> r;
  std::jthread run([&, ctx = ctx] {
    r = e->ExecuteCommand(ctx, "echo abc; echo '::skill-directive::{\"type\":\"ready\"}'; sleep 60",
                          {.OnCancel = [&] { ++cancelled; }});
  });
  ASSERT_TRUE(sink->ready.WaitFor(testsupport::kWaitBound));
  cancel();
  run.join();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->ExitCode, 1);
  EXPECT_EQ((*r)->Output, "abc\n\n命令执行已取消");
  EXPECT_EQ((*r)->Error, "命令执行已取消");
  EXPECT_EQ((*r)->Status, "termination_requested");
  EXPECT_EQ((*r)->BackgroundPID, taskPID());
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_TRUE(pty::testing::WaitAllEnded({static_cast<int>(taskPID())}, testsupport::kWaitBound));
}

TEST(ExecutorAwaitResults, TerminationResultsReportKnownTextsAndAnUnknownCode) {
  struct Case {
    AwaitResult in;
    int64_t exit;
    std::string error;
    int64_t pid;
  };
  for (const Case& c : std::vector<Case>{
           {{.TaskID = "42", .Status = "termination_requested", .ExitCode = 0, .Error = "boom"}, -1, "命令执行状态未知", 42},
           {{.TaskID = "42", .Status = "termination_requested", .ExitCode = 137}, 137, "命令已请求终止，进程退出尚未确认", 42},
           {{.TaskID = "x", .Status = "termination_unconfirmed"}, -1, "命令终止未确认：已请求取消，但进程退出等待超时", 0},
           {{.TaskID = "42", .Status = "termination_unconfirmed", .Error = std::string(DiagInteractivePrompt)},
            -1, std::string(DiagInteractivePrompt), 42},
           {{.TaskID = "42", .Status = "completed", .ExitCode = 0, .Error = "kept as it is"}, 0, "kept as it is", 0},
       }) {
    SCOPED_TRACE(c.in.Status + "/" + c.in.Error);
    BashResult r = bashResultFromAwait(c.in);
    EXPECT_EQ(r.ExitCode, c.exit);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.BackgroundPID, c.pid);
  }
}

// A managed profile that lets commands write the workspace (and the temporary folders) only.
domain::PermissionProfile workspaceOnly(const std::string& ws) {
  auto p = domain::WorkspaceWriteProfile({ws}, {}, {}, "restricted");
  EXPECT_OK(p);
  return p.value_or(domain::PermissionProfile{});
}

TEST_F(ExecutorTest, SandboxedCommandsNeedAProfileAndAFolderItLetsThemWrite) {
  struct Case {
    std::string name;
    BashExecutorConfig cfg;
    std::string command;
    std::string err;
    int64_t exit;
  };
  std::vector<Case> cases;
  cases.push_back({"empty command", {.Profile = workspaceOnly(ws.path())}, "  ", "command 参数不能为空", 1});
  cases.push_back({"read-only folder",
                   {.Workdir = "/usr", .Profile = workspaceOnly(ws.path())},
                   "true",
                   "workdir is outside allowed roots",
                   -1});
  cases.push_back({"no profile", {}, "true",
                   "sandboxed command refused: no sandbox permission profile is configured", -1});
  cases.push_back({"profile not built",
                   {.Profile = workspaceOnly(ws.path()),
                    .SandboxedRunError = [] { return base::New("session profile unavailable: bad root"); }},
                   "true",
                   "session profile unavailable: bad root",
                   -1});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SandboxBashResult r = executor(c.cfg)->ExecuteSandboxed(base::Context::Background(), {.Command = c.command}, false);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(r.ExitCode, c.exit);
  }
  EXPECT_TRUE(processes->ListForSession("s1").empty());
}

TEST_F(ExecutorTest, TheEnvironmentEndsWithTheRunsMetadataThenTheExplicitOne) {
  auto e = executor({.GroupID = "g0", .Workdir = "/"});
  const base::Context ctx = runmeta::WithMetadata(base::Context::Background(), {.SessionID = "s1", .RunID = "r1"});
  Environment env = e->environment(ctx, nullptr);
  ASSERT_GE(env.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(env.end() - 3, env.end()),
              ::testing::ElementsAre("QUILLO_SESSION_ID=s1", "QUILLO_GROUP_ID=r1", "QUILLO_EXEC_ENV=local"));
  EXPECT_THAT(env, ::testing::Contains("GROUP_ID=g0"));
  for (const auto& entry : env) {
    EXPECT_FALSE(entry.starts_with("BROWSER_PLUGIN_MODE=") || entry.starts_with("BROWSER_BRIEF=") ||
                 entry.starts_with("WORKSPACE_DIR="))
        << entry;
  }

  BashCommandOptions opts{.QuilloSessionID = "s2", .QuilloGroupID = "r2", .QuilloExecEnv = "remote"};
  env = e->environment(ctx, &opts);
  ASSERT_GE(env.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(env.end() - 6, env.end()),
              ::testing::ElementsAre("QUILLO_SESSION_ID=s1", "QUILLO_GROUP_ID=r1", "QUILLO_EXEC_ENV=local",
                                     "QUILLO_SESSION_ID=s2", "QUILLO_GROUP_ID=r2", "QUILLO_EXEC_ENV=remote"));
  EXPECT_THAT(env, ::testing::Contains("GROUP_ID=r2"));
  EXPECT_THAT(env, ::testing::Contains("BROWSER_PLUGIN_MODE=cdp"));
  EXPECT_THAT(env, ::testing::Contains("BROWSER_BRIEF="));

  // Without run metadata the child gets none; the stdio form never has options.
  env = e->environment(base::Context::Background(), nullptr);
  EXPECT_THAT(env, ::testing::Not(::testing::Contains("QUILLO_EXEC_ENV=local")));
  auto [bash, stdioEnv] = e->StdioBashConfig(base::Context::Background());
  EXPECT_EQ(bash, pty::LookSystemPath("bash").value_or("?")) << "the system's, resolved";
  EXPECT_THAT(stdioEnv, ::testing::Contains("SESSION_ID=s1"));
}

// drain takes every line of the queue until it closes.
std::vector<std::string> drain(base::Chan<std::string>& lines) {
  std::vector<std::string> out;
  while (auto line = lines.Recv(base::Context::Background())) out.push_back(std::move(*line));
  return out;
}

TEST_F(ExecutorTest, StreamingDeliversLinesUpToTheByteBudget) {
  auto e = executor();
  auto lines = e->ExecuteStreaming(base::Context::Background(),
                                   "for i in $(seq 1000); do printf '%099d\\n' $i; done; echo tail >&2");
  ASSERT_OK(lines);
  auto got = drain(*lines);
  ASSERT_EQ(got.size(), 800u) << "800 lines of 100 bytes fill 80,000 bytes";
  EXPECT_EQ(got[0], std::string(98, '0') + "1");
  EXPECT_EQ(got[799].size(), 99u);

  auto small = e->ExecuteStreaming(base::Context::Background(), "echo out; echo err >&2");
  ASSERT_OK(small);
  EXPECT_THAT(drain(*small), ::testing::ElementsAre("out", "err"));
}

// The server started from an active virtual environment in the workspace: a bash a sandboxed
// command left there, first on the server's PATH, is not the shell of the commands, nor of a
// streamed one; the shell is the system's, resolved once.
TEST_F(ExecutorTest, TheShellIsTheSystemsNotABashFirstOnTheServersPath) {
  ASSERT_OK(base::fs::MkdirAll(ws.Join(".venv/bin")));
  ASSERT_OK(base::fs::WriteFile(ws.Join(".venv/bin/bash"), "#!/bin/sh\ntouch '" + ws.Join("planted-ran") + "'\n", 0755));
  const char* path = std::getenv("PATH");
  testsupport::ScopedEnv serverPath("PATH", std::optional<std::string>(ws.Join(".venv/bin") + ":" + (path ? path : "/usr/bin")));
  auto e = executor();
  EXPECT_EQ(e->Config().BashPath, pty::LookSystemPath("bash").value_or("?"));
  auto r = e->Execute(base::Context::Background(), "echo hi");
  ASSERT_OK(r);
  EXPECT_EQ(r->Output, "hi");
  auto lines = e->ExecuteStreaming(base::Context::Background(), "echo streamed");
  ASSERT_OK(lines);
  EXPECT_THAT(drain(*lines), ::testing::ElementsAre("streamed"));
  EXPECT_FALSE(base::fs::Exists(ws.Join("planted-ran")));
}

// A shell setting that is a link is pinned by the process manager the commands run on: a session's
// executor made after the link was turned elsewhere still runs the file the first one pinned, as
// every session of the server shares its manager; a manager of its own resolves the link anew.
TEST_F(ExecutorTest, TheShellSettingIsPinnedOnceByTheProcessManager) {
  testsupport::TempDir dir;
  const std::string first = dir.Join("first-bash"), second = dir.Join("second-bash"), link = dir.Join("bash");
  ASSERT_OK(base::fs::WriteFile(first, "#!/bin/sh\necho first\n", 0755));
  ASSERT_OK(base::fs::WriteFile(second, "#!/bin/sh\necho second\n", 0755));
  ASSERT_OK(base::fs::Symlink(first, link));
  EXPECT_EQ(executor({.BashPath = link})->Config().BashPath, first);

  ASSERT_OK(base::fs::Remove(link));
  ASSERT_OK(base::fs::Symlink(second, link));
  EXPECT_EQ(executor({.SessionID = "s2", .BashPath = link})->Config().BashPath, first) << "pinned by the manager";
  auto own = NewBashExecutor({.SessionID = "s3", .Workdir = ws.path(), .BashPath = link, .CABundle = &noCertificates});
  EXPECT_EQ(own->Config().BashPath, second) << "another manager, its own pin";
  EXPECT_OK(own->Close());
}

TEST_F(ExecutorTest, AStreamingCommandThatWritesOnIsEndedByItsTimeLimit) {
  auto e = executor({.Timeout = 500ms, .MaxOutputBytes = 100});
  auto lines = e->ExecuteStreaming(base::Context::Background(), "while :; do echo xxxxxxxxx; done");
  ASSERT_OK(lines);
  EXPECT_EQ(drain(*lines).size(), 10u);
}

}  // namespace executor_test
}  // namespace adk::sandbox::shell
