#include "adk/sandbox/protectedfiles/protectedfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <functional>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::protectedfiles {
namespace {

// protectedFilesHome is a home with a credential, a configuration file and a secrets folder, and
// the policy over them.
class ProtectedFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("home/.quillo/secrets/deep"), 0700));
    ASSERT_OK(base::fs::MkdirAll(dir_.Join("home/docs"), 0700));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("home/.quillo/auth.json"), R"({"sid":"s"})", 0600));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("home/cfg.json"), R"({"key":"k"})", 0600));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("home/.quillo/secrets/deep/token"), "t", 0600));
    ASSERT_OK(base::fs::WriteFile(dir_.Join("home/docs/notes.txt"), "notes"));
    policy_ = New({.Files = {dir_.Join("home/.quillo/auth.json"), dir_.Join("home/cfg.json"), "  "},
                   .Folders = {dir_.Join("home/.quillo/secrets")}});
  }

  // protects opens path as a tool would and asks the policy.
  bool protects(const std::string& path, int flags = O_RDONLY) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    if (fd < 0) return false;
    bool got = Protects(policy_.get(), fd);
    ::close(fd);
    return got;
  }
  std::string at(std::string_view rel) { return dir_.Join(rel); }

  testsupport::TempDir dir_{"protected-files-"};
  std::shared_ptr<const Policy> policy_;
};

TEST_F(ProtectedFilesTest, EveryWayToAProtectedFileIsTheProtectedFile) {
  ASSERT_OK(base::fs::Symlink(at("home/.quillo/auth.json"), at("home/docs/link.txt")));
  ASSERT_OK(base::fs::Symlink(at("home/.quillo"), at("home/docs/dotdir")));
  ASSERT_EQ(::link(at("home/cfg.json").c_str(), at("home/docs/hard.txt").c_str()), 0);
  ASSERT_EQ(::link(at("home/.quillo/secrets/deep/token").c_str(), at("home/docs/token-copy").c_str()), 0);
  ASSERT_OK(base::fs::Symlink(at("home/.quillo/secrets"), at("home/docs/secrets-link")));
  struct Case {
    std::string name, path;
    int flags = O_RDONLY;
  };
  const std::vector<Case> cases = {
      {"the credential by its path", at("home/.quillo/auth.json")},
      {"the configuration file by its path", at("home/cfg.json")},
      {"a path through ..", at("home/docs/../.quillo/./auth.json")},
      {"a symbolic link", at("home/docs/link.txt")},
      {"a linked folder on the way", at("home/docs/dotdir/auth.json")},
      {"a hard link", at("home/docs/hard.txt")},
      {"the root's magic link in /proc", "/proc/self/root" + at("home/cfg.json")},
      {"a file deep in a protected folder", at("home/.quillo/secrets/deep/token")},
      {"a protected folder itself", at("home/.quillo/secrets"), O_RDONLY | O_DIRECTORY},
      {"a folder reached through a link", at("home/docs/secrets-link/deep/token")},
      {"a hard link to a file of a protected folder", at("home/docs/token-copy")},
      {"opened only as a path", at("home/docs/hard.txt"), O_PATH},
  };
  for (const auto& c : cases) EXPECT_TRUE(protects(c.path, c.flags)) << c.name;
}

