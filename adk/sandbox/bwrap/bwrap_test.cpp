#include "adk/sandbox/bwrap/bwrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "adk/sandbox/domain/host_testing.h"
#include "adk/sandbox/seatbelt/paths.h"
#include "base/strings.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::bwrap {
namespace {

using domain::FakeHost;
using domain::FileSystemEntry;

domain::PathURI hostPath(std::string_view text) {
  return domain::NewPathURI(text, "posix").value_or(domain::PathURI());
}

FileSystemEntry grantOn(std::string_view path, std::string_view access) {
  return {.Path = domain::PathOf(hostPath(path)), .Access = std::string(access)};
}
FileSystemEntry specialGrant(std::string_view token, std::string_view access) {
  return {.Path = domain::SpecialOf(token), .Access = std::string(access)};
}

class BwrapArgs : public ::testing::Test {
 protected:
  void SetUp() override { host.Dir("/w/ro").Dir("/w/secret").File("/w/secret.txt").Dir("/outside"); }

  base::Result<std::vector<std::string>> build(std::vector<FileSystemEntry> entries,
                                               std::string network = "restricted", int64_t depth = 0) {
    return LinuxCommandArgs(
        {.Command = {"/bin/sh", "-c", "true"},
         .Cwd = hostPath("/w"),
         .SandboxPolicyCwd = hostPath("/w"),
         .FileSystem = {.Kind = "restricted", .GlobScanMaxDepth = depth, .Entries = std::move(entries)},
         .Network = std::move(network)},
        host);
  }
  // mounts is the part of the list between the fixed options and --chdir.
  static std::string mounts(const std::vector<std::string>& args) {
    auto begin = std::find(args.begin(), args.end(), "--info-fd") + 2;
    auto end = std::find(args.begin(), args.end(), "--chdir");
    std::vector<std::string> part(begin, end);
    return base::Join(part, " ");
  }
  FakeHost host;
};

// What the mount table shows of a path elsewhere: the same file system's object through another
// mount of it (a bind of a folder above it, one of the file system's root), escapes read back.
TEST(OtherViews, AreTheSameObjectThroughTheOtherMountsOfItsFileSystem) {
  const std::string table =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "31 22 8:2 /u /mnt/view rw - ext4 /dev/sda2 rw\n"
      "32 22 8:2 / /srv/all rw - ext4 /dev/sda2 rw\n"
      "33 22 8:2 /u/.aws /mnt/only\\040aws rw - ext4 /dev/sda2 rw\n"
      "34 22 8:2 /v /mnt/other rw - ext4 /dev/sda2 rw\n"
      "35 22 0:5 / /proc rw - proc proc rw\n"
      "36 22 8:2 /u /proc/x rw - ext4 /dev/sda2 rw\n";
  EXPECT_EQ(OtherViews("/home/u/.aws", table),
            (std::vector<std::string>{"/mnt/view/.aws", "/srv/all/u/.aws", "/mnt/only aws"}));
  EXPECT_EQ(OtherViews("/mnt/view/.aws/credentials", table),
            (std::vector<std::string>{"/home/u/.aws/credentials", "/srv/all/u/.aws/credentials",
                                      "/mnt/only aws/credentials"}));
  EXPECT_EQ(OtherViews("/etc/passwd", table), std::vector<std::string>{}) << "the root's file system is mounted once";
  EXPECT_EQ(OtherViews("/home/u/.aws", ""), std::vector<std::string>{});
}

// A hidden folder is hidden in the other views the mount table shows of it.
TEST_F(BwrapArgs, AHiddenPathIsHiddenInEveryViewOfIt) {
  host.Dir("/home/u/.aws").Dir("/mnt/view/.aws");
  host.Mounts = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                "30 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
                "31 22 8:2 /u /mnt/view rw - ext4 /dev/sda2 rw\n";
  auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/home/u/.aws", "deny")});
  ASSERT_OK(args);
  EXPECT_NE(mounts(*args).find("--perms 0000 --tmpfs /home/u/.aws"), std::string::npos) << mounts(*args);
  EXPECT_NE(mounts(*args).find("--perms 0000 --tmpfs /mnt/view/.aws"), std::string::npos) << mounts(*args);
}

TEST_F(BwrapArgs, ARestrictedProfileBecomesMountsAndNamespaces) {
  auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/w/ro", "read"),
                     grantOn("/w/secret", "deny")});
  ASSERT_OK(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"--new-session",
                                             "--die-with-parent",
                                             "--unshare-pid",
                                             "--unshare-net",
                                             "--cap-drop",
                                             "ALL",
                                             "--block-fd",
                                             "4",
                                             "--info-fd",
                                             "3",
                                             "--ro-bind",
                                             "/",
                                             "/",
                                             "--dev",
                                             "/dev",
                                             "--proc",
                                             "/proc",
                                             "--bind",
                                             "/w",
                                             "/w",
                                             "--ro-bind",
                                             "/w/ro",
                                             "/w/ro",
                                             "--perms",
                                             "0000",
                                             "--tmpfs",
                                             "/w/secret",
                                             "--remount-ro",
                                             "/w/secret",
                                             "--chdir",
                                             "/w",
                                             "--",
                                             "/bin/sh",
                                             "-c",
                                             "true"}));
}

TEST_F(BwrapArgs, TheNetworkAndFullDiskAccess) {
  auto open = build({specialGrant("root", "write")}, "enabled");
  ASSERT_OK(open);
  EXPECT_EQ(std::count(open->begin(), open->end(), "--unshare-net"), 0);
  EXPECT_EQ(mounts(*open), "--bind / / --dev /dev --proc /proc");
  // The same disk with the network kept private.
  auto writable = build({specialGrant("root", "write"), grantOn("/tmp", "write")});
  ASSERT_OK(writable);
  EXPECT_EQ(std::count(writable->begin(), writable->end(), "--unshare-net"), 1);
  EXPECT_EQ(mounts(*writable), "--bind / / --dev /dev --proc /proc");
}

TEST_F(BwrapArgs, WithoutFullDiskReadOnlyTheRootsAndSystemFoldersAreThere) {
  host.Dir("/usr/bin").Link("/bin", "usr/bin").Dir("/etc").Dir("/tmp");
  auto args = build({specialGrant("minimal", "read"), grantOn("/w", "write"), grantOn("/data", "read")});
  ASSERT_OK(args);
  // /data does not exist, so nothing is bound there; /tmp is no root and stays out.
  EXPECT_EQ(mounts(*args),
            "--symlink usr/bin /bin --dev /dev --ro-bind /etc /etc --proc /proc --ro-bind /usr /usr "
            "--bind /w /w");
  auto bare = build({grantOn("/w", "write")});
  ASSERT_OK(bare);
  EXPECT_EQ(mounts(*bare), "--dev /dev --proc /proc --bind /w /w");
}

