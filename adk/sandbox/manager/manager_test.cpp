#include "adk/sandbox/manager/manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "adk/sandbox/domain/host_testing.h"
#include "adk/sandbox/domain/roots.h"
#include "adk/sandbox/landlock/landlock.h"
#include "adk/sandbox/manager/setid_filter.h"
#include "adk/sandbox/manager/spawn.h"
#include "adk/sandbox/pty/process_testing.h"
#include "base/fs.h"
#include "base/strings.h"
#include "testsupport/log_capture.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::manager {
namespace {

using domain::PermissionProfile;

PermissionProfile restrictedProfile(std::string network = "enabled") {
  return {.Enforcement = "managed",
          .FileSystem = {.Kind = "restricted",
                         .Entries = {{.Path = domain::SpecialOf("root"), .Access = "read"}}},
          .Network = std::move(network)};
}

domain::PathURI cwdOf(std::string_view text) {
  return domain::NewPathURI(text, "posix").value_or(domain::PathURI());
}

PermissionProfile restrictedProfileWriting(const std::string& root) {
  PermissionProfile p = restrictedProfile("restricted");
  p.FileSystem.Entries.push_back({.Path = domain::PathOf(cwdOf(root)), .Access = "write"});
  return p;
}

// linuxTrueInW is /bin/true run in /w by the Linux backend, without a network.
SandboxTransformRequest linuxTrueInW() {
  return {.Program = "/bin/true",
          .Cwd = cwdOf("/w"),
          .Profile = restrictedProfile("restricted"),
          .Sandbox = "seccomp",
          .SandboxPolicyCwd = cwdOf("/w"),
          .LinuxSandboxExecutable = "/usr/bin/bwrap",
          .HasLinuxSandboxExecutable = true};
}

// setuidBwrap: this machine's bwrap is setuid, which a Landlock domain cannot start.
bool setuidBwrap() {
  auto st = base::fs::Stat("/usr/bin/bwrap");
  return st && (st->mode & S_ISUID) != 0;
}

TEST(SandboxManagerSelection, TheSelectionTable) {
  const SandboxManager mac{.Platform = "macos"}, linuxHost{.Platform = "linux"};
  const auto ctx = base::Context::Background();
  struct tc {
    std::string name, preference;
    bool managed;
    PermissionProfile profile;
    bool sandbox;
  };
  const std::vector<tc> cases = {
      {"forbid wins over a restricted profile", "forbid", false, restrictedProfile(), false},
      {"require wins over the default profile", "require", false, PermissionProfile{}, true},
      {"the default profile runs as given", "auto", false, PermissionProfile{}, false},
      {"a managed network always needs one", "auto", true, domain::DisabledProfile(), true},
      {"restricted network, unrestricted disk",
       "auto",
       false,
       {.Enforcement = "disabled", .FileSystem = {.Kind = "unrestricted"}, .Network = "restricted"},
       true},
      {"restricted network, external sandbox",
       "auto",
       false,
       {.Enforcement = "disabled", .FileSystem = {.Kind = "external-sandbox"}, .Network = "restricted"},
       false},
      {"enabled network, restricted disk without full write", "auto", false, restrictedProfile(), true},
      {"enabled network, full-disk write",
       "auto",
       false,
       {.Enforcement = "managed",
        .FileSystem = {.Kind = "restricted",
                       .Entries = {{.Path = domain::SpecialOf("root"), .Access = "write"}}},
        .Network = "enabled"},
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mac.ShouldSandbox(c.preference, c.managed, c.profile), c.sandbox) << c.name;
    EXPECT_EQ(mac.SelectInitial(ctx, c.preference, "disabled", c.managed, c.profile),
              c.sandbox ? "seatbelt" : "none")
        << c.name;
    EXPECT_EQ(linuxHost.SelectInitial(ctx, c.preference, "disabled", c.managed, c.profile),
              c.sandbox ? "seccomp" : "none")
        << c.name;
  }
}

// The one line a selection writes names the program it is for and what was chosen, and nothing
// either backend leaves unread: a command sandboxed and a helper run unconfined read apart.
TEST(SandboxManagerSelection, TheLineNamesTheProgramAndNoWindowsLevel) {
  const SandboxManager linuxHost{.Platform = "linux"};
  const auto ctx = base::Context::Background();
  const std::string log = testsupport::CaptureLog([&] {
    EXPECT_EQ(linuxHost.SelectInitial(ctx, "auto", "elevated", false, restrictedProfile(), "/usr/bin/bash"),
              "seccomp");
    EXPECT_EQ(linuxHost.SelectInitial(ctx, "auto", "disabled", false, domain::DisabledProfile(),
                                      "/opt/py/bin/python"),
              "none");
  });
  const std::vector<std::string> lines = base::Split(std::string(base::TrimSpace(log)), "\n");
  ASSERT_EQ(lines.size(), 2u) << log;
  EXPECT_NE(lines[0].find(R"("msg":"sandbox backend selected")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("program":"/usr/bin/bash")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("sandbox":"seccomp")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"re("msg":"sandbox backend selected: none (sandboxing not required)")re"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(R"("program":"/opt/py/bin/python")"), std::string::npos) << lines[1];
  EXPECT_EQ(log.find("windows_sandbox_level"), std::string::npos) << log;
}

TEST(SandboxManagerTransform, NoneRunsExactlyTheProgramAndItsArguments) {
  SandboxManager m;
  auto got = m.Transform({.Program = "/bin/echo",
                          .Args = {"a", "b"},
                          .Cwd = cwdOf("/w"),
                          .Env = {{"K", "V"}},
                          .Sandbox = "none",
                          .SandboxPolicyCwd = cwdOf("/w")});
  ASSERT_OK(got);
  EXPECT_EQ(got->Command, (std::vector<std::string>{"/bin/echo", "a", "b"}));
  EXPECT_EQ(got->Arg0, "");
  EXPECT_EQ(got->Env, (Environment{{"K", "V"}}));
  EXPECT_EQ(got->Profile, domain::DisabledProfile()) << "an empty profile is the disabled one";
}

TEST(SandboxManagerTransform, FailuresHaveTheirKinds) {
  domain::FakeHost noTools;
  SandboxManager m{.SandboxExec = "/usr/bin/sandbox-exec", .Host = &noTools};
  struct tc {
    std::string name;
    SandboxTransformRequest req;
    std::string kind, text;
  };
  const std::vector<tc> cases = {
      {"unresolved cwd",
       {.Program = "/bin/true", .Sandbox = "none", .SandboxPolicyCwd = cwdOf("/w")},
       "invalid_command_cwd",
       "command cwd URI `the command cwd was never resolved` is not valid on this host: unresolved path URI"},
      {"unresolved policy cwd",
       {.Program = "/bin/true", .Cwd = cwdOf("/w"), .Sandbox = "none"},
       "invalid_sandbox_policy_cwd",
       "sandbox policy cwd URI `the sandbox policy cwd was never resolved` is not valid on this host: "
       "unresolved path "
       "URI"},
      {"no sandbox-exec",
       {.Program = "/bin/true", .Cwd = cwdOf("/w"), .Sandbox = "seatbelt", .SandboxPolicyCwd = cwdOf("/w")},
       "seatbelt_unavailable",
       "seatbelt sandbox is only available on macOS"},
      {"no bwrap",
       {.Program = "/bin/true", .Cwd = cwdOf("/w"), .Sandbox = "seccomp", .SandboxPolicyCwd = cwdOf("/w")},
       "missing_linux_sandbox_executable",
       "missing quillo-linux-sandbox executable path"},
      {"managed network on a plain windows level",
       {.Program = "/bin/true",
        .Cwd = cwdOf("/w"),
        .Sandbox = "windows_sandbox",
        .ManagedNetworkRequested = true,
        .SandboxPolicyCwd = cwdOf("/w"),
        .WindowsSandboxLevel = "disabled"},
       "windows_sandbox_preparation",
       "failed to prepare windows sandbox wrapper: managed networking requires the elevated Windows sandbox "
       "backend"},
      {"unknown backend",
       {.Program = "/bin/true", .Cwd = cwdOf("/w"), .Sandbox = "jail", .SandboxPolicyCwd = cwdOf("/w")},
       "unsupported_sandbox",
       "unsupported sandbox type: jail"},
  };
  for (const auto& c : cases) {
    auto got = m.Transform(c.req);
    ASSERT_FALSE(got.has_value()) << c.name;
    const auto* e = base::As<contract::SandboxTransformError>(got.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Kind, c.kind) << c.name;
    EXPECT_EQ(got.error().Text(), c.text) << c.name;
  }
}

TEST(SandboxManagerTransform, TheLinuxBackendRunsTheHelperUnderItsName) {
  domain::FakeHost host;
  host.Dir("/w");
  SandboxManager m{.Host = &host};
  SandboxTransformRequest req = linuxTrueInW();
  auto got = m.Transform(req);
  ASSERT_OK(got);
  EXPECT_EQ(got->Command.front(), "/usr/bin/bwrap");
  EXPECT_EQ(got->Command.back(), "/bin/true");
  EXPECT_EQ(got->Arg0, "quillo-linux-sandbox");
  req.LinuxSandboxExecutable = "/opt/q/quillo-linux-sandbox";
  EXPECT_EQ(m.Transform(req)->Arg0, "/opt/q/quillo-linux-sandbox");

  host.Link("/w/link", "/elsewhere");
  req.Profile.FileSystem.Entries.push_back({.Path = domain::PathOf(cwdOf("/w/link")), .Access = "write"});
  auto refused = m.Transform(req);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<contract::SandboxTransformError>(refused.error())->Kind, "linux_sandbox_preparation");
  EXPECT_TRUE(
      refused.error().Text().starts_with("failed to prepare Linux sandbox: writable root /w/link contains"));
}

// A request handed over gives its profile to the result: what comes out is what a request kept by
// the caller gets, widened by the additional permissions where they are given.
TEST(SandboxManagerTransform, ARequestHandedOverGetsWhatAKeptOneGets) {
  domain::FakeHost host;
  host.Dir("/w");
  const SandboxManager m{.Host = &host};
  SandboxTransformRequest plain = linuxTrueInW();
  SandboxTransformRequest widened = linuxTrueInW();
  widened.AdditionalPermissions = domain::ManagedRequirements{
      .FileSystem = domain::ManagedRequirements::FileSystemPart{
          .Entries = {{.Path = domain::PathOf(cwdOf("/extra")), .Access = "write"}}}};
  for (const SandboxTransformRequest& req : {plain, widened}) {
    auto kept = m.Transform(req);
    ASSERT_OK(kept);
    SandboxTransformRequest copy = req;
    auto handed = m.Transform(std::move(copy));
    ASSERT_OK(handed);
    EXPECT_EQ(handed->Command, kept->Command);
    EXPECT_EQ(handed->Profile, kept->Profile);
    EXPECT_EQ(kept->Profile.FileSystem,
              domain::EffectiveFileSystemSandboxPolicy(req.Profile.FileSystem, req.AdditionalPermissions));
  }
}

// The writable roots a start computed to check the sandbox program are what bubblewrap binds, not
// computed again; a profile the transform widens is planned from its own roots, never from those
// computed for the narrower one.
TEST(SandboxManagerTransform, TheStartsWritableRootsAreBoundOnlyForTheProfileTheyWereComputedFor) {
  testsupport::TempDir tmp;
  for (auto d : {"w", "other", "extra"}) ASSERT_OK(base::fs::MkdirAll(tmp.Join(d)));
  const SandboxManager m;  // the real host, as the start's roots are computed on
  SandboxTransformRequest req = linuxTrueInW();
  req.Cwd = req.SandboxPolicyCwd = cwdOf(tmp.Join("w"));
  req.Profile.FileSystem.Entries.push_back({.Path = domain::PathOf(cwdOf(tmp.Join("w"))), .Access = "write"});
  // Roots other than the profile's own show which ones the arguments were made from.
  auto given = domain::WritableRootsForPolicyPreservingMutablePaths(
      restrictedProfileWriting(tmp.Join("other")).FileSystem, req.SandboxPolicyCwd);
  ASSERT_OK(given);
  req.WritableRoots = std::make_shared<const std::vector<domain::WritableRoot>>(std::move(*given));
  auto binds = [](const std::vector<std::string>& command, const std::string& path) {
    for (size_t i = 0; i + 2 < command.size(); ++i)
      if (command[i] == "--bind" && command[i + 1] == path && command[i + 2] == path) return true;
    return false;
  };
  auto asGiven = m.Transform(req);
  ASSERT_OK(asGiven);
  EXPECT_TRUE(binds(asGiven->Command, tmp.Join("other")));
  EXPECT_FALSE(binds(asGiven->Command, tmp.Join("w")));

  req.AdditionalPermissions = domain::ManagedRequirements{
      .FileSystem = domain::ManagedRequirements::FileSystemPart{
          .Entries = {{.Path = domain::PathOf(cwdOf(tmp.Join("extra"))), .Access = "write"}}}};
  auto widened = m.Transform(req);
  ASSERT_OK(widened);
  EXPECT_TRUE(binds(widened->Command, tmp.Join("w")));
  EXPECT_TRUE(binds(widened->Command, tmp.Join("extra")));
  EXPECT_FALSE(binds(widened->Command, tmp.Join("other")));

  // On another host the start's roots are not that host's.
  domain::FakeHost host;
  host.Dir(tmp.Join("w"));
  req.AdditionalPermissions.reset();
  auto elsewhere = SandboxManager{.Host = &host}.Transform(req);
  ASSERT_OK(elsewhere);
  EXPECT_TRUE(binds(elsewhere->Command, tmp.Join("w")));
  EXPECT_FALSE(binds(elsewhere->Command, tmp.Join("other")));
}

// The namespace form of the network is asked for by the manager that makes the sandbox, not by the
// process: a manager without it beside one with it still scopes its own where the kernel can.
TEST(SandboxManagerTransform, TheNamespaceFormIsAskedForByTheManager) {
  domain::FakeHost host;
  host.Dir("/w");
  const SandboxManager forced{.Host = &host, .NamespaceNetwork = true};
  const SandboxManager plain{.Host = &host};
  EXPECT_EQ(forced.Isolation(), NetworkIsolation::Namespace);
  const NetworkIsolation kernels =
      landlock::ScopesAvailable() ? NetworkIsolation::Scopes : NetworkIsolation::Namespace;
  EXPECT_EQ(plain.Isolation(), kernels);
  const SandboxTransformRequest req = linuxTrueInW();
  auto namespaced = forced.Transform(req);
  ASSERT_OK(namespaced);
  EXPECT_FALSE(namespaced->LandlockScoped);
  auto own = plain.Transform(req);
  ASSERT_OK(own);
  EXPECT_EQ(own->LandlockScoped, kernels == NetworkIsolation::Scopes && !setuidBwrap());
}

TEST(SandboxManagerSpawnProcess, ChecksComeBeforeTheSpawner) {
  int calls = 0;
  Spawner counting =
      [&calls](const pty::SpawnRequest&) -> base::Result<std::unique_ptr<pty::SpawnedProcess>> {
    ++calls;
    return std::unexpected(base::New("not started"));
  };
  auto empty = SpawnProcess(counting, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "missing program for process spawn");
  auto windows = SpawnProcess(counting, {.Command = {"x"}, .Sandbox = "windows_sandbox"});
  EXPECT_EQ(windows.error().Text(), "missing Windows sandbox spawn request");
  auto noHome = SpawnProcess(
      counting, {.Command = {"x"}, .Sandbox = "windows_sandbox", .WindowsSession = WindowsSessionRequest{}});
  EXPECT_EQ(noHome.error().Text(), "missing quillo home for the Windows sandbox session");
  EXPECT_EQ(calls, 0);
  auto passed = SpawnProcess(counting, {.Command = {"x"}, .Cwd = cwdOf("/w"), .Sandbox = "none"});
  EXPECT_EQ(passed.error().Text(), "not started");
  EXPECT_EQ(calls, 1);
}

TEST(SandboxManagerSpawnProcess, WithoutTerminalEmulationTheOutputIsTheSpawnersOwn) {
  auto p = SpawnProcess([](const pty::SpawnRequest& r) { return pty::Spawn(r); },
                        {.Command = {"/bin/echo", "hi"}, .Cwd = cwdOf("/"), .Sandbox = "none"});
  ASSERT_OK(p);
  EXPECT_NE(dynamic_cast<pty::PipeReader*>((*p)->Stdout.get()), nullptr);
  EXPECT_EQ(pty::testing::ReadAllText(*(*p)->Stdout), "hi\n");
  EXPECT_OK((*p)->Wait(base::Context::Background()));
}

TEST(SandboxManagerSpawnProcess, WithTerminalEmulationQueriesAreAnsweredAndKeptFromTheReader) {
  // The child asks for the cursor position and prints the answer it read, in hex.
  auto p = SpawnProcess([](const pty::SpawnRequest& r) { return pty::Spawn(r); },
                        {.Command = {"/bin/sh", "-c", "printf 'a\\033[6nb\\n'; head -c 6 | od -An -tx1"},
                         .Cwd = cwdOf("/"),
                         .Sandbox = "none",
                         .Tty = true,
                         .OpenStdin = true});
  ASSERT_OK(p);
  // The answer is written before the text around the query is passed on, so once "ab" arrived
  // the input can end: a child without its answer reads nothing instead of waiting.
  std::string seen;
  ASSERT_TRUE(pty::testing::ReadUntil(*(*p)->Stdout, "b\n", &seen)) << seen;
  EXPECT_OK((*p)->CloseStdin());
  EXPECT_EQ(seen + pty::testing::ReadAllText(*(*p)->Stdout), "ab\n 1b 5b 31 3b 31 52\n");
  EXPECT_OK((*p)->Wait(base::Context::Background()));
  EXPECT_OK((*p)->CloseStreams());
}

// The set-id filter as bwrap reads it: a process under it (and what it starts) makes no file
// set-user-id or set-group-id by any call that sets a mode, and sets every other mode as before;
// the calls whose mode it cannot read do not exist for it.
TEST(SetIDFilter, NoCallMarksAFileSetIDAndEveryOtherModeIsSet) {
  auto file = SetIDFilterFile();
  ASSERT_TRUE(file) << file.error().Text();
  if (*file < 0) GTEST_SKIP() << "no set-id filter on this machine";
  std::string bytes;
  char buf[4096];
  for (ssize_t n; (n = ::read(*file, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  ::close(*file);
  ASSERT_EQ(bytes.size() % sizeof(sock_filter), 0u);
  std::vector<sock_filter> code(bytes.size() / sizeof(sock_filter));
  std::memcpy(code.data(), bytes.data(), bytes.size());
  const sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  testsupport::TempDir dir;
  constexpr const char* kProbe = R"(
import ctypes, errno, os, stat, sys
d = sys.argv[1]
def run(name, f):
    try:
        f()
        print(name, "ok")
    except OSError as e:
        print(name, errno.errorcode[e.errno])
open(d + "/f", "w").close()
fd = os.open(d + "/f", os.O_RDONLY)
dfd = os.open(d, os.O_RDONLY)
run("chmod-suid", lambda: os.chmod(d + "/f", 0o4755))
run("chmod-sgid", lambda: os.chmod(d + "/f", 0o2755))
run("chmod-plain", lambda: os.chmod(d + "/f", 0o755))
run("chmod-sticky", lambda: os.chmod(d, 0o1777))
run("fchmod-suid", lambda: os.fchmod(fd, 0o4711))
run("fchmodat-suid", lambda: os.chmod("f", 0o6755, dir_fd=dfd))
run("create-suid", lambda: os.close(os.open(d + "/g", os.O_CREAT | os.O_WRONLY, 0o4755)))
run("create-plain", lambda: os.close(os.open(d + "/h", os.O_CREAT | os.O_WRONLY, 0o755)))
run("open-existing", lambda: os.close(os.open(d + "/h", os.O_WRONLY, 0o4755)))
run("tmpfile-sgid", lambda: os.close(os.open(d, os.O_TMPFILE | os.O_WRONLY, 0o2755)))
run("mknod-suid", lambda: os.mknod(d + "/n", stat.S_IFREG | 0o4755))
libc = ctypes.CDLL(None, use_errno=True)
def raw(nr, *args):
    if libc.syscall(nr, *args) < 0:
        raise OSError(ctypes.get_errno(), "")
params = ctypes.create_string_buffer(128)
run("io_uring_setup", lambda: raw(425, 1, params))
how = ctypes.create_string_buffer(24)
run("openat2", lambda: raw(437, dfd, b"f", how, 24))
marked = [n for n in os.listdir(d) if os.lstat(d + "/" + n).st_mode & 0o6000]
print("marked", " ".join(marked) or "none")
)";
  // The probe, then a shell's chmod in a program the probe's shell starts.
  const std::string script =
      std::string("python3 -c '") + kProbe + "' \"$1\" && sh -c 'chmod u+s \"$1\"/f' - \"$1\"; echo $?";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(126);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), "-", dir.path().c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(got,
            "chmod-suid EPERM\nchmod-sgid EPERM\nchmod-plain ok\nchmod-sticky ok\nfchmod-suid EPERM\n"
            "fchmodat-suid EPERM\ncreate-suid EPERM\ncreate-plain ok\nopen-existing ok\ntmpfile-sgid EPERM\n"
            "mknod-suid EPERM\nio_uring_setup ENOSYS\nopenat2 ENOSYS\nmarked none\n1\n");
  // Without the filter the same chmod marks the file.
  ASSERT_EQ(::chmod((dir.path() + "/f").c_str(), 04755), 0);
}

}  // namespace
}  // namespace adk::sandbox::manager
