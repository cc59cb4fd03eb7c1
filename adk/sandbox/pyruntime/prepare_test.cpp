#include "adk/sandbox/pyruntime/prepare.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <atomic>
#include <thread>

#include "adk/sandbox/manager/bwrap_testing.h"
#include "adk/sandbox/pyruntime/policy.h"
#include "adk/sandbox/pyruntime/pyruntime_testing.h"
#include "adk/sandbox/shell/diagnostics.h"
#include "testsupport/log_capture.h"

namespace adk::sandbox::pyruntime {
namespace {

using testing::Scratch;
using testing::TestRuntime;

mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// recordingSink collects the diagnostics a preparation emits.
struct recordingSink {
  std::shared_ptr<shell::RuntimeDiagnostics> sink = std::make_shared<shell::RuntimeDiagnostics>();
  std::shared_ptr<std::vector<shell::RuntimeDiagnostic>> seen = std::make_shared<std::vector<shell::RuntimeDiagnostic>>();
  recordingSink() {
    sink->SetObserver([seen = seen](const shell::RuntimeDiagnostic& d) { seen->push_back(d); });
  }
};

void expectPrepared(const base::Result<PreparedPythonRuntime>& got, const testing::Runtime& rt,
                    std::string_view mode) {
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->Runtime.exe, rt.exe);
  EXPECT_EQ(got->Runtime.root, rt.root);
  EXPECT_EQ(got->Runtime.purelib, rt.purelib);
  EXPECT_EQ(got->Runtime.digest, renderedSiteCustomize().Digest);
  EXPECT_EQ(got->Runtime.mode, mode);
  EXPECT_EQ(base::fs::ReadFile(rt.purelib + "/sitecustomize.py").value_or(""), renderedSiteCustomize().Text);
  EXPECT_EQ(permissions(rt.purelib + "/sitecustomize.py"), 0600u);
  EXPECT_EQ(permissions(rt.purelib + "/.quillo-app-server-policy.lock"), 0600u);
}

TEST(PythonRuntimePreparation, InstallsAndValidatesThePolicyModule) {
  const auto& rt = TestRuntime();
  ASSERT_EQ(rt.error, "");
  // Leftovers of earlier installers go; a legacy path file that is a link goes, its target stays.
  const std::string target = Scratch::Get().Fresh("legacy") + "/kept.pth";
  ASSERT_FALSE(base::fs::WriteFile(target, ""));
  ASSERT_FALSE(base::fs::Symlink(target, rt.purelib + "/quillo_app_server_site_policy.pth"));
  ASSERT_FALSE(base::fs::WriteFile(rt.purelib + "/.quillo-app-server-policy-state.json", "{}"));
  ASSERT_FALSE(base::fs::MkdirAll(rt.purelib + "/__pycache__"));
  ASSERT_FALSE(base::fs::WriteFile(rt.purelib + "/__pycache__/sitecustomize.cpython-311.pyc", "stale"));

  recordingSink diag;
  auto got = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root, {.Diagnostics = diag.sink});
  expectPrepared(got, rt, "static");
  got->Lease->Release();
  got->Lease->Release();  // a second release does nothing
  EXPECT_FALSE(base::fs::Exists(rt.purelib + "/quillo_app_server_site_policy.pth"));
  EXPECT_TRUE(base::fs::Exists(target));
  EXPECT_FALSE(base::fs::Exists(rt.purelib + "/.quillo-app-server-policy-state.json"));
  // The stale compiled copy went; the validation's import may have compiled the new module again.
  EXPECT_NE(base::fs::ReadFile(rt.purelib + "/__pycache__/sitecustomize.cpython-311.pyc").value_or(""), "stale");
  EXPECT_TRUE(diag.seen->empty());
}

TEST(PythonRuntimePreparation, ValidatesUnderTheLinuxSandbox) {
  const auto& support = manager::testing::ProbeBwrap();
  if (!support.NoSandbox.empty()) GTEST_SKIP() << support.NoSandbox;
  const auto& rt = TestRuntime();
  const std::string boot = Scratch::Get().Fresh("sandbox-boot");
  domain::PermissionProfile profile{
      .Enforcement = "managed",
      .FileSystem = {.Kind = "restricted",
                     .Entries = {{.Path = domain::SpecialOf("root"), .Access = "read"},
                                 {.Path = domain::PathOf(domain::NewHostPathURI(boot).value()), .Access = "write"}}},
      .Network = "restricted"};
  auto got = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root,
                                  {.Probe = WithSandboxProbe(boot, profile, ""), .Mode = "apply-acl"});
  expectPrepared(got, rt, "apply-acl");
}