TEST_F(BwrapArgs, HiddenPathsAreHiddenOnlyWhereSomethingShowsThem) {
  auto args = build({specialGrant("root", "deny"), grantOn("/w", "write"), grantOn("/w/secret.txt", "deny"),
                     grantOn("/outside", "deny"), grantOn("/missing", "deny")});
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args), "--dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/secret.txt");
}

// Every plain folder between a writable root and a read-only or hidden path inside it is a mount
// point of its own (bound onto itself, once), so that no command can move it away with the path
// inside; a folder the sandbox sees read-only needs none, nor does one that is a mount already.
TEST_F(BwrapArgs, TheFoldersAboveAProtectedPathInAWritableRootAreMountPoints) {
  host.Dir("/w/a/b/ro").Dir("/w/a/c").File("/w/x/key").Dir("/o/p/hidden");
  auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/w/a/b/ro", "read"),
                     grantOn("/w/a/c", "read"), grantOn("/w/x/key", "deny"), grantOn("/o/p/hidden", "deny")});
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args),
            "--ro-bind / / --dev /dev --perms 0000 --tmpfs /o/p/hidden --proc /proc --bind /w /w "
            "--bind-try /w/a /w/a --bind-try /w/a/b /w/a/b --ro-bind /w/a/b/ro /w/a/b/ro --ro-bind /w/a/c /w/a/c "
            "--bind-try /w/x /w/x --ro-bind /dev/null /w/x/key --remount-ro /o/p/hidden");
}

// So are the folders above a path held where it is missing (a folder of the server's PATH in a
// writable root): one there is pinned, one missing is made first and pinned too, since bwrap would
// make it for the held path's mount point, a plain folder a command could move away to make the
// path again. A held path right in the root, or below a folder the sandbox sees read-only, needs
// none.
TEST_F(BwrapArgs, TheFoldersAboveAHeldPathAreMountPointsMissingOnesMadeFirst) {
  host.Dir("/w/tools").Dir("/w/ro/sub");
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"),
                                  grantOn("/w/tools/bin", "read"), grantOn("/w/gone/deeper/bin", "read"),
                                  grantOn("/w/.profile", "read"), grantOn("/w/ro", "read"),
                                  grantOn("/w/ro/sub/bin", "read")},
                      .HeldFolders = {"/w/tools/bin", "/w/gone/deeper/bin"}},
       .Network = "restricted"},
      host);
  ASSERT_OK(command);
  EXPECT_EQ(mounts(command->Args),
            "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/.profile "
            "--dir /w/gone --bind-try /w/gone /w/gone --dir /w/gone/deeper "
            "--bind-try /w/gone/deeper /w/gone/deeper --perms 0555 --tmpfs /w/gone/deeper/bin "
            "--ro-bind /w/ro /w/ro --bind-try /w/tools /w/tools "
            "--perms 0555 --tmpfs /w/tools/bin --remount-ro /w/gone/deeper/bin --remount-ro /w/tools/bin");
}

TEST_F(BwrapArgs, TheHiddenPathsAreTheOnesTheArgumentsMountOver) {
  // What bwrap would make at a hidden path gone before it mounts is looked for at these paths, and
  // only there: nothing is mounted over a hidden path no root shows, or a missing one.
  host.File("/w/a.key").File("/w/sub/b.key");
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {grantOn("/w", "write"),
                                  grantOn("/w/secret", "deny"),
                                  grantOn("/w/secret.txt", "deny"),
                                  grantOn("/outside", "deny"),
                                  grantOn("/missing", "deny"),
                                  {.Path = domain::GlobOf("**/*.key"), .Access = "deny"}}},
       .Network = "restricted"},
      host);
  ASSERT_OK(command);
  EXPECT_EQ(command->Hidden, (std::vector<HiddenPath>{{"/w/a.key", false, true},
                                                      {"/w/secret", true, true},
                                                      {"/w/secret.txt", false, true},
                                                      {"/w/sub/b.key", false, true}}));
  EXPECT_EQ(
      mounts(command->Args),
      "--dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.key --perms 0000 --tmpfs /w/secret "
      "--ro-bind /dev/null /w/secret.txt --ro-bind /dev/null /w/sub/b.key --remount-ro /w/secret");
}

TEST_F(BwrapArgs, AWritableRootInsideAHiddenOneStaysWritable) {
  // The hidden folder can be passed through to the root below it (a process without capabilities
  // cannot cross a folder of mode 0000), never listed.
  host.Dir("/outside/inner");
  auto args =
      build({specialGrant("root", "read"), grantOn("/outside", "deny"), grantOn("/outside/inner", "write")});
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args),
            "--ro-bind / / --dev /dev --perms 0111 --tmpfs /outside --bind /outside/inner "
            "/outside/inner --proc /proc --remount-ro /outside");
}

TEST_F(BwrapArgs, AnAllowedSocketFolderInsideAHiddenOneIsShownAgain) {
  host.Dir("/w/private/broker").File("/w/private/own.sock");
  auto args =
      LinuxCommandArgs({.Command = {"x"},
                        .Cwd = hostPath("/w"),
                        .SandboxPolicyCwd = hostPath("/w"),
                        .FileSystem = {.Kind = "restricted",
                                       .Entries = {specialGrant("root", "read"), grantOn("/w", "write"),
                                                   grantOn("/w/private", "deny")}},
                        .Network = "enabled",
                        .AllowedUnixSockets = {"/w/private/broker"}},
                       host);
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args),
            "--ro-bind / / --dev /dev --proc /proc --bind /w /w --perms 0111 --tmpfs /w/private "
            "--ro-bind /w/private/broker /w/private/broker --remount-ro /w/private");
}

TEST_F(BwrapArgs, DenyGlobsHideTheirMatchesToTheScanDepth) {
  host.File("/w/a.key").File("/w/sub/b.key").File("/w/sub/deep/c.key").File("/w/a.txt");
  auto glob = FileSystemEntry{.Path = domain::GlobOf("**/*.key"), .Access = "deny"};
  auto shallow = build({specialGrant("root", "read"), grantOn("/w", "write"), glob}, "restricted", 1);
  ASSERT_OK(shallow);
  EXPECT_EQ(mounts(*shallow),
            "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.key");
  auto deep = build({specialGrant("root", "read"), grantOn("/w", "write"), glob});
  ASSERT_OK(deep);
  EXPECT_EQ(mounts(*deep),
            "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.key "
            "--ro-bind /dev/null /w/sub/b.key --ro-bind /dev/null /w/sub/deep/c.key");
}

