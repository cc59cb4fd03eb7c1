#include "adk/sandbox/landlock/landlock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "adk/sandbox/pty/process_testing.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::landlock {
namespace {

// listener listens on a socket of this (unrestricted) process: an abstract one for a name that
// starts with '@', else a path one; a stream socket, or a datagram one (bound only).
class listener {
 public:
  explicit listener(const std::string& name, int type = SOCK_STREAM) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (name.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name.starts_with('@')) addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    ok_ = ::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) == 0 && (type != SOCK_STREAM || ::listen(fd_, 4) == 0);
  }
  ~listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// connectScript connects to the abstract socket named by $1 with Python and prints what came of it;
// with a second argument it first listens there itself (inside its own domain).
constexpr const char* connectScript = R"(
import socket, sys
name = "\0" + sys.argv[1]
if len(sys.argv) > 2:
    own = socket.socket(socket.AF_UNIX); own.bind(name); own.listen(1)
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(name); print("connected")
except OSError as e:
    print("refused", e.errno)
)";

std::string runScoped(bool scoped, const std::vector<std::string>& args) {
  int ruleset = -1;
  if (scoped) {
    auto made = ScopedRuleset();
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    ruleset = made.value_or(-1);
  }
  std::vector<std::string> all = {"-c", connectScript};
  all.insert(all.end(), args.begin(), args.end());
  auto p = pty::Spawn({.Program = "python3", .Args = all, .Cwd = "/", .LandlockRuleset = ruleset});
  if (ruleset >= 0) ::close(ruleset);
  if (!p) return "spawn: " + p.error().Text();
  std::string out = pty::testing::ReadAllText(*(*p)->Stdout);
  (void)(*p)->Wait(base::Context::Background());
  return out;
}

TEST(LandlockScopes, AScopedChildReachesNoAbstractSocketOutsideItsDomainButItsOwn) {
  if (!ScopesAvailable())
    GTEST_SKIP() << "this kernel offers Landlock ABI " << ABI() << ", the scopes need " << ScopesABI;
  const std::string name = "quillo-landlock-test-" + std::to_string(::getpid());
  listener outside("@" + name);
  ASSERT_TRUE(outside.ok());
  EXPECT_EQ(runScoped(false, {name}), "connected\n") << "unscoped, the host's socket is reached";
  EXPECT_EQ(runScoped(true, {name}), "refused 1\n") << "scoped: EPERM";
  EXPECT_EQ(runScoped(true, {name + "-own", "listen"}), "connected\n") << "a socket of its own domain";
}

// killScript signals the process $1 with signal 0 (the permission check alone) and prints what
// came of it.
constexpr const char* killScript = R"(
import os, sys
try:
    os.kill(int(sys.argv[1]), 0); print("signalled")
except OSError as e:
    print("refused", e.errno)
)";

// A scoped command signals no process outside its domain (one the server started beside it), only
// its own.
TEST(LandlockScopes, AScopedChildSignalsNoProcessOutsideItsDomain) {
  if (!ScopesAvailable())
    GTEST_SKIP() << "this kernel offers Landlock ABI " << ABI() << ", the scopes need " << ScopesABI;
  auto outside = pty::Spawn({.Program = "sleep", .Args = {"60"}, .Cwd = "/"});
  ASSERT_TRUE(outside.has_value()) << outside.error().Text();
  const std::string pid = std::to_string((*outside)->PID);
  auto run = [&](bool scoped, const std::string& target) {
    int ruleset = -1;
    if (scoped) {
      auto made = ScopedRuleset();
      EXPECT_TRUE(made.has_value()) << made.error().Text();
      ruleset = made.value_or(-1);
    }
    auto p = pty::Spawn({.Program = "python3", .Args = {"-c", killScript, target}, .Cwd = "/", .LandlockRuleset = ruleset});
    if (ruleset >= 0) ::close(ruleset);
    if (!p) return "spawn: " + p.error().Text();
    std::string out = pty::testing::ReadAllText(*(*p)->Stdout);
    (void)(*p)->Wait(base::Context::Background());
    return out;
  };
  EXPECT_EQ(run(false, pid), "signalled\n") << "unscoped, the process outside is reached";
  EXPECT_EQ(run(true, pid), "refused 1\n") << "scoped: EPERM";
  (void)(*outside)->Kill();
  (void)(*outside)->Wait(base::Context::Background());
}

