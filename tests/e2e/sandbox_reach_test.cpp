// Whole-program tests of what makes the sandbox and what runs outside it: a bwrap that a user (or a
// confined command) put in a folder on the server's PATH never runs, and commands stay confined;
// an approved command, which runs unconfined under an init of its own, can neither trace nor write
// that init or the server, and the init ends when the server is killed; a confined command's
// environment is an allow-list of the server's, with none of the credentials whose names no filter
// of fragments would catch. Run as root and as an ordinary user, with the real bubblewrap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "tests/e2e/runner_host_test_support.h"
#include "testsupport/outside_dir.h"
#include "testsupport/wait.h"

namespace tests::e2e {
namespace {

namespace ptest = adk::sandbox::pty::testing;

// The credential-like variables of the server's environment that a filter of name fragments let
// through, each with a value of its kind.
const std::vector<std::pair<std::string, std::string>> kUnfilteredSecrets = {
    {"DATABASE_URL", "postgres://app:pw-db@db.invalid/app"},
    {"GITHUB_PAT", "ghp_e2e"},
    {"NPM_AUTH", "npm-e2e"},
    {"MYSQL_PWD", "mysql-e2e"},
    {"SENTRY_DSN", "https://key-e2e@sentry.invalid/1"},
    {"HTTPS_PROXY", "user:pw-proxy@proxy.invalid:3128"},
    {"DOCKER_AUTH_CONFIG", "{\"auths\":{}}"},
    {"CI_JOB_JWT", "jwt-e2e"},
    {"PGPASS", "pg-e2e"},
    {"SLACK_WEBHOOK_URL", "https://hooks.invalid/T/B/x"},
    {"REDIS_URL", "redis://:pw-redis@redis.invalid:6379"},
    {"HF_AUTH", "hf-e2e"},
    {"BEARER", "bearer-e2e"},
    {"NETRC_PASS", "netrc-e2e"},
    // Named like the locale's variables, or a proxy whose URL carries a token in its query.
    {"LC_API_TOKEN", "lc-e2e"},
    {"LCOV_TOKEN", "lcov-e2e"},
    {"ALL_PROXY", "http://proxy.invalid:3128/?access_token=tok-e2e"},
};

class SandboxReachE2ETest : public RunnerHostTest {
 protected:
  std::string sandboxExtra() override { return R"(,"environment_allowlist":["GOPATH"])"; }
  void SetUp() override {
    const auto& support = adk::sandbox::manager::testing::ProbeBwrap();
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    RunnerHostTest::SetUp();
  }