// A start that makes the access map and the command plans once: the command is made from the
// plan the start handed it (the map reads its Files), as the disk was then, not planned again;
// one made for another policy or working folder is not used.
TEST_F(BwrapArgs, ACommandIsMadeFromThePlanItsStartMadeForItsOwnPolicyOnly) {
  host.File("/w/a.key");
  const auto glob = FileSystemEntry{.Path = domain::GlobOf("**/*.key"), .Access = "deny"};
  const domain::FileSystemSandboxPolicy fs{
      .Kind = "restricted", .Entries = {specialGrant("root", "read"), grantOn("/w", "write"), glob}};
  auto plan = PlanOf(fs, hostPath("/w"), host);
  ASSERT_OK(plan);
  EXPECT_EQ((*plan)->Files().Hidden, std::vector<std::string>{"/w/a.key"});
  EXPECT_EQ((*plan)->Files().WritableRoots, std::vector<std::string>{"/w"});
  // Made after the plan: the start's plan does not hide it; a plan of its own would.
  host.File("/w/b.key");
  const std::string planned = "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.key";
  struct row {
    std::string name;
    domain::FileSystemSandboxPolicy fs;
    std::string cwd;
    std::string want;
  };
  domain::FileSystemSandboxPolicy narrower = fs;
  narrower.Entries.push_back(grantOn("/outside", "deny"));
  for (const row& r : std::vector<row>{
           {"the plan's own policy", fs, "/w", planned},
           {"another policy", narrower, "/w",
            "--ro-bind / / --dev /dev --perms 0000 --tmpfs /outside --proc /proc --bind /w /w --ro-bind /dev/null "
            "/w/a.key --ro-bind /dev/null /w/b.key --remount-ro /outside"},
           // The glob is read against the policy's folder: none matches below /outside.
           {"another working folder", fs, "/outside", "--ro-bind / / --dev /dev --proc /proc --bind /w /w"},
       }) {
    SCOPED_TRACE(r.name);
    auto made = LinuxSandboxCommand({.Command = {"x"},
                                     .Cwd = hostPath("/w"),
                                     .SandboxPolicyCwd = hostPath(r.cwd),
                                     .FileSystem = r.fs,
                                     .Plan = *plan},
                                    host);
    ASSERT_OK(made);
    EXPECT_EQ(mounts(made->Args), r.want);
  }
}

TEST_F(BwrapArgs, ARootThatIsALinkIsBoundAtItsTarget) {
  // Bound onto the link, the mount would resolve the link against the host's root and fail.
  host.Dir("/opt/tools").Link("/tools", "/opt/tools");
  auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/tools", "write")});
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args), "--ro-bind / / --dev /dev --bind /opt/tools /opt/tools --proc /proc --bind /w /w");
}

TEST_F(BwrapArgs, RefusalsFailTheBuild) {
  host.Link("/w/link", "/outside");
  auto linked = build({specialGrant("root", "read"), grantOn("/w/link", "write")});
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(base::As<seatbelt::SymlinkWritableRootError>(linked.error()), nullptr);

  host.Env["TMPDIR"] = "relative";
  auto unplaceable = build({specialGrant("root", "read"), specialGrant("tmpdir", "deny")});
  ASSERT_FALSE(unplaceable.has_value());
  EXPECT_EQ(unplaceable.error().Text(), "resolve writable roots: unable to resolve tmpdir");

  auto proxied =
      LinuxCommandArgs({.Command = {"x"},
                        .Cwd = hostPath("/w"),
                        .SandboxPolicyCwd = hostPath("/w"),
                        .FileSystem = {.Kind = "restricted", .Entries = {specialGrant("root", "read")}},
                        .Network = "enabled",
                        .ManagedNetwork = contract::ManagedNetworkSandboxContext{.LoopbackPorts = {8080}}},
                       host);
  ASSERT_FALSE(proxied.has_value());
  EXPECT_EQ(proxied.error().Text(),
            "a proxy-routed network with loopback ports is not supported by the Linux sandbox");
}

TEST_F(BwrapArgs, AManagedNetworkKeepsTheNamespacePrivateAndSocketsStayReachable) {
  host.File("/run/broker/s.sock");
  auto args = LinuxCommandArgs({.Command = {"x"},
                                .Cwd = hostPath("/w"),
                                .SandboxPolicyCwd = hostPath("/w"),
                                .FileSystem = {.Kind = "restricted", .Entries = {grantOn("/w", "write")}},
                                .Network = "enabled",
                                .ManagedNetwork = contract::ManagedNetworkSandboxContext{},
                                .AllowedUnixSockets = {"/run/broker", "/w/own.sock", "relative.sock"}},
                               host);
  ASSERT_OK(args);
  EXPECT_EQ(std::count(args->begin(), args->end(), "--unshare-net"), 1);
  EXPECT_EQ(mounts(*args), "--dev /dev --proc /proc --ro-bind /run/broker /run/broker --bind /w /w");
}

// The proxy road of a sandbox with its own network namespace: the command runs under the bridge,
// which listens at the proxy's loopback port and reaches the proxy's socket, bound into the
// sandbox although the server's private folder that holds it is hidden.
TEST_F(BwrapArgs, AProxiedNetworkRunsTheCommandUnderTheBridgeWithTheProxysSocket) {
  host.Dir("/srv/private").File("/srv/private/proxy.sock").File("/opt/q/bin/quillo-sandbox-bridge");
  auto args = LinuxCommandArgs(
      {.Command = {"/bin/sh", "-c", "curl x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"),
                                  grantOn("/srv/private", "deny")}},
       .Network = "enabled",
       .ManagedNetwork = contract::ManagedNetworkSandboxContext{.LoopbackPorts = {3128}},
       .Bridge = LoopbackBridge{.Program = "/opt/q/bin/quillo-sandbox-bridge",
                                .Ports = {{.Port = 3128, .Socket = "/srv/private/proxy.sock"}}}},
      host);
  ASSERT_OK(args);
  EXPECT_EQ(std::count(args->begin(), args->end(), "--unshare-net"), 1);
  EXPECT_EQ(mounts(*args),
            "--ro-bind / / --dev /dev --proc /proc --perms 0111 --tmpfs /srv/private --ro-bind "
            "/srv/private/proxy.sock /srv/private/proxy.sock --bind /w /w --remount-ro /srv/private");
  auto command = std::find(args->begin(), args->end(), "--chdir") + 3;
  EXPECT_EQ(std::vector<std::string>(command, args->end()),
            (std::vector<std::string>{"/opt/q/bin/quillo-sandbox-bridge", "3128", "/srv/private/proxy.sock",
                                      "--", "/bin/sh", "-c", "curl x"}));

  // A port the bridge does not carry cannot be reached in the sandbox's namespace.
  auto unbridged = LinuxCommandArgs(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted", .Entries = {specialGrant("root", "read")}},
       .Network = "enabled",
       .ManagedNetwork = contract::ManagedNetworkSandboxContext{.LoopbackPorts = {3128, 8080}},
       .Bridge = LoopbackBridge{.Program = "/b", .Ports = {{.Port = 3128, .Socket = "/s.sock"}}}},
      host);
  ASSERT_FALSE(unbridged.has_value());
}