// reachScript tries each path socket of its arguments (a "d:" before a path: send a datagram
// there) and prints what came of each, then moves a file into another folder, as mv and pip do.
constexpr const char* reachScript = R"(
import os, socket, sys
for a in sys.argv[2:]:
    dgram = a.startswith("d:")
    path = a[2:] if dgram else a
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM if dgram else socket.SOCK_STREAM)
    try:
        s.sendto(b"x", path) if dgram else s.connect(path)
        print("reached", a)
    except OSError as e:
        print("refused", a, e.errno)
root = sys.argv[1]
open(root + "/file", "w").close()
os.makedirs(root + "/deeper/deepest")
os.rename(root + "/file", root + "/deeper/deepest/file")
print("moved", os.path.exists(root + "/deeper/deepest/file"))
)";

// The kernel right that governs path sockets: with the ruleset of two places (a folder and one
// socket of another folder), a process reaches the sockets there and no other, by connect or by
// send; and it still moves files between folders (the rename right, which the ruleset must handle
// and grant, is refused by any file-system ruleset that leaves it out).
TEST(LandlockPathSockets, AConfinedChildReachesPathSocketsOnlyAtItsPlaces) {
  if (!PathSocketsAvailable()) GTEST_SKIP() << "this kernel cannot restrict path sockets (ABI " << ABI() << ")";
  testsupport::TempDir dir("landlock-path-");
  for (const char* d : {"allowed", "other", "elsewhere", "work"}) ASSERT_OK(base::fs::MkdirAll(dir.Join(d)));
  struct target {
    std::string arg;
    bool reached;
  };
  const std::vector<target> targets = {
      {dir.Join("allowed/s"), true},                     // in an allowed folder
      {dir.Join("allowed/deep/er/s"), true},             // below it
      {dir.Join("other/given"), true},                   // a socket allowed by itself
      {dir.Join("other/neighbour"), false},              // its neighbour is not
      {dir.Join("elsewhere/s"), false},                  // outside every place
      {"d:" + dir.Join("allowed/dgram"), true},          // a datagram into a place
      {"d:" + dir.Join("elsewhere/dgram"), false},       // and outside
  };
  ASSERT_OK(base::fs::MkdirAll(dir.Join("allowed/deep/er")));
  std::vector<std::unique_ptr<listener>> listeners;
  std::vector<std::string> args = {"-c", reachScript, dir.Join("work")};
  for (const auto& t : targets) {
    const bool dgram = t.arg.starts_with("d:");
    listeners.push_back(std::make_unique<listener>(dgram ? t.arg.substr(2) : t.arg, dgram ? SOCK_DGRAM : SOCK_STREAM));
    ASSERT_TRUE(listeners.back()->ok()) << t.arg;
    args.push_back(t.arg);
  }
  auto ruleset = PathSocketRulesetFor({dir.Join("allowed"), dir.Join("other/given"), dir.Join("missing/place")});
  ASSERT_TRUE(ruleset.has_value()) << ruleset.error().Text();
  auto p = pty::Spawn({.Program = "python3", .Args = args, .Cwd = "/", .LandlockRuleset = *ruleset});
  ::close(*ruleset);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  const std::string out = pty::testing::ReadAllText(*(*p)->Stdout);
  (void)(*p)->Wait(base::Context::Background());
  std::string want;
  for (const auto& t : targets) want += (t.reached ? "reached " + t.arg : "refused " + t.arg + " 13") + "\n";
  EXPECT_EQ(out, want + "moved True\n");
}

TEST(LandlockPathSockets, APlaceThatCannotBeOpenedIsNamed) {
  if (!PathSocketsAvailable()) GTEST_SKIP() << "this kernel cannot restrict path sockets";
  auto made = PathSocketRulesetFor({"/", std::string(5000, 'a')});
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("rule for aaaa"), std::string::npos) << made.error().Text();
}

TEST(LandlockScopes, WithoutScopesNoRulesetIsMade) {
  if (ScopesAvailable()) GTEST_SKIP() << "this kernel offers the scopes";
  auto made = ScopedRuleset();
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().Text().find("scopes need 6"), std::string::npos) << made.error().Text();
}

}  // namespace
}  // namespace adk::sandbox::landlock
