// Whole-program tests of the Python workers: quillo configured with a Python runtime the test
// made runs notebook cells in the session's full-access worker and sandboxed cells in its managed
// worker, and many sessions' cells at once with no thread for any worker.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "tests/e2e/python_venv.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/outside_dir.h"
#include "testsupport/process_gauge.h"

namespace tests::e2e {
namespace {

// readLines reads from fd until it has seen want line feeds; false past the bound.
bool readLines(int fd, int want, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int seen = 0;
  while (seen < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t i = 0; i < n; ++i) seen += buf[i] == '\n';
  }
  return true;
}

class PythonRunE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonRuntime("python", false);
    return "," + rt.SandboxKeys();
  }
  void SetUp() override {
    RunnerHostTest::SetUp();
    const E2EPython& rt = E2EPythonRuntime("python", false);
    ASSERT_EQ(rt.error, "");
  }
  // answerOf is the answer of the host operation that a finished run ran.
  json answerOf(ChildProcess& child, const std::string& runID) {
    std::string last;
    for (const json& m : Decoded(child)) {
      if (!Event("component.end", runID)(m)) continue;
      const std::string content = m["params"].value("full_content", "");
      if (content.starts_with("host: ")) last = content.substr(6);
    }
    return base::json::Parse(last).value_or(json());
  }
};

