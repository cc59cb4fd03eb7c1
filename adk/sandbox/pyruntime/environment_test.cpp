#include "adk/sandbox/pyruntime/environment.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "base/strings.h"

namespace adk::sandbox::pyruntime {
namespace {

std::vector<std::string> withKey(const Environment& env, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& e : env)
    if (base::EqualFold(shell::environmentKey(e), key)) out.push_back(e);
  return out;
}

TEST(PythonEnvironment, SanitisingDropsThePythonConfigurationAndAddsTheFixedEntries) {
  const Environment server = {"HOME=/home/u",       "PYTHONPATH=/x",    "PYTHONHOME=/y",
                              "pythonstartup=/z",   "VIRTUAL_ENV=/v",   "__PYVENV_LAUNCHER__=/l",
                              "PYTHONUTF8=0",       "PATH=/usr/bin",    "MYPYTHON=kept"};
  EXPECT_EQ(sanitizedPythonEnv(server),
            (Environment{"HOME=/home/u", "PATH=/usr/bin", "MYPYTHON=kept", "PYTHONNOUSERSITE=1",
                         "PYTHONIOENCODING=utf-8", "PYTHONUTF8=1", "PYTHONUNBUFFERED=1"}));
}

TEST(PythonEnvironment, TheSpawnEnvironmentOwnsTheCacheTheTemporaryFoldersAndTheMode) {
  const Environment server = {"pip_cache_dir=/elsewhere", "PIP_CACHE_DIR=/again", "TMPDIR=/var/tmp/q",
                              "QUILLO_SANDBOX_POLICY_MODE=apply-acl", "PYTHONPATH=/x",
                              // A bundle already chosen is kept and nothing is built.
                              "REQUESTS_CA_BUNDLE=/ca.pem", "SSL_CERT_FILE=/ca.pem"};
  struct tc {
    std::string root;
    std::vector<std::string> pip;
  };
  for (const auto& c : std::vector<tc>{{" /opt/py ", {"PIP_CACHE_DIR=/opt/py/.pip-cache"}}, {"  ", {}}}) {
    Environment env = pythonSpawnEnv("static", "/opt/py/bin/python3", c.root, {.Server = server});
    EXPECT_EQ(withKey(env, "PIP_CACHE_DIR"), c.pip) << c.root;
    EXPECT_EQ(withKey(env, "QUILLO_SANDBOX_POLICY_MODE"), std::vector<std::string>{"QUILLO_SANDBOX_POLICY_MODE=static"});
    EXPECT_EQ(withKey(env, "TMPDIR"), std::vector<std::string>{"TMPDIR=/var/tmp/q"});
    EXPECT_EQ(withKey(env, "TMP"), std::vector<std::string>{"TMP=/var/tmp/q"});
    EXPECT_EQ(withKey(env, "TEMP"), std::vector<std::string>{"TEMP=/var/tmp/q"});
    EXPECT_TRUE(withKey(env, "PYTHONPATH").empty());
    EXPECT_EQ(withKey(env, "SSL_CERT_FILE"), std::vector<std::string>{"SSL_CERT_FILE=/ca.pem"});
  }
  Environment confined = pythonSpawnEnv("apply-acl", "/opt/py/bin/python3", "/opt/py", {.Server = server});
  EXPECT_EQ(withKey(confined, "QUILLO_SANDBOX_POLICY_MODE"),
            std::vector<std::string>{"QUILLO_SANDBOX_POLICY_MODE=apply-acl"});
}

TEST(PythonEnvironment, AConfinedWorkerGetsNoSecretOrDesktopVariableOfTheServer) {
  const Environment server = {"PATH=/usr/bin",
                              "OPENAI_API_KEY=sk-1",
                              "QUILLO_VELO_SID=s",
                              "DISPLAY=:0",
                              "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus",
                              "SSL_CERT_FILE=/ca.pem"};
  for (bool confined : {false, true}) {
    Environment env = pythonSpawnEnv("apply-acl", "/opt/py/bin/python3", "/opt/py",
                                     {.Server = server, .Confined = confined});
    for (std::string_view key : {"OPENAI_API_KEY", "QUILLO_VELO_SID", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"})
      EXPECT_EQ(withKey(env, key).empty(), confined) << key << (confined ? " confined" : " full access");
    EXPECT_EQ(withKey(env, "PATH"), std::vector<std::string>{"PATH=/usr/bin"});
  }
}

TEST(PythonEnvironment, AConfinedWorkerInheritsTheConfiguredNamesOnly) {
  const Environment server = {"PATH=/usr/bin", "GOPATH=/home/u/go", "CARGO_TARGET_DIR=/t"};
  Environment env = pythonSpawnEnv("apply-acl", "/opt/py/bin/python3", "/opt/py",
                                   {.Server = server, .Confined = true, .EnvironmentAllowlist = {"GOPATH"}});
  EXPECT_EQ(withKey(env, "GOPATH"), std::vector<std::string>{"GOPATH=/home/u/go"});
  EXPECT_TRUE(withKey(env, "CARGO_TARGET_DIR").empty()) << "a name the configuration does not give";
}

// killedOrGone: the process no longer exists, is a zombie, or has SIGKILL pending (the kernel
// delivers it on the process's next way out of the kernel).
bool killedOrGone(int pid) {
  auto status = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return true;
  for (const auto& line : base::Split(*status, "\n")) {
    if (line.starts_with("State:") && (base::Contains(line, "Z (") || base::Contains(line, "X ("))) return true;
    for (std::string_view key : {"ShdPnd:", "SigPnd:"}) {
      if (!line.starts_with(key)) continue;
      uint64_t mask = std::stoull(std::string(base::TrimSpace(line.substr(key.size()))), nullptr, 16);
      if (mask & (1ull << (SIGKILL - 1))) return true;
    }
  }
  return false;
}

TEST(PythonProbe, RunsTheInterpreterWithExactlyTheGivenEnvironment) {
  auto got = runPythonProbeInDir(base::Context::Background(), testing::kSystemPython, "/",
                                 {"ONLY=this"},
                                 {"-c", "import os,sys;print(sorted(k for k in os.environ if k!='LC_CTYPE'), os.getcwd());"
                                        "sys.stderr.write('never returned')"});
  EXPECT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Stdout, "['ONLY'] /\n");
}

TEST(PythonProbe, ANonZeroExitIsAnErrorWithTheOutput) {
  auto got = runPythonProbeInDir(base::Context::Background(), testing::kSystemPython, "",
                                 {}, {"-c", "print('partial');raise SystemExit(3)"});
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Text(), "exit status 3");
  EXPECT_EQ(got.Stdout, "partial\n");
  EXPECT_TRUE(runPythonProbeInDir(base::Context::Background(), "/no/such/python", "", {}, {}).Err);
}

TEST(PythonProbe, PastItsDeadlineTheProbesProcessGroupIsKilled) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto got = runPythonProbeInDir(
      ctx, testing::kSystemPython, "", {},
      // The grandchild says its pid as the server sees it (the probe's own numbers may be those
      // of a namespace of its own): the first field of its /proc/self/stat, read by its shell.
      {"-c", "import subprocess,threading;subprocess.Popen(['sh','-c','read -r s _ < /proc/self/stat; echo $s; exec sleep 60']);threading.Event().wait(60)"});
  cancel();
  ASSERT_TRUE(base::Is(got.Err, base::DeadlineExceeded)) << got.Err.Text();
  auto pid = base::ParseInt(base::TrimSpace(got.Stdout));
  ASSERT_TRUE(pid.has_value()) << got.Stdout;
  // SIGKILL went to the whole group: the grandchild is dead once the kernel has delivered it.
  EXPECT_TRUE(killedOrGone(static_cast<int>(*pid)));
}