// What the policy hides only where it is (a credential store, a desktop session's folder: a deny
// entry with SkipMissing) is hidden there, by itself; what it holds though missing (a start-up
// file of a home the sandbox may write: a read entry without SkipMissing) is kept by a mount in its
// place; what it keeps read-only only where it is (a repository's metadata) is left alone where it
// is missing, so that `git init` works.
TEST_F(BwrapArgs, EntriesHiddenOrHeldAsThePolicySays) {
  host.Dir("/run/user/7").File("/run/user/7/bus").Dir("/w/.ssh").File("/w/.profile").File("/w/.netrc");
  auto skipping = [](FileSystemEntry e) {
    e.SkipMissing = true;
    return e;
  };
  auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), skipping(grantOn("/run/user/7", "deny")),
                     skipping(grantOn("/w/.ssh", "deny")), skipping(grantOn("/w/.netrc", "deny")),
                     skipping(grantOn("/w/.aws", "deny")), grantOn("/w/.profile", "read"),
                     grantOn("/w/.bash_profile", "read"), grantOn("/w/.local/bin", "read"),
                     skipping(grantOn("/w/.git/config", "read"))},
                    "enabled");
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args),
            "--ro-bind / / --dev /dev --proc /proc --perms 0000 --tmpfs /run/user/7 --bind /w /w "
            "--ro-bind /dev/null /w/.bash_profile --dir /w/.local --bind-try /w/.local /w/.local "
            "--ro-bind /dev/null /w/.local/bin --ro-bind /dev/null /w/.netrc "
            "--ro-bind /w/.profile /w/.profile --perms 0000 --tmpfs /w/.ssh --remount-ro /run/user/7 "
            "--remount-ro /w/.ssh");
}

// A held folder of the home (~/.local/bin, ~/.ssh) that is missing is kept by an empty read-only
// folder, not by a file in a folder's place: what the host sees there while a command runs is an
// empty folder its own programs can still write into, and bwrap's mount point goes afterwards as a
// held file's does.
TEST_F(BwrapArgs, AMissingHeldFolderIsAnEmptyReadOnlyFolder) {
  host.File("/w/.profile");
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/w/.profile", "read"),
                                  grantOn("/w/.bash_profile", "read"), grantOn("/w/.local/bin", "read"),
                                  grantOn("/w/.ssh", "read")},
                      .HeldFolders = {"/w/.local/bin", "/w/.ssh", "/w/.profile"}},
       .Network = "restricted"},
      host);
  ASSERT_OK(command);
  EXPECT_EQ(mounts(command->Args),
            "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/.bash_profile "
            "--dir /w/.local --bind-try /w/.local /w/.local --perms 0555 --tmpfs /w/.local/bin "
            "--ro-bind /w/.profile /w/.profile --perms 0555 --tmpfs /w/.ssh "
            "--remount-ro /w/.local/bin --remount-ro /w/.ssh");
  EXPECT_EQ(command->Hidden, (std::vector<HiddenPath>{{"/w/.bash_profile", false, true},
                                                      {"/w/.local/bin", true, true},
                                                      {"/w/.ssh", true, true}}));
}

// An empty file or folder at a held path (what another sandbox's bwrap made there for it, which
// that sandbox's end removes) is held as a missing one is, not bound as itself: it shows the same,
// and the set-up no longer needs it to stay. One with something in it is bound as itself.
TEST_F(BwrapArgs, AnEmptyFileOrFolderAtAHeldPathIsHeldAsIfMissing) {
  host.File("/w/.profile").EmptyFile("/w/.bash_aliases").Dir("/w/.ssh").Dir("/w/.local/bin").File("/w/.local/bin/git");
  host.EmptyFile("/d/empty");
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/w/.profile", "read"),
                                  grantOn("/w/.bash_aliases", "read"), grantOn("/w/.ssh", "read"),
                                  grantOn("/w/.local/bin", "read")},
                      .EmptyFile = "/d/empty",
                      .HeldFolders = {"/w/.local/bin", "/w/.ssh"}},
       .Network = "restricted"},
      host);
  ASSERT_OK(command);
  EXPECT_EQ(mounts(command->Args),
            "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /d/empty /w/.bash_aliases "
            "--bind-try /w/.local /w/.local --ro-bind /w/.local/bin /w/.local/bin --ro-bind /w/.profile /w/.profile "
            "--perms 0555 --tmpfs /w/.ssh --remount-ro /w/.ssh");
  EXPECT_EQ(command->Hidden,
            (std::vector<HiddenPath>{{"/w/.bash_aliases", false, true}, {"/w/.ssh", true, true}}));
}

// A held file that another sandbox's end removes while this plan looks at it (its mount point, there
// when looked up, gone when its size is asked) is held as a missing one, not bound as itself: that
// bind would fail the set-up ("Can't find source path").
TEST_F(BwrapArgs, AHeldFileGoneWhileItIsLookedAtIsHeldAsIfMissing) {
  struct vanishing : FakeHost {
    std::string path;
    base::Result<int64_t> Size(const std::string& p) const override {
      if (p == path) const_cast<vanishing*>(this)->Remove(path);
      return FakeHost::Size(p);
    }
  } gone;
  gone.path = "/w/.mailcap";
  gone.Dir("/w").EmptyFile("/w/.mailcap").EmptyFile("/d/empty").Dir("/secret");
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"),
                                  grantOn("/w/.mailcap", "read"), grantOn("/secret", "deny")},
                      .EmptyFile = "/d/empty"},
       .Network = "restricted"},
      gone);
  ASSERT_OK(command);
  const std::string args = mounts(command->Args);
  EXPECT_NE(args.find("--ro-bind /d/empty /w/.mailcap"), std::string::npos) << args;
  EXPECT_EQ(args.find("--ro-bind /w/.mailcap /w/.mailcap"), std::string::npos) << args;
}