TEST_F(PythonRunE2ETest, ANotebookCellKeepsItsStateForTheNext) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json first = host(*child, 3, sid, "jupyter_exec", {{"code", "x = 1"}});
  EXPECT_EQ(first.value("err", "?"), "") << first;
  json second = host(*child, 4, sid, "jupyter_exec", {{"code", "print(x)"}});
  EXPECT_EQ(second.value("err", "?"), "") << second;
  EXPECT_EQ(second.value("output", ""), "1\n") << second;
  EXPECT_EQ(second["images"], json::array()) << second;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(PythonRunE2ETest, ASandboxedCellWritesInTheWorkspaceAndNowhereElse) {
  const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  // Outside every root of the session: not in the workspace, the data folder or a temporary folder.
  testsupport::OutsideDir outsideDir("python-e2e");
  ASSERT_FALSE(outsideDir.path().empty());
  const std::string outside = outsideDir.path();
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string code = "import os\nopen(os.path.join(os.environ['WORKSPACE_DIR'], 'inside.txt'), 'w').write('in')\n"
                           "try:\n    open('" + outside + "/x.txt', 'w').write('out')\n    print('escaped')\n"
                           "except OSError:\n    print('confined')\n";
  json out = host(*child, 3, sid, "python_exec_sandbox", {{"code", code}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  EXPECT_EQ(out.value("output", ""), "confined\n") << out;
  EXPECT_TRUE(base::fs::Exists(ws_ + "/inside.txt")) << out;
  EXPECT_FALSE(base::fs::Exists(outside + "/x.txt")) << out;
  // The worker outlives the run that started it.
  json again = host(*child, 4, sid, "python_exec_sandbox", {{"code", "print('again')"}});
  EXPECT_EQ(again.value("output", ""), "again\n") << again;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// Each cell says it runs on one named pipe and waits on another until the test closes it, so that
// all of them run at once while the server's threads are counted.
TEST_F(PythonRunE2ETest, FortySessionsCellsRunningAtOnceTakeNoThreadForTheirWorkers) {
  constexpr int kCells = 40;
  const std::string started = ws_ + "/started", release = ws_ + "/release";
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // Held open for reading and writing: a cell's opens never wait, and its read of the release
  // waits until the test closes its end.
  const int startedFd = ::open(started.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int releaseFd = ::open(release.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(startedFd, 0);
  ASSERT_GE(releaseFd, 0);

  auto child = Start();
  int id = 2;
  std::vector<std::string> sids;
  for (int i = 0; i < kCells; ++i) sids.push_back(session(*child, id++));
  // One cell first: the runtime is made and the server's loops run.
  json warm = host(*child, id++, sids[0], "jupyter_exec", {{"code", "print('warm')"}});
  ASSERT_EQ(warm.value("output", ""), "warm\n") << warm;
  const int before = ::testsupport::Threads(child->Pid());
  ASSERT_GT(before, 0);

  const std::string code = "import os\n"
                           "r = os.open('" + release + "', os.O_RDONLY)\n"
                           "with open('" + started + "', 'w') as f:\n    f.write('up\\n')\n"
                           "os.read(r, 1)\n"
                           "print('released')\n";
  std::vector<std::string> runs;
  for (const std::string& sid : sids) {
    const std::string text = "host jupyter_exec " + base::json::Marshal(json{{"code", code}});
    json reply = Call(*child, id++, "run/start",
                      R"({"session_id":")" + sid + R"(","agent_input":)" + base::json::Marshal(json{{"text", text}}) +
                          R"(,"model":{"provider":"p","model_name":"m"}})");
    ASSERT_TRUE(reply.contains("result")) << reply;
    runs.push_back(reply["result"]["run_id"]);
  }
  // Forty workers start: a generous bound for a loaded machine.
  ASSERT_TRUE(readLines(startedFd, kCells, std::chrono::seconds(240))) << child->Stdout();
  const int during = ::testsupport::Threads(child->Pid());
  ::close(std::exchange(releaseFd, -1));
  // Released at once, the cells end in any order: waited for by one deadline for them all.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(120) + std::chrono::seconds(3) * kCells;
  for (const std::string& run : runs) {
    ASSERT_TRUE(WaitFor(*child, "stream.end", Event("stream.end", run), deadline)) << run;
    json out = answerOf(*child, run);
    EXPECT_EQ(out.value("err", "?"), "") << out;
    EXPECT_EQ(out.value("output", ""), "released\n") << out;
  }
  // While all forty ran, each held what any run of a host operation holds (its run and the
  // operation's task), and nothing for its worker: a worker's replies are read on the process loop
  // and handled by the operation's own task.
  EXPECT_LT(during - before, 2 * kCells + 20) << "threads before: " << before << ", during: " << during;
  ::close(startedFd);
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The fixture's runtime sees the distribution's packages, matplotlib among them, and the user's
// home lies outside every root of the session, as on a desktop (a home in /tmp would be the
// session's own /tmp in the sandbox, and writable).
class PythonPackagesE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override {
    const E2EPython& rt = E2EPythonRuntime("dist-python", true);
    return "," + rt.SandboxKeys();
  }
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    const E2EPython& rt = E2EPythonRuntime("dist-python", true);
    ASSERT_EQ(rt.error, "");
    auto probe =
        adk::sandbox::pty::Spawn({.Program = rt.exe, .Args = {"-c", "import matplotlib"}, .Cwd = "/"});
    ASSERT_TRUE(probe.has_value());
    if ((*probe)->Wait(base::Context::Background()))
      GTEST_SKIP() << "matplotlib is not installed (python3-matplotlib)";
    ASSERT_FALSE(userHome_.path().empty());
    RunnerHostTest::SetUp();
    env_["HOME"] = userHome_.path();
  }
  testsupport::OutsideDir userHome_{"python-home"};
};

// matplotlib makes its folder of configuration and font cache at import, in ~/.config unless
// MPLCONFIGDIR names one; a confined program may not write there, and matplotlib then warns and
// makes a temporary folder every time, building its font cache anew. In the sandbox its folder is
// the session's own: a confined cell's import warns of nothing and leaves the font cache there, and
// the next import, a confined command's in a new interpreter, finds it there, without a warning
// either.
TEST_F(PythonPackagesE2ETest, MatplotlibKeepsItsFolderInTheSessionsOwnPlace) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string probe =
      "import glob, io, logging, os, tempfile\n"
      "seen = io.StringIO()\n"
      "logging.getLogger('matplotlib').addHandler(logging.StreamHandler(seen))\n"
      "import matplotlib\n"
      "print('dir', matplotlib.get_configdir())\n"
      "print('fonts', len(glob.glob(os.path.join(matplotlib.get_cachedir(), 'fontlist-*.json'))))\n"
      "print('temporary', len(glob.glob(os.path.join(tempfile.gettempdir(), 'matplotlib-*'))))\n"
      "print('warned', repr(seen.getvalue()))\n";
  json cell =
      host(*child, 3, sid, "python_exec_sandbox", {{"code", probe + "import matplotlib.font_manager\n"}});
  EXPECT_EQ(cell.value("err", "?"), "") << cell;
  const std::string first = cell.value("output", "");
  EXPECT_NE(first.find("temporary 0\nwarned ''\n"), std::string::npos) << cell;
  const size_t at = first.find("dir "), end = first.find('\n', at);
  ASSERT_NE(at, std::string::npos) << cell;
  const std::string dir = first.substr(at + 4, end - at - 4);
  EXPECT_FALSE(base::fs::Base(dir).starts_with("matplotlib-")) << "a temporary folder: " << dir;
  EXPECT_TRUE(dir.starts_with(home_ + "/state/")) << "not the session's own: " << dir;

  // A new interpreter, in a command: its import finds the font cache the cell left.
  std::string script = "python3 - <<'EOF' 2>&1\n" + probe + "EOF\n";
  json command = host(*child, 4, sid, "bash_exec_sandbox", {{"command", script}});
  EXPECT_EQ(command.value("exit_code", -9), 0) << command;
  EXPECT_EQ(command.value("output", ""), "dir " + dir + "\nfonts 1\ntemporary 0\nwarned ''") << command;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