TEST(PythonRuntimePreparation, RefusesARelativeRootBeforeTouchingTheDisk) {
  std::atomic<int> calls = 0;
  auto got = preparePythonRuntime(
      base::Context::Background(), "bin/python3", "relative/root",
      {.AcquireLock = [&](const base::Context&, const std::string&) -> base::Result<std::unique_ptr<pythonRuntimeFileLock>> {
         ++calls;
         return std::unexpected(base::New("unexpected"));
       },
       .Probe = [&](auto&&...) {
         ++calls;
         return ProbeOutput{};
       }});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "python runtime root must be an absolute path");
  EXPECT_EQ(calls, 0);
}

TEST(PythonRuntimePreparation, AnInterpreterLinkedFromOutsideTheRootIsRefused) {
  auto linked = testing::MakeVenv(Scratch::Get().Join("linked-venv"), false);
  ASSERT_EQ(linked.error, "");
  auto got = preparePythonRuntime(base::Context::Background(), linked.exe, linked.root);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "python executable is outside configured runtime root");
}

// fakeRoot is a runtime root whose interpreter is a plain file and whose version comes from a
// scripted probe.
struct fakeRoot {
  std::string root = Scratch::Get().Fresh("fake-root");
  std::string exe = root + "/bin/python3";
  fakeRoot() {
    EXPECT_FALSE(base::fs::MkdirAll(root + "/bin"));
    EXPECT_FALSE(base::fs::WriteFile(exe, ""));
  }
  static pythonProbeFunc version(std::string printed) {
    return [printed](auto&&...) { return ProbeOutput{.Stdout = printed}; };
  }
};

TEST(PythonRuntimePreparation, DiscoveryNeedsOneSitePackagesFolderOfAPython3) {
  struct tc {
    std::string name;
    std::vector<std::string> dirs;
    std::string version;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"both candidates", {"lib/python3.11/site-packages", "Lib/site-packages"}, R"({"major":3,"minor":11})",
       "ambiguous managed python purelib"},
      {"neither", {"lib/python3.12/site-packages"}, R"({"major":3,"minor":11})",
       "managed python purelib missing under configured runtime root"},
      {"python 2", {"lib/python2.7/site-packages"}, R"({"major":2,"minor":7})", "python returned invalid ABI"},
      {"no version", {"lib/python3.11/site-packages"}, "Python 3.11", "python returned invalid ABI"},
  };
  for (const auto& c : cases) {
    fakeRoot f;
    for (const auto& d : c.dirs) ASSERT_FALSE(base::fs::MkdirAll(f.root + "/" + d));
    auto got = preparePythonRuntime(base::Context::Background(), f.exe, f.root, {.Probe = fakeRoot::version(c.version)});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }

  fakeRoot linked;  // the versioned candidate links to the other one: both resolve to one folder
  ASSERT_FALSE(base::fs::MkdirAll(linked.root + "/Lib/site-packages"));
  ASSERT_FALSE(base::fs::MkdirAll(linked.root + "/lib/python3.11"));
  ASSERT_FALSE(base::fs::Symlink(linked.root + "/Lib/site-packages", linked.root + "/lib/python3.11/site-packages"));
  auto got = preparePythonRuntime(base::Context::Background(), linked.exe, linked.root,
                                  {.Probe = fakeRoot::version(R"({"major":3,"minor":11})")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "ambiguous managed python purelib");

  fakeRoot failing;
  auto probeErr = preparePythonRuntime(base::Context::Background(), failing.exe, failing.root,
                                       {.Probe = [](auto&&...) { return ProbeOutput{.Err = base::New("boom")}; }});
  ASSERT_FALSE(probeErr.has_value());
  EXPECT_EQ(probeErr.error().Text(), "discover python purelib: boom");
}

TEST(PythonRuntimePreparation, AForeignModuleIsReplacedAfterAWarningAndOursSilently) {
  const auto& rt = TestRuntime();
  const std::string foreign = "print('not ours')\n";
  ASSERT_FALSE(base::fs::WriteFile(rt.purelib + "/sitecustomize.py", foreign));
  std::string log = testsupport::CaptureLog([&] {
    auto got = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root);
    expectPrepared(got, rt, "static");
  });
  const std::string shortDigest = siteCustomizeDigest(foreign).substr(0, 12);
  EXPECT_NE(log.find("[python] WARNING: foreign sitecustomize detected (no quillo-app-server marker, size=18 sha256=" +
                     shortDigest + "), overwriting"),
            std::string::npos)
      << log;

  // An older module of ours carries the marker: replaced without a word.
  ASSERT_FALSE(base::fs::WriteFile(rt.purelib + "/sitecustomize.py", std::string(PolicyMarker) + " = {}\n"));
  log = testsupport::CaptureLog([&] {
    auto got = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root);
    expectPrepared(got, rt, "static");
  });
  EXPECT_EQ(log.find("foreign sitecustomize"), std::string::npos) << log;
}