  // initsOf are the inits the server started for unconfined commands: its children that run the
  // init program.
  static std::vector<int> initsOf(int server) {
    std::vector<int> found;
    ptest::forEachProcess([&](int pid, const ptest::procStat& st) {
      if (st.ppid != server || st.state == 'Z') return;
      std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
      std::string comm;
      if (std::getline(f, comm) && comm.size() > 6 && std::string_view("quillo-process-init").starts_with(comm))
        found.push_back(pid);
    });
    return found;
  }
};

TEST_F(SandboxReachE2ETest, ABwrapOnTheServersPathNeverRunsAndCommandsStayConfined) {
  // A writable folder first on the server's PATH, as ~/.local/bin is once it exists, with a
  // bwrap that would run the command as it is.
  const std::string bin = home_ + "/.local/bin";
  ASSERT_OK(base::fs::MkdirAll(bin));
  const std::string marker = home_ + "/fake-bwrap-ran";
  ASSERT_OK(base::fs::WriteFile(bin + "/bwrap",
                                "#!/bin/sh\ntouch '" + marker +
                                    "'\nwhile [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"\n",
                                0755));
  const char* path = std::getenv("PATH");
  env_["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  testsupport::OutsideDir outsideDir("reach-e2e");
  ASSERT_FALSE(outsideDir.path().empty());
  const std::string outside = outsideDir.path();
  auto child = Start();
  const std::string sid = session(*child, 2);
  for (int id : {3, 4}) {
    json out = host(*child, id, sid, "bash_exec_sandbox",
                    {{"command", "{ echo out > '" + outside + "/x.txt'; } 2>/dev/null || echo refused"}});
    EXPECT_EQ(out.value("err", "?"), "") << out;
    EXPECT_TRUE(out.value("output", "").starts_with("refused")) << out;
    EXPECT_FALSE(base::fs::Exists(outside + "/x.txt")) << out;
  }
  EXPECT_FALSE(base::fs::Exists(marker)) << "the bwrap on the PATH ran";
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

TEST_F(SandboxReachE2ETest, AnApprovedCommandCannotTraceOrWriteItsInitOrTheServer) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  const std::string server = std::to_string(child->Pid());
  // The probe tries each target: PTRACE_ATTACH, then opening its memory for writing (where the
  // kernel checks the right to).
  const std::string probe =
      "import ctypes, os, sys\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]\n"
      "for name, pid in (('init', 1), ('server', int(sys.argv[1]))):\n"
      "    r = libc.ptrace(16, pid, None, None)\n"
      "    print(name, 'attach', 'done' if r == 0 else 'refused')\n"
      "    try:\n"
      "        f = open('/proc/%d/mem' % pid, 'r+b', buffering=0)\n"
      "    except OSError:\n"
      "        print(name, 'mem refused')\n"
      "    else:\n"
      "        print(name, 'mem opened'); f.close()\n";
  ASSERT_OK(base::fs::WriteFile(ws_ + "/probe.py", probe));
  json out = host(*child, 3, sid, "bash_exec", {{"command", "/usr/bin/python3 probe.py " + server}});
  EXPECT_EQ(out.value("exit_code", -9), 0) << out;
  const std::string text = out.value("output", "");
  for (const char* refused : {"init attach refused", "init mem refused", "server attach refused", "server mem refused"})
    EXPECT_NE(text.find(refused), std::string::npos) << refused << " in " << text;
  EXPECT_EQ(text.find("done"), std::string::npos) << text;
  EXPECT_EQ(text.find("opened"), std::string::npos) << text;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// The server's guard process kills the groups of its children when the server ends; with the guard
// gone first, nothing but the init's own parent-death signal is left to end the command.
TEST_F(SandboxReachE2ETest, TheInitOfAnApprovedCommandEndsWhenTheServerIsKilledWithoutItsGuard) {
  auto child = Start();
  const std::string sid = session(*child, 2);
  json bg = host(*child, 3, sid, "bash_exec", {{"command", "echo started; sleep 300"}});
  ASSERT_TRUE(bg.contains("background_pid")) << bg;
  // The command's init: the one with the shell and its sleep below it.
  std::vector<int> below;
  for (int init : initsOf(child->Pid())) {
    if (auto d = ptest::Descendants(init); d.size() >= 3) below = d;
  }
  ASSERT_FALSE(below.empty()) << "no init program with the command below the server";
  // The guard: the server's child that runs the server's own program.
  auto cmdline = [](int pid) { return base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or(""); };
  const std::string server = cmdline(child->Pid());
  int guard = 0;
  ptest::forEachProcess([&](int pid, const ptest::procStat& st) {
    if (st.ppid == child->Pid() && st.state != 'Z' && st.pgrp == pid && cmdline(pid) == server) guard = pid;
  });
  ASSERT_GT(guard, 0) << "no guard process below the server";
  ASSERT_EQ(::kill(guard, SIGKILL), 0);
  ASSERT_TRUE(ptest::WaitAllEnded({guard}, testsupport::kWaitBound));
  child->Signal(SIGKILL);
  (void)child->Wait();
  // Nothing but the init's parent-death signal ends it now.
  EXPECT_TRUE(ptest::WaitAllEnded(below, testsupport::kWaitBound));
}

TEST_F(SandboxReachE2ETest, AConfinedCommandInheritsTheAllowListAndNoneOfTheOtherSecrets) {
  for (const auto& [k, v] : kUnfilteredSecrets) env_[k] = v;
  const std::map<std::string, std::string> allowed = {
      {"USER", "e2e-user"},   {"LOGNAME", "e2e-user"},  {"SHELL", "/bin/sh"},
      {"TERM", "xterm-e2e"},  {"TZ", "Europe/Berlin"},  {"LC_TIME", "C.UTF-8"},
      {"GOPATH", "/opt/go"},  {"HTTP_PROXY", "http://proxy.invalid:3128"},
      {"NO_PROXY", "127.0.0.1,localhost"}};
  for (const auto& [k, v] : allowed) env_[k] = v;
  env_["no_proxy"] = "127.0.0.1,localhost";  // the server's own calls go to the local fakes
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "bash_exec_sandbox", {{"command", "env"}});
  EXPECT_EQ(out.value("err", "?"), "") << out;
  const std::string text = "\n" + out.value("output", "") + "\n";
  for (const auto& [k, v] : kUnfilteredSecrets) EXPECT_EQ(text.find("\n" + k + "="), std::string::npos) << k;
  for (const auto& [k, v] : allowed) {
    // Where the sandbox has a network of its own its proxy is the server's, which its variables name.
    const bool proxy = k.ends_with("_PROXY");
    EXPECT_NE(text.find("\n" + k + "=" + (proxy ? "" : v + "\n")), std::string::npos) << k;
  }
  for (const char* k : {"PATH", "HOME", "LANG", "TMPDIR", "TMP_QU_UUID"})
    EXPECT_NE(text.find(std::string("\n") + k + "="), std::string::npos) << k;
  // A confined cell inherits the same.
  json cell = host(*child, 4, sid, "python_exec_sandbox",
                   {{"code", "import os\nfor k, v in sorted(os.environ.items()): print(k + '=' + v)\n"}});
  const std::string cellText = "\n" + cell.value("output", "") + "\n";
  EXPECT_NE(cellText.find("\nLC_TIME=C.UTF-8\n"), std::string::npos) << cell;
  for (const auto& [k, v] : kUnfilteredSecrets) EXPECT_EQ(cellText.find("\n" + k + "="), std::string::npos) << k;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

// A TZ that holds no time zone is some value of the server's, smuggled under the name: neither a
// command nor a cell gets it.
TEST_F(SandboxReachE2ETest, ATimeZoneVariableThatHoldsNoZoneIsDropped) {
  env_["TZ"] = "sk-live-e2e-0123456789";
  auto child = Start();
  const std::string sid = session(*child, 2);
  json out = host(*child, 3, sid, "bash_exec_sandbox", {{"command", "echo \"tz=${TZ-unset}\""}});
  EXPECT_EQ(out.value("output", ""), "tz=unset") << out;
  json cell = host(*child, 4, sid, "python_exec_sandbox", {{"code", "import os\nprint('tz=' + os.environ.get('TZ', 'unset'))"}});
  EXPECT_EQ(cell.value("output", ""), "tz=unset\n") << cell;
  child->CloseStdin();
  EXPECT_EQ(child->Wait().exitCode, 0);
}

}  // namespace
}  // namespace tests::e2e