TEST(PythonProbe, FallbackFolderIsTheServersOwnWhenItExists) {
  auto wd = base::fs::Getwd();
  ASSERT_TRUE(wd.has_value());
  EXPECT_EQ(pythonProbeFallbackWorkdir(), *wd);
}

class SandboxedPythonProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
    boot = testing::Scratch::Get().Fresh("boot");
  }
  domain::PermissionProfile restricted() const {
    return {.Enforcement = "managed",
            .FileSystem = {.Kind = "restricted",
                           .Entries = {{.Path = domain::SpecialOf("root"), .Access = "read"},
                                       {.Path = domain::PathOf(domain::NewHostPathURI(boot).value()),
                                        .Access = "write"}}},
            .Network = "restricted"};
  }
  const manager::testing::BwrapSupport& support = manager::testing::ProbeBwrap();
  std::string boot;
};

TEST_F(SandboxedPythonProbe, ABlankFolderIsTheBootstrapFolderAndWritesStayConfined) {
  auto probe = WithSandboxProbe(boot, restricted(), "");
  auto got = probe(base::Context::Background(), testing::kSystemPython, "", {"PATH=/usr/bin:/bin"},
                   {"-c",
                    "import os\nopen('inside','w').write('x')\ntry:\n    open('/var/quillo-outside','w')\n"
                    "    print(os.getcwd(), 'escaped')\nexcept OSError:\n    print(os.getcwd(), 'confined')"});
  EXPECT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Stdout, boot + " confined\n");
  EXPECT_TRUE(base::fs::Exists(boot + "/inside"));
}

TEST_F(SandboxedPythonProbe, PastItsDeadlineTheKilledExitComesBack) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto got = runPythonSandboxProbe(ctx, "", testing::kSystemPython, boot, restricted(), {},
                                   {"-c", "import threading;print('started',flush=True);threading.Event().wait(60)"});
  cancel();
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Text(), "signal: killed");
  EXPECT_EQ(got.Stdout, "started\n");
}

}  // namespace
}  // namespace adk::sandbox::pyruntime