TEST(PythonRuntimePreparation, AFailedInstallIsWarnedAndTheRuntimeStillPrepared) {
  const auto& rt = TestRuntime();
  const std::string odd = rt.purelib + "/.sitecustomize-old";
  ASSERT_FALSE(base::fs::MkdirAll(odd));
  recordingSink diag;
  std::string log = testsupport::CaptureLog([&] {
    auto got = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root, {.Diagnostics = diag.sink});
    EXPECT_TRUE(got.has_value()) << got.error().Text();
  });
  (void)base::fs::RemoveAll(odd);  // the runtime is shared with later tests
  EXPECT_NE(log.find("[python] WARNING: sitecustomize policy deployment failed, Python runs WITHOUT audit "
                     "protection: stale python policy artifact is unsafe"),
            std::string::npos)
      << log;
  ASSERT_EQ(diag.seen->size(), 1u);
  const auto& d = diag.seen->front();
  EXPECT_EQ(d.Event, "python.policy.update.failed");
  EXPECT_EQ(d.Reason, "install_failure");
  EXPECT_EQ(d.Version, "2");
  EXPECT_EQ(d.State, "policy_failed");
  EXPECT_EQ(d.Digest, renderedSiteCustomize().Digest.substr(0, 12)) << "the sink keeps a digest's first 12 characters";
}

TEST(PythonRuntimePreparation, AModuleThatReportsAnotherIdentityIsRefused) {
  const auto& rt = TestRuntime();
  recordingSink diag;
  // The probe stands in for an interpreter whose module reports another digest.
  auto got = preparePythonRuntime(
      base::Context::Background(), rt.exe, rt.root,
      {.Probe =
           [](const base::Context& ctx, const std::string& exe, const std::string& dir, const Environment& env,
              const std::vector<std::string>& args) {
             if (args.back().find("import sitecustomize") == std::string::npos)
               return runPythonProbeInDir(ctx, exe, dir, env, args);
             return ProbeOutput{.Stdout = R"({"owner":"quillo-app-server","version":"2","canonical_sha256":"0"})"};
           },
       .Diagnostics = diag.sink});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "normal python site policy identity mismatch");
  ASSERT_EQ(diag.seen->size(), 1u);
  EXPECT_EQ(diag.seen->front().Event, "python.policy.identity.failed");
  EXPECT_EQ(diag.seen->front().Reason, "identity_mismatch");
}

TEST(PythonRuntimePreparation, PreparationsOfOneRootTakeTurns) {
  const auto& rt = TestRuntime();
  auto first = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root);
  ASSERT_TRUE(first.has_value()) << first.error().Text();

  // While the lease is held a second preparation waits at the gate until its context ends: its
  // probe (which would fail it at once) never runs.
  std::atomic<int> probes = 0;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto second = preparePythonRuntime(ctx, rt.exe, rt.root, {.Probe = [&](auto&&...) {
                                                               ++probes;
                                                               return ProbeOutput{};
                                                             }});
  cancel();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), base::DeadlineExceeded)) << second.error().Text();
  EXPECT_EQ(probes, 0);

  first->Lease->Release();
  auto third = preparePythonRuntime(base::Context::Background(), rt.exe, rt.root);
  EXPECT_TRUE(third.has_value()) << third.error().Text();
}

TEST(PythonRuntimeLock, ACancelledWaitForAnotherHoldersLockGivesTheContextsError) {
  const std::string path = Scratch::Get().Fresh("lock") + "/held.lock";
  int other = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  auto got = lockPythonRuntime(ctx, path);
  cancel();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Text();
  ::close(other);
  auto free = lockPythonRuntime(base::Context::Background(), path);
  ASSERT_TRUE(free.has_value()) << free.error().Text();
  EXPECT_FALSE((*free)->Close());
}

TEST(PythonRuntimeFiles, AReplacementStaysInItsFolderAndPathsAreContainedByteWise) {
  EXPECT_EQ(internal::replacePythonRuntimeFile("/a/b/.tmp", "/a/c/dest", "/a/b").Text(),
            "python runtime replacement must remain in its destination directory");
  struct tc {
    std::string path, root;
    bool want;
  };
  for (const auto& c : std::vector<tc>{{"/opt/py/bin/python3", "/opt/py", true},
                                       {"/opt/py", "/opt/py/", true},
                                       {"/opt/python/bin", "/opt/py", false},
                                       {"/opt/PY/bin", "/opt/py", false},
                                       {"/opt/py/../other", "/opt/py", false}}) {
    EXPECT_EQ(pathContained(c.path, c.root), c.want) << c.path << " in " << c.root;
  }
}

}  // namespace
}  // namespace adk::sandbox::pyruntime