TEST_F(ProtectedFilesTest, OrdinaryFilesAndFoldersAreNotProtected) {
  // A hard-linked ordinary file is searched for in the folders and not found there.
  ASSERT_EQ(::link(at("home/docs/notes.txt").c_str(), at("home/docs/notes-again.txt").c_str()), 0);
  ASSERT_OK(base::fs::WriteFile(at("home/.quillo/other.json"), "{}"));
  for (const std::string& path : {at("home/docs/notes.txt"), at("home/docs/notes-again.txt"),
                                  at("home/.quillo/other.json"), at("home/.quillo"), at("home")}) {
    EXPECT_FALSE(protects(path)) << path;
  }
  int fd = ::open(at("home/cfg.json").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(Protects(nullptr, fd)) << "without a policy nothing is protected";
  ::close(fd);
}

TEST_F(ProtectedFilesTest, AFileMadeOrReplacedLaterIsProtectedAndSoAreItsEarlierLinks) {
  // A hard link to the credential as it was, then the credential replaced as a login writes it.
  ASSERT_EQ(::link(at("home/.quillo/auth.json").c_str(), at("home/docs/old-auth").c_str()), 0);
  ASSERT_OK(base::fs::WriteFileAtomic(at("home/.quillo/auth.json"), R"({"sid":"new"})", 0600));
  EXPECT_TRUE(protects(at("home/.quillo/auth.json")));
  EXPECT_TRUE(protects(at("home/docs/old-auth"))) << "the identity the credential had at the start";

  // A protected file that did not exist when the policy was built.
  auto later = New({.Files = {at("home/late.json")}});
  ASSERT_OK(base::fs::WriteFile(at("home/late.json"), "{}"));
  int fd = ::open(at("home/late.json").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(later->Protects(fd));
  ::close(fd);
}

// However many other files are checked in between, the identity a replaced credential had stays
// known: its old hard link is still refused.
TEST_F(ProtectedFilesTest, AnOldHardLinkStaysRefusedAfterManyOtherChecks) {
  ASSERT_EQ(::link(at("home/.quillo/auth.json").c_str(), at("home/docs/old-auth").c_str()), 0);
  ASSERT_OK(base::fs::WriteFileAtomic(at("home/.quillo/auth.json"), R"({"sid":"new"})", 0600));
  for (int i = 0; i < 200; ++i) ASSERT_FALSE(protects(at("home/docs/notes.txt"))) << i;
  EXPECT_TRUE(protects(at("home/docs/old-auth")));
  EXPECT_TRUE(protects(at("home/.quillo/auth.json")));
}

// A credential replaced as a login writes it frees its old inode once no name holds it; the file
// system gives that number to the next file made, which is a new file, not the credential.
TEST_F(ProtectedFilesTest, ANewFileGivenAReplacedCredentialsInodeNumberIsNotProtected) {
  struct stat old {};
  ASSERT_EQ(::stat(at("home/.quillo/auth.json").c_str(), &old), 0);
  ASSERT_TRUE(protects(at("home/.quillo/auth.json")));  // the policy has seen it
  ASSERT_OK(base::fs::WriteFileAtomic(at("home/.quillo/auth.json"), R"({"sid":"new"})", 0600));
  struct statx stx {};
  ASSERT_EQ(::statx(AT_FDCWD, at("home/.quillo/auth.json").c_str(), 0, STATX_BTIME, &stx), 0);
  if (!(stx.stx_mask & STATX_BTIME)) GTEST_SKIP() << "the file system keeps no birth times";
  // New files until one gets the old number (at once on most file systems that reuse numbers).
  std::string reused;
  for (int i = 0; i < 2000 && reused.empty(); ++i) {
    const std::string path = at("home/docs/new-" + std::to_string(i));
    ASSERT_OK(base::fs::WriteFile(path, "mine"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (st.st_dev == old.st_dev && st.st_ino == old.st_ino) reused = path;
  }
  if (reused.empty()) GTEST_SKIP() << "the file system gave the old inode number to none of the new files";
  EXPECT_FALSE(protects(reused)) << "a new file with the replaced credential's inode number";
  EXPECT_FALSE(protects(reused, O_WRONLY | O_APPEND));
  EXPECT_TRUE(protects(at("home/.quillo/auth.json")));
}

// exitOf runs body in a child process and returns its exit status (-1 when it did not exit).
int exitOf(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// intoOwnMountNamespace moves the calling process into a user and a mount namespace of its own, in
// which it is root and may mount file systems that nothing outside sees.
bool intoOwnMountNamespace(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  (void)base::fs::WriteFile("/proc/self/setgroups", "deny");
  if (base::fs::WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      base::fs::WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return false;
  return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A file of another file system with the protected file's inode number is another file. Two fresh
// memory file systems in a namespace of the test's own number their first files alike.
TEST_F(ProtectedFilesTest, AFileOfAnotherFileSystemWithTheSameInodeIsNotProtected) {
  ASSERT_OK(base::fs::MkdirAll(at("one")));
  ASSERT_OK(base::fs::MkdirAll(at("two")));
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const int got = exitOf([&] {
    if (!intoOwnMountNamespace(uid, gid)) return 77;
    for (const char* d : {"one", "two"})
      if (::mount("tmpfs", at(d).c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    if (base::fs::WriteFile(at("one/auth.json"), "{}") || base::fs::WriteFile(at("two/other.json"), "{}")) return 3;
    struct stat a {}, b {};
    if (::stat(at("one/auth.json").c_str(), &a) != 0 || ::stat(at("two/other.json").c_str(), &b) != 0) return 3;
    if (a.st_ino != b.st_ino || a.st_dev == b.st_dev) return 78;
    auto policy = New({.Files = {at("one/auth.json")}});
    const int one = ::open(at("one/auth.json").c_str(), O_RDONLY | O_CLOEXEC);
    const int two = ::open(at("two/other.json").c_str(), O_RDONLY | O_CLOEXEC);
    if (!policy->Protects(one)) return 4;
    // Asked twice: the second answer comes from the identities the first one remembered.
    if (policy->Protects(two) || policy->Protects(two)) return 5;
    return 0;
  });
  if (got == 77) GTEST_SKIP() << "this machine refuses the test a user and mount namespace";
  if (got == 78) GTEST_SKIP() << "this kernel numbers the files of memory file systems across them";
  EXPECT_EQ(got, 0) << "4: the protected file was not protected; 5: the other file system's file was";
}

// The other names of a protected file where a sandbox may write are found by device and inode.
TEST_F(ProtectedFilesTest, OtherNamesOfAFileAreFoundInTheRoots) {
  ASSERT_OK(base::fs::MkdirAll(at("ws/deep/er")));
  ASSERT_EQ(::link(at("home/cfg.json").c_str(), at("ws/deep/er/copy.txt").c_str()), 0);
  ASSERT_EQ(::link(at("home/cfg.json").c_str(), at("ws/again.txt").c_str()), 0);
  ASSERT_OK(base::fs::Symlink(at("home/cfg.json"), at("ws/link.txt")));
  auto names = OtherNames(at("home/cfg.json"), {at("ws"), at("home")});
  ASSERT_OK(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{at("ws/again.txt"), at("ws/deep/er/copy.txt")}));
  auto single = OtherNames(at("home/docs/notes.txt"), {at("ws")});
  ASSERT_OK(single);
  EXPECT_TRUE(single->empty());
  // A search cut short by its bound is refused: the names it did not reach would stay visible.
  for (int i = 0; i < 20; ++i) ASSERT_OK(base::fs::WriteFile(at("ws/f" + std::to_string(i)), ""));
  auto cut = OtherNames(at("home/cfg.json"), {at("ws")}, 5);
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().Text().find("the protected file " + at("home/cfg.json") + " has other names"), std::string::npos)
      << cut.error().Text();
}

// The search for other names below a root compares the device too: a file of another file system
// mounted below the root with the protected file's inode number is no other name of it.
TEST_F(ProtectedFilesTest, TheSearchForOtherNamesKeepsToTheProtectedFilesFileSystem) {
  ASSERT_OK(base::fs::MkdirAll(at("one")));
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const int got = exitOf([&] {
    if (!intoOwnMountNamespace(uid, gid)) return 77;
    if (::mount("tmpfs", at("one").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    // The protected file is the memory file system's first file; its other name lies outside the
    // root, so the search looks at everything below it.
    if (base::fs::WriteFile(at("one/auth.json"), "{}") || ::link(at("one/auth.json").c_str(), at("one/keep.json").c_str()))
      return 3;
    if (base::fs::MkdirAll(at("one/root/mnt"))) return 3;
    if (::mount("tmpfs", at("one/root/mnt").c_str(), "tmpfs", 0, "size=1m") != 0) return 77;
    if (base::fs::WriteFile(at("one/root/mnt/other.json"), "{}")) return 3;
    struct stat a {}, b {};
    if (::stat(at("one/auth.json").c_str(), &a) != 0 || ::stat(at("one/root/mnt/other.json").c_str(), &b) != 0) return 3;
    if (a.st_ino != b.st_ino || a.st_dev == b.st_dev) return 78;
    auto names = OtherNames(at("one/auth.json"), {at("one/root")});
    if (!names) return 4;
    if (!names->empty()) return 5;
    // And the search does find a name of its own file system there.
    if (::link(at("one/auth.json").c_str(), at("one/root/copy.json").c_str())) return 3;
    names = OtherNames(at("one/auth.json"), {at("one/root")});
    if (!names || *names != std::vector<std::string>{at("one/root/copy.json")}) return 6;
    return 0;
  });
  if (got == 77) GTEST_SKIP() << "this machine refuses the test a user and mount namespace";
  if (got == 78) GTEST_SKIP() << "this kernel numbers the files of memory file systems across them";
  EXPECT_EQ(got, 0) << "4: the search failed; 5: another file system's file was named; 6: the real name was missed";
}

// A protected file that lies in a root itself is one of the names the search counts: with two
// more names the search goes on until it found all three, wherever they lie.
TEST_F(ProtectedFilesTest, TheSearchFindsEveryNameOfAProtectedFileInsideTheRoot) {
  struct layout {
    std::string name;
    std::vector<std::string> roots;  // below at()
    std::string file;                // the protected file
    std::vector<std::string> links;  // its other names
  };
  for (const layout& l : std::vector<layout>{
           {"one root", {"r1"}, "r1/secret.json", {"r1/a/copy1", "r1/copy2"}},
           {"the file deepest", {"r2"}, "r2/x/y/z/secret.json", {"r2/copy1", "r2/copy2"}},
           // The root with the file is searched first: stopping a name early would miss a link.
           {"the file's root first", {"r3/own", "r3/more"}, "r3/own/secret.json", {"r3/more/copy1", "r3/more/copy2"}},
       }) {
    SCOPED_TRACE(l.name);
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(at(l.file))));
    ASSERT_OK(base::fs::WriteFile(at(l.file), "k"));
    std::vector<std::string> want;
    for (const auto& link : l.links) {
      ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(at(link))));
      ASSERT_EQ(::link(at(l.file).c_str(), at(link).c_str()), 0) << link;
      want.push_back(at(link));
    }
    for (const auto& r : l.roots) ASSERT_OK(base::fs::MkdirAll(at(r)));
    std::vector<std::string> roots;
    for (const auto& r : l.roots) roots.push_back(at(r));
    auto names = OtherNames(at(l.file), roots);
    ASSERT_OK(names);
    std::sort(names->begin(), names->end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(*names, want);
  }
}

TEST_F(ProtectedFilesTest, AFileThatCannotBeExaminedCountsAsProtected) { EXPECT_TRUE(policy_->Protects(-1)); }

TEST_F(ProtectedFilesTest, PathsAreCleanedAbsoluteAndListedOnce) {
  auto p = New({.Files = {" /a/b/../c.json ", "/a/c.json", ""}, .Folders = {"/s/", "\t"}});
  EXPECT_EQ(p->Files(), std::vector<std::string>{"/a/c.json"});
  EXPECT_EQ(p->Folders(), std::vector<std::string>{"/s"});
}

}  // namespace
}  // namespace adk::sandbox::protectedfiles