// Where the policy gives the session a /tmp of its own, that folder is bound at /tmp: nothing of
// the host's /tmp is shown or pinned, but what a root or a socket below it names (a hidden folder
// the socket lies in is passed through, never listed).
TEST_F(BwrapArgs, APrivateTmpIsTheSessionsFolderAtTmp) {
  host.Dir("/tmp").Dir("/tmp/ws").Dir("/tmp/priv").File("/tmp/priv/broker.sock").Dir("/tmp/other").Dir("/s/tmp");
  auto command = LinuxSandboxCommand(
      {.Command = {"/bin/sh"},
       .Cwd = hostPath("/tmp/ws"),
       .SandboxPolicyCwd = hostPath("/tmp/ws"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/tmp", "write"), grantOn("/tmp/ws", "write"),
                                  grantOn("/tmp/priv", "deny"), grantOn("/tmp/other/x", "deny")},
                      .Mounts = {{.Path = "/tmp", .Source = "/s/tmp"}, {.Path = "/tmp/ws", .Source = "/tmp/ws"}}},
       .Network = "restricted",
       .AllowedUnixSockets = {"/tmp/priv/broker.sock"}},
      host);
  ASSERT_OK(command);
  EXPECT_EQ(mounts(command->Args),
            "--ro-bind / / --dev /dev --proc /proc --bind /s/tmp /tmp --perms 0111 --tmpfs /tmp/priv --ro-bind "
            "/tmp/priv/broker.sock /tmp/priv/broker.sock --bind /tmp/ws /tmp/ws --remount-ro /tmp/priv");
  EXPECT_EQ(command->Hidden, (std::vector<HiddenPath>{{"/tmp/priv", true, true}}));
}

// A TMPDIR that is a link is one folder of the session's (adk/sandbox/policy): where the link lies
// outside its folders and leads into one, the host's link leads there inside, and neither the link
// nor where it leads on the host is bound, read or written; where it lies in one, the view's mount
// shows the folder where it leads. Neither makes the sandbox refuse a symbolic link of a root.
TEST_F(BwrapArgs, ATmpdirThatIsALinkIsTheSessionsFolderWhereItLeads) {
  struct linkCase {
    std::string name, link, target;
    std::vector<domain::Mount> view;
    std::string want;
  };
  const std::vector<linkCase> cases = {
      {"outside /tmp, to a folder below it",
       "/o/link",
       "/tmp/real",
       {{.Path = "/tmp", .Source = "/s/tmp"}},
       "--dev /dev --ro-bind /o /o --proc /proc --bind /s/tmp /tmp"},
      {"below /tmp, to a folder outside it",
       "/tmp/link",
       "/o/real",
       {{.Path = "/tmp", .Source = "/s/tmp"},
        {.Path = "/o/real", .Source = "/s/temporary/o/real"},
        {.Path = "/tmp/link", .Source = "/s/temporary/o/real"}},
       "--dev /dev --ro-bind /o /o --bind /s/temporary/o/real /o/real --proc /proc --bind /s/tmp /tmp "
       "--bind /s/temporary/o/real /tmp/link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost at;
    at.Dir("/tmp").Dir("/o").Dir("/s/tmp").Dir("/s/temporary/o/real").Dir(c.target).Link(c.link, c.target);
    at.Env["TMPDIR"] = c.link;
    auto command = LinuxSandboxCommand(
        {.Command = {"/bin/sh"},
         .Cwd = hostPath("/"),
         .SandboxPolicyCwd = hostPath("/"),
         .FileSystem = {.Kind = "restricted",
                        .Entries = {grantOn("/o", "read"), specialGrant("tmpdir", "write"),
                                    specialGrant("slash_tmp", "write")},
                        .Mounts = c.view},
         .Network = "restricted"},
        at);
    ASSERT_OK(command);
    EXPECT_EQ(mounts(command->Args), c.want);
  }
}

// Below /tmp, bubblewrap binds what the policy's view of /tmp says and nothing else: each of its
// mounts (the session's folder at /tmp, the roots below the host's /tmp where they lie, read-only
// where it says), and every other bind there shows at its path the host's object the view names
// (domain::HostPathOf), which is what the access map reads the path as. A read-only part of the
// host's /tmp itself (its .git/config) is not brought into the session's folder.
TEST_F(BwrapArgs, BelowTmpItBindsWhatThePolicysViewOfTmpSays) {
  host.Dir("/tmp").Dir("/tmp/ws").File("/tmp/ws/.git/config").Dir("/tmp/d").Dir("/tmp/d/accounts").Dir("/tmp/d/s1")
      .Dir("/tmp/d/s1/tmp").Dir("/tmp/clone/bin").File("/tmp/.git/config").Dir("/tmp/other");
  const std::vector<domain::Mount> view = {{.Path = "/tmp", .Source = "/tmp/d/s1/tmp"},
                                           {.Path = "/tmp/ws", .Source = "/tmp/ws"},
                                           {.Path = "/tmp/d", .Source = "/tmp/d", .ReadOnly = true},
                                           {.Path = "/tmp/clone/bin", .Source = "/tmp/clone/bin", .ReadOnly = true},
                                           {.Path = "/tmp/d/s1", .Source = "/tmp/d/s1"},
                                           {.Path = "/tmp/d/s1/tmp", .Source = "/tmp/d/s1/tmp"}};
  FileSystemEntry readOnlyWhereItIs = grantOn("/tmp/d", "read");
  readOnlyWhereItIs.SkipMissing = true;
  auto args = LinuxCommandArgs(
      {.Command = {"/bin/sh"},
       .Cwd = hostPath("/tmp/ws"),
       .SandboxPolicyCwd = hostPath("/tmp/ws"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), specialGrant("slash_tmp", "write"),
                                  grantOn("/tmp/ws", "write"), readOnlyWhereItIs, grantOn("/tmp/ws/.git/config", "read"),
                                  grantOn("/tmp/.git/config", "read"), grantOn("/tmp/d/accounts", "deny"),
                                  grantOn("/tmp/d/s1", "write"), grantOn("/tmp/d/s1/tmp", "write")},
                      .Mounts = view},
       .Network = "restricted"},
      host);
  ASSERT_OK(args);
  const auto end = std::find(args->begin(), args->end(), "--chdir");
  struct bind {
    std::string source, path;
    bool readOnly;
  };
  std::vector<bind> binds;
  for (auto it = args->begin(); it + 2 < end; ++it) {
    if (*it != "--bind" && *it != "--ro-bind" && *it != "--bind-try" && *it != "--ro-bind-try") continue;
    if (domain::MountHolding(view, it[2]) && it[1] != "/dev/null")
      binds.push_back({it[1], it[2], it->starts_with("--ro")});
  }
  for (const auto& m : view) {
    EXPECT_TRUE(std::any_of(binds.begin(), binds.end(), [&m](const bind& b) {
      return b.path == m.Path && b.source == m.Source && b.readOnly == m.ReadOnly;
    })) << m.Path << " is not bound as the view says: " << mounts(*args);
  }
  for (const auto& b : binds) EXPECT_EQ(b.source, domain::HostPathOf(view, b.path)) << b.path;
  EXPECT_EQ(mounts(*args).find("/tmp/.git/config"), std::string::npos) << mounts(*args);
  EXPECT_EQ(mounts(*args).find("/tmp/other"), std::string::npos) << mounts(*args);
  EXPECT_NE(mounts(*args).find("--ro-bind /tmp/ws/.git/config /tmp/ws/.git/config"), std::string::npos)
      << mounts(*args);
}

