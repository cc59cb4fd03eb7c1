#include "adk/sandbox/shell/leftovers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/fs.h"
#include "base/owner_lock.h"
#include "base/unix_address.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::shell::leftovers_test {
namespace {

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = base::fs::ReadDir(dir);
  if (entries)
    for (const auto& e : *entries) out.push_back(e.name);
  return out;
}

// The sweep removes what an ended process left (its owner file free, or gone), and leaves a live
// process's folders and files, names of earlier versions and anything that is not a command's.
TEST(CommandLeftovers, OnlyWhatProcessesThatEndedLeftIsRemoved) {
  testsupport::TempDir tmp("leftovers-");
  testsupport::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto root = base::fs::PrivateTempDir();
  ASSERT_OK(root);
  auto live = base::OwnerLock::Take(base::PrivateTempOwnersDir());
  ASSERT_OK(live);
  // An owner that ended: its file stays, free.
  auto ended = base::OwnerLock::Take(base::PrivateTempOwnersDir());
  ASSERT_OK(ended);
  const std::string dead = (*ended)->Name();
  (*ended)->HandOver();
  const std::string alive = (*live)->Name();
  const std::string vanished(32, 'e');  // an owner whose file is gone as well
  const std::string out = base::fs::Join({*root, "bash-output"});
  ASSERT_OK(base::fs::MkdirAll(out, 0700));
  for (const std::string& d : std::vector<std::string>{"quillo-bash-" + dead + "-a1", "quillo-bash-" + alive + "-b2",
                               "quillo-bash-" + vanished + "-c3", "quillo-bash-k3x9q2", "other-" + dead + "-d4",
                                                       "bash-output-" + dead + "-e5"}) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Join({*root, d}), 0700));
    ASSERT_OK(base::fs::WriteFile(base::fs::Join({*root, d, "script.sh"}), "true", 0600));
  }
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({*root, "quillo-bash-" + dead + "-file"}), "", 0600));
  for (const std::string& f : std::vector<std::string>{"bash-output-" + dead + "-x.log", "bash-output-" + dead + "-y.txt",
                               "bash-output-" + alive + "-z.log", "bash-output-q1w2e3.log"}) {
    ASSERT_OK(base::fs::WriteFile(base::fs::Join({out, f}), "out", 0600));
  }

  // The network proxy's sockets: an ended server's, a live one's, one of an earlier version (its
  // pid alone), and a file under the socket's name.
  std::vector<int> sockets;
  for (const std::string& name : {"sandbox-proxy-" + dead + "-41.sock", "sandbox-proxy-" + alive + "-42.sock",
                                  std::string("sandbox-proxy-43.sock")}) {
    auto addr = base::UnixAddress::Of(base::fs::Join({*root, name}));
    ASSERT_OK(addr);
    sockets.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(sockets.back(), addr->Addr(), addr->Len()), 0) << name;
  }
  for (int fd : sockets) ::close(fd);
  ASSERT_OK(base::fs::WriteFile(base::fs::Join({*root, "sandbox-proxy-" + dead + "-44.sock"}), "", 0600));

  auto removed = SweepCommandLeftovers();
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 6);
  std::vector<std::string> want = {"bash-output", "other-" + dead + "-d4", "owners", "quillo-bash-" + alive + "-b2",
                                   "quillo-bash-" + dead + "-file", "quillo-bash-k3x9q2",
                                   "sandbox-proxy-" + alive + "-42.sock", "sandbox-proxy-43.sock",
                                   "sandbox-proxy-" + dead + "-44.sock"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(*root), want);
  want = {"bash-output-" + alive + "-z.log", "bash-output-q1w2e3.log"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(out), want);
  EXPECT_EQ(names(base::PrivateTempOwnersDir()), std::vector<std::string>{alive});

  // Once the live one ends, its folder goes too.
  live->reset();
  removed = SweepCommandLeftovers();
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 3);
}

TEST(CommandLeftovers, ACommandsFolderCarriesThisProcesssOwnerName) {
  const std::string& owner = base::PrivateTempOwner();
  ASSERT_FALSE(owner.empty());
  EXPECT_EQ(CommandFolderPrefix(kScriptFolderPrefix), "quillo-bash-" + owner + "-");
}

// A process whose TMPDIR changes (a test's scratch folder, a variable set for a child) names what it
// makes in the new private folder after an owner whose lock lies there, so that a sweep there keeps it.
TEST(CommandLeftovers, AFolderMadeAfterTMPDIRChangedIsKeptWhileItsMakerLives) {
  testsupport::TempDir first("leftovers-");
  testsupport::TempDir second("leftovers-");
  {
    testsupport::ScopedEnv env("TMPDIR", first.path().c_str());
    ASSERT_FALSE(base::PrivateTempOwner().empty());
  }
  testsupport::ScopedEnv env("TMPDIR", second.path().c_str());
  auto folder = base::fs::MkdirPrivateTemp(CommandFolderPrefix(kScriptFolderPrefix));
  ASSERT_OK(folder);
  auto removed = SweepCommandLeftovers();
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 0);
  EXPECT_TRUE(base::fs::Exists(*folder));
}

TEST(CommandLeftovers, NoPrivateFolderHoldsNothing) {
  testsupport::TempDir tmp("leftovers-");
  testsupport::ScopedEnv env("TMPDIR", tmp.Join("none").c_str());
  auto removed = SweepCommandLeftovers();
  ASSERT_OK(removed);
  EXPECT_EQ(*removed, 0);
}

}  // namespace
}  // namespace adk::sandbox::shell::leftovers_test