// The start program runs first, before the bridge, with the sandbox's own paths of where path
// sockets may be reached: the writable roots, the session's /tmp (its folder is seen there) and
// the sockets handed in; nothing read-only is among them. Lying in a writable root, it is bound
// read-only there, so that a command cannot replace it for the next one; under full-disk write
// access there is nothing to keep out and it is not run.
TEST_F(BwrapArgs, TheStartProgramRunsFirstWithThePlacesWherePathSocketsMayBeReached) {
  host.Dir("/tmp").Dir("/tmp/ws").Dir("/s/tmp").Dir("/srv/private").File("/srv/private/proxy.sock")
      .Dir("/srv/broker").File("/tmp/ws/bin/quillo-sandbox-start").File("/opt/q/bin/quillo-sandbox-bridge");
  LinuxCommandInput in{
      .Command = {"/bin/sh", "-c", "curl x"},
      .Cwd = hostPath("/tmp/ws"),
      .SandboxPolicyCwd = hostPath("/tmp/ws"),
      .FileSystem = {.Kind = "restricted",
                     .Entries = {specialGrant("root", "read"), grantOn("/tmp", "write"), grantOn("/tmp/ws", "write"),
                                 grantOn("/srv/private", "deny"), grantOn("/w/ro", "read")},
                     .Mounts = {{.Path = "/tmp", .Source = "/s/tmp"}, {.Path = "/tmp/ws", .Source = "/tmp/ws"}}},
      .Network = "enabled",
      .ManagedNetwork = contract::ManagedNetworkSandboxContext{.LoopbackPorts = {3128}},
      .Bridge = LoopbackBridge{.Program = "/opt/q/bin/quillo-sandbox-bridge",
                               .Ports = {{.Port = 3128, .Socket = "/srv/private/proxy.sock"}}},
      .AllowedUnixSockets = {"/srv/broker"},
      .StartProgram = "/tmp/ws/bin/quillo-sandbox-start"};
  auto args = LinuxCommandArgs(in, host);
  ASSERT_OK(args);
  auto command = std::find(args->begin(), args->end(), "--chdir") + 3;
  EXPECT_EQ(std::vector<std::string>(command, args->end()),
            (std::vector<std::string>{"/tmp/ws/bin/quillo-sandbox-start", "/tmp/ws", "/tmp", "/srv/broker",
                                      "/srv/private/proxy.sock", "--", "/opt/q/bin/quillo-sandbox-bridge", "3128",
                                      "/srv/private/proxy.sock", "--", "/bin/sh", "-c", "curl x"}));
  EXPECT_NE(mounts(*args).find("--bind /tmp/ws /tmp/ws --ro-bind /tmp/ws/bin/quillo-sandbox-start "
                               "/tmp/ws/bin/quillo-sandbox-start"),
            std::string::npos)
      << mounts(*args);

  in.FileSystem = {.Kind = "restricted", .Entries = {specialGrant("root", "write")}};
  auto whole = LinuxCommandArgs(in, host);
  ASSERT_OK(whole);
  EXPECT_EQ(std::find(whole->begin(), whole->end(), "/tmp/ws/bin/quillo-sandbox-start"), whole->end());
}

// A writable root with read-only parts in it is no place of the start program's as a whole: the
// places are its folders that hold none and the sockets beside them (as they are now, links not
// followed), so that a socket a program outside listens on in a read-only part (a folder of the
// repository's metadata here) is out of reach, as it is out of the command's writes. A read-only
// file holds no socket and leaves its folder a place; a held part that is missing is no place
// either: the sandbox sees an empty read-only folder there.
TEST_F(BwrapArgs, TheStartProgramsPlacesLeaveOutTheReadOnlyPartsOfAWritableRoot) {
  host.Dir("/w/.git/hooks").Dir("/w/.git/objects").File("/w/.git/config").Dir("/w/src/deep");
  host.File("/w/notes.txt")
      .Socket("/w/app.sock")
      .Link("/w/etc", "/etc")
      .Dir("/w/ro/sub")
      .File("/w/ro/sub/config");
  host.Dir("/v").File("/opt/q/bin/quillo-sandbox-start");
  auto skipping = [](FileSystemEntry e) {
    e.SkipMissing = true;
    return e;
  };
  auto args = LinuxCommandArgs(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"),
                                  grantOn("/v", "write"), skipping(grantOn("/w/.git/hooks", "read")),
                                  skipping(grantOn("/w/.git/config", "read")),
                                  skipping(grantOn("/w/ro/sub/config", "read")), grantOn("/w/bin", "read")},
                      .HeldFolders = {"/w/bin"}},
       .Network = "restricted",
       .StartProgram = "/opt/q/bin/quillo-sandbox-start"},
      host);
  ASSERT_OK(args);
  auto command = std::find(args->begin(), args->end(), "--chdir") + 3;
  std::vector<std::string> places(command + 1, std::find(command, args->end(), "--"));
  std::sort(places.begin(), places.end());
  EXPECT_EQ(places, (std::vector<std::string>{"/v", "/w/.git/objects", "/w/app.sock", "/w/ro", "/w/secret",
                                              "/w/src"}));
}

// A file denied by name in a folder the sandbox sees read-only is hidden with its folder, so that
// replacing it from outside while a command runs leaves no way to it: the folder is an empty file
// system with every other entry bound back as it is, links made again, deeper roots and hidings
// after it with their own kinds.
TEST_F(BwrapArgs, AFileDeniedByNameInAReadOnlyFolderIsHiddenWithItsFolder) {
  host.File("/home/u/.q/auth.json")
      .File("/home/u/.q/config.json")
      .File("/home/u/.q/notes")
      .Link("/home/u/.q/latest", "notes")
      .Dir("/home/u/.q/runtime/sessions/s1")
      .Dir("/home/u/.q/private");
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath("/w"),
       .SandboxPolicyCwd = hostPath("/w"),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn("/w", "write"),
                                  grantOn("/home/u/.q/runtime/sessions/s1", "write"),
                                  grantOn("/home/u/.q/auth.json", "deny"),
                                  grantOn("/home/u/.q/config.json", "deny"),
                                  grantOn("/home/u/.q/private", "deny")}},
       .Network = "restricted"},
      host);
  ASSERT_OK(command);
  EXPECT_EQ(mounts(command->Args),
            "--ro-bind / / --dev /dev --perms 0555 --tmpfs /home/u/.q --ro-bind /dev/null /home/u/.q/auth.json "
            "--ro-bind /dev/null /home/u/.q/config.json --symlink notes /home/u/.q/latest "
            "--ro-bind-try /home/u/.q/notes /home/u/.q/notes --perms 0000 --tmpfs /home/u/.q/private "
            "--ro-bind-try /home/u/.q/runtime /home/u/.q/runtime --bind /home/u/.q/runtime/sessions/s1 "
            "/home/u/.q/runtime/sessions/s1 --proc /proc --bind /w /w --remount-ro /home/u/.q "
            "--remount-ro /home/u/.q/private");
  // bwrap makes the hidden files' mount points on the folder's own file system if they are gone.
  EXPECT_EQ(command->Hidden, (std::vector<HiddenPath>{{"/home/u/.q", true, false},
                                                      {"/home/u/.q/auth.json", false, true},
                                                      {"/home/u/.q/config.json", false, true},
                                                      {"/home/u/.q/private", true, true}}));
  // Gone or become a folder before the mount, a hidden file there needs no second start.
  FakeHost now = host;
  now.Remove("/home/u/.q/auth.json").Remove("/home/u/.q/config.json").Dir("/home/u/.q/config.json");
  EXPECT_FALSE(AfterFailedSetup(*command, "bwrap: Can't mkdir /w/x: Permission denied", now).has_value());
}

// A start that failed because a mount of the host's went while bwrap bound the host's file system
// (another program unmounted it meanwhile) is started again as it was; a failure of the command's
// own making, or a mount flag bwrap could not set for another cause, is not.
TEST(BwrapCommand, OnlyAHostMountGoneWhileBoundStartsTheSameCommandAgain) {
  const struct {
    const char* reason;
    bool again;
  } cases[] = {
      {"bwrap: Can't bind mount / on /: Unable to apply mount flags: remount \"/newroot/tmp/t1/state\": No such "
       "file or directory",
       true},
      {"bwrap: Can't bind mount /w on /w: Unable to apply mount flags: remount \"/newroot/w/m\": No such file or "
       "directory",
       true},
      {"bwrap: Can't bind mount / on /: Unable to apply mount flags: remount \"/newroot/x\": Operation not "
       "permitted",
       false},
      {"bwrap: Can't find source path /w/gone: No such file or directory", false},
      {"bwrap: Can't mkdir /w/x: Permission denied", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HostMountWentDuringSetup(c.reason), c.again) << c.reason;
}

// A start that failed because a bound folder was missing at that instant (replaced: renamed aside
// and its new copy renamed into place) is started again when the folder is back; one still missing,
// a path the command does not bind, or another failure is not.
TEST(BwrapCommand, OnlyABoundSourceReplacedWhileTheSandboxStartedStartsTheSameCommandAgain) {
  FakeHost host;
  host.Dir("/data/python/runtime").Dir("/w").File("/etc/hosts");
  const std::vector<std::string> args = {"--ro-bind", "/", "/", "--ro-bind", "/data/python/runtime",
                                         "/data/python/runtime", "--bind", "/w", "/w", "--chdir", "/w",
                                         "--", "cat", "/etc/hosts"};
  const struct {
    const char* reason;
    bool again;
  } cases[] = {
      {"bwrap: Can't find source path /data/python/runtime: No such file or directory", true},
      {"bwrap: Can't find source path /w: No such file or directory", true},
      {"bwrap: Can't open source /data/python/runtime: No such file or directory", true},
      {"bwrap: Can't open source /data/python/gone: No such file or directory", false},
      {"bwrap: Can't find source path /data/python/gone: No such file or directory", false},
      {"bwrap: Can't find source path /etc/hosts: No such file or directory", false},
      {"bwrap: Can't find source path /data/python/runtime: Permission denied", false},
      {"bwrap: Can't find source path : No such file or directory", false},
      {"bwrap: Can't mkdir /w/x: Permission denied", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceCameBackDuringSetup(args, c.reason, host), c.again) << c.reason;
  // Still missing when the start is looked at: the same command would fail the same way.
  FakeHost gone = host;
  gone.Remove("/data/python/runtime");
  EXPECT_FALSE(SourceCameBackDuringSetup(
      args, "bwrap: Can't find source path /data/python/runtime: No such file or directory", gone));
}

// A file denied before it exists is hidden with its folder too, so that one a program outside
// makes while a command runs is not seen.
TEST_F(BwrapArgs, AFileDeniedByNameBeforeItExistsIsHiddenWithItsFolder) {
  host.File("/home/u/.q/notes");
  auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), grantOn("/home/u/.q/auth.json", "deny"),
                     grantOn("/w/later.key", "deny"), grantOn("/nowhere/x.key", "deny")});
  ASSERT_OK(args);
  EXPECT_EQ(mounts(*args),
            "--ro-bind / / --dev /dev --perms 0555 --tmpfs /home/u/.q --ro-bind-try /home/u/.q/notes "
            "/home/u/.q/notes --proc /proc --bind /w /w --remount-ro /home/u/.q");
}

// A hidden file's hard links in a writable root are that file: hidden too, found on the real disk.
TEST(BwrapHardLinks, TheOtherNamesOfAHiddenFileWhereTheCommandWritesAreHidden) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("ws/deep")));
  ASSERT_OK(base::fs::MkdirAll(tmp.Join("cfg")));
  ASSERT_OK(base::fs::WriteFile(tmp.Join("cfg/auth.json"), "{}", 0600));
  ASSERT_EQ(::link(tmp.Join("cfg/auth.json").c_str(), tmp.Join("ws/deep/copy.txt").c_str()), 0);
  auto command = LinuxSandboxCommand(
      {.Command = {"x"},
       .Cwd = hostPath(tmp.Join("ws")),
       .SandboxPolicyCwd = hostPath(tmp.Join("ws")),
       .FileSystem = {.Kind = "restricted",
                      .Entries = {specialGrant("root", "read"), grantOn(tmp.Join("ws"), "write"),
                                  grantOn(tmp.Join("cfg/auth.json"), "deny")}},
       .Network = "restricted"},
      domain::RealHost());
  ASSERT_OK(command);
  const std::string args = base::Join(command->Args, " ");
  EXPECT_NE(args.find("--ro-bind /dev/null " + tmp.Join("ws/deep/copy.txt")), std::string::npos) << args;
  EXPECT_NE(args.find("--ro-bind /dev/null " + tmp.Join("cfg/auth.json")), std::string::npos) << args;
}

TEST_F(BwrapArgs, AFileDeniedByNameKeepsItsOwnHidingWhereItsFolderCannotBeHidden) {
  host.File("/w/own.key").File("/top.key").Dir("/data/big").File("/data/big/c.key").Dir("/real/q");
  host.File("/real/q/d.key").Link("/linked", "/real/q");
  for (int i = 0; i < 256; ++i) host.File("/data/big/f" + std::to_string(i));
  struct tc {
    std::string name, file;
  };
  const std::vector<tc> cases = {
      {"a folder the sandbox may write", "/w/own.key"},
      {"the root folder", "/top.key"},
      {"a folder of more than 256 entries", "/data/big/c.key"},
      {"a folder named through a link", "/linked/d.key"},
  };
  for (const auto& c : cases) {
    auto args = build({specialGrant("root", "read"), grantOn("/w", "write"), grantOn(c.file, "deny")});
    ASSERT_OK(args);
    EXPECT_NE(mounts(*args).find("--ro-bind /dev/null " + c.file), std::string::npos) << c.name;
    EXPECT_EQ(mounts(*args).find("--tmpfs"), std::string::npos) << c.name << ": " << mounts(*args);
  }
}

// A start bwrap refused because a hidden path changed after the listing is tried again with
// arguments for what lies there now, and the hiding never gives way to what the sandbox could make.
TEST_F(BwrapArgs, AStartRefusedOnAChangedHiddenPathIsTriedAgainWithItsHidingKept) {
  host.File("/w/a.sock").Dir("/w/ro/cache").File("/w/ro/b.key").Dir("/w/secret/inner");
  const std::vector<FileSystemEntry> entries = {
      specialGrant("root", "read"),
      grantOn("/w", "write"),
      grantOn("/w/ro", "read"),
      grantOn("/w/a.sock", "deny"),
      // A glob's match in a read-only folder keeps its own hiding.
      {.Path = domain::GlobOf("**/*.key"), .Access = "deny"},
      grantOn("/w/ro/cache", "deny"),
      grantOn("/w/secret/inner", "write")};
  auto made = LinuxSandboxCommand({.Command = {"x"},
                                   .Cwd = hostPath("/w"),
                                   .SandboxPolicyCwd = hostPath("/w"),
                                   .FileSystem = {.Kind = "restricted", .Entries = entries},
                                   .Network = "enabled"},
                                  host);
  ASSERT_OK(made);
  ASSERT_EQ(
      mounts(made->Args),
      "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.sock --ro-bind /w/ro "
      "/w/ro --ro-bind /dev/null /w/ro/b.key --perms 0000 --tmpfs /w/ro/cache --bind /w/secret/inner "
      "/w/secret/inner --remount-ro /w/ro/cache");
  ASSERT_EQ(made->Hidden,
            (std::vector<HiddenPath>{
                {"/w/a.sock", false, true}, {"/w/ro/b.key", false, false}, {"/w/ro/cache", true, false}}));
  struct change {
    std::string name;
    std::function<void(FakeHost&)> apply;
    std::string reason;
    std::optional<std::string> mounts;  // none: not tried again
  };
  const std::string kept = mounts(made->Args);
  const std::vector<change> changes = {
      {"a socket gone in a writable folder keeps its null device: bwrap makes the mount point",
       [](FakeHost& h) { h.Remove("/w/a.sock"); },
       "bwrap: Can't bind mount /dev/null on /w/a.sock: Unable to mount source on destination: No such file",
       kept},
      {"a file gone where the sandbox sees its folder read-only is no longer hidden",
       [](FakeHost& h) { h.Remove("/w/ro/b.key"); },
       "bwrap: Can't create file /w/ro/b.key: Read-only file system",
       "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.sock --ro-bind /w/ro "
       "/w/ro "
       "--perms 0000 --tmpfs /w/ro/cache --bind /w/secret/inner /w/secret/inner --remount-ro /w/ro/cache"},
      {"a file that became a folder is hidden as one",
       [](FakeHost& h) { h.Remove("/w/a.sock").Dir("/w/a.sock"); },
       "bwrap: Destination is not a file /w/a.sock",
       "--ro-bind / / --dev /dev --proc /proc --bind /w /w --perms 0000 --tmpfs /w/a.sock --ro-bind /w/ro "
       "/w/ro "
       "--ro-bind /dev/null /w/ro/b.key --perms 0000 --tmpfs /w/ro/cache --bind /w/secret/inner "
       "/w/secret/inner --remount-ro /w/ro/cache --remount-ro /w/a.sock"},
      {"a folder that became a file is hidden as one",
       [](FakeHost& h) { h.Remove("/w/ro/cache").File("/w/ro/cache"); },
       "bwrap: Can't mkdir /w/ro/cache: File exists",
       "--ro-bind / / --dev /dev --proc /proc --bind /w /w --ro-bind /dev/null /w/a.sock --ro-bind /w/ro "
       "/w/ro "
       "--ro-bind /dev/null /w/ro/b.key --ro-bind /dev/null /w/ro/cache --bind /w/secret/inner "
       "/w/secret/inner"},
      {"nothing hidden changed and none is named: another failure, not tried again", [](FakeHost&) {},
       "bwrap: Can't find source path /w/secret/inner: No such file or directory", std::nullopt},
      {"a name that only begins like a hidden path is not it", [](FakeHost&) {},
       "bwrap: Can't find source path /w/a.sock.d: No such file or directory", std::nullopt},
  };
  for (const auto& c : changes) {
    FakeHost now = host;
    c.apply(now);
    auto next = AfterFailedSetup(*made, c.reason, now);
    ASSERT_EQ(next.has_value(), c.mounts.has_value()) << c.name;
    if (!next) continue;
    EXPECT_EQ(mounts(next->Args), *c.mounts) << c.name;
    EXPECT_EQ(std::vector<std::string>(std::find(next->Args.begin(), next->Args.end(), "--chdir"),
                                       next->Args.end()),
              (std::vector<std::string>{"--chdir", "/w", "--", "x"}))
        << c.name;
    // The paths recorded for the cleanup are those the new arguments mount over.
    for (const auto& h : next->Hidden)
      EXPECT_NE(mounts(next->Args).find(" " + h.Path), std::string::npos) << c.name << ": " << h.Path;
  }
}

}  // namespace
}  // namespace adk::sandbox::bwrap
