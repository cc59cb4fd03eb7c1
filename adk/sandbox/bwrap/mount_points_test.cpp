#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "adk/sandbox/bwrap/bwrap.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::bwrap {
namespace {

// makeFile writes a file of exactly the given mode, whatever the umask.
void makeFile(const std::string& path, std::string_view data, mode_t mode) {
  ASSERT_OK(base::fs::WriteFile(path, data, 0600));
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
void makeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}
// bwrapsFile is what bwrap leaves at a hidden file's path that was gone when it mounted.
void bwrapsFile(const std::string& path) { makeFile(path, "", 0444); }

// holding keeps objects open while they are replaced: a file made where one was just removed may
// get its inode and, made within the same clock tick, its time of birth too, which no program but
// a test does in the time between the record and the mount.
class holding {
 public:
  explicit holding(const std::vector<std::string>& paths) {
    for (const auto& p : paths) fds_.push_back(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  ~holding() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  std::vector<int> fds_;
};

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Each case lays out the folder before the record, changes it while "the sandbox runs", and names
// what RemoveMade must remove; every other path it made must still be there.
struct removalCase {
  std::string name;
  std::vector<HiddenPath> hidden;  // relative to the folder
  std::function<void(const testsupport::TempDir&)> before, during;
  std::vector<std::string> removed;  // relative, deepest first
  std::vector<std::string> kept;
  bool needsRoot = false;
};

TEST(MountPointRecord, RemovesOnlyWhatBwrapMadeAtAHiddenPath) {
  const std::vector<removalCase> cases = {
      {.name = "a hidden file removed before the mount, made again by bwrap",
       .hidden = {{"app.lock"}},
       .before = [](auto& d) { makeFile(d.Join("app.lock"), "4242\n", 0644); },
       .during =
           [](auto& d) {
             holding old({d.Join("app.lock")});
             ASSERT_EQ(::unlink(d.Join("app.lock").c_str()), 0);
             bwrapsFile(d.Join("app.lock"));
           },
       .removed = {"app.lock"}},
      {.name = "a hidden file already gone when recorded",
       .hidden = {{"app.lock"}},
       .before = [](auto&) {},
       .during = [](auto& d) { bwrapsFile(d.Join("app.lock")); },
       .removed = {"app.lock"}},
      {.name = "the very file that was recorded, empty and read-only as it was",
       .hidden = {{"empty.lock"}},
       .before = [](auto& d) { makeFile(d.Join("empty.lock"), "", 0444); },
       .during = [](auto&) {},
       .kept = {"empty.lock"}},
      {.name = "another program's file in the path's place",
       .hidden = {{"app.lock"}, {"writable.lock"}},
       .before = [](auto&) {},
       .during =
           [](auto& d) {
             makeFile(d.Join("app.lock"), "4343\n", 0444);
             makeFile(d.Join("writable.lock"), "", 0644);
           },
       .kept = {"app.lock", "writable.lock"}},
      {.name = "an object of the other kind, or a link",
       .hidden = {{"was-file"}, {"was-folder", true}, {"link"}},
       .before = [](auto&) {},
       .during =
           [](auto& d) {
             makeFolder(d.Join("was-file"), 0755);
             bwrapsFile(d.Join("was-folder"));
             ASSERT_EQ(::symlink("/dev/null", d.Join("link").c_str()), 0);
           },
       .kept = {"was-file", "was-folder", "link"}},
      {.name = "a hidden folder made again by bwrap, and one that holds something",
       .hidden = {{"cache", true}, {"full", true}},
       .before =
           [](auto& d) {
             makeFolder(d.Join("cache"), 0700);
             makeFolder(d.Join("full"), 0700);
           },
       .during =
           [](auto& d) {
             holding old({d.Join("cache"), d.Join("full")});
             ASSERT_EQ(::rmdir(d.Join("cache").c_str()), 0);
             makeFolder(d.Join("cache"), 0755);
             ASSERT_EQ(::rmdir(d.Join("full").c_str()), 0);
             makeFolder(d.Join("full"), 0755);
             makeFile(d.Join("full/new"), "x", 0644);
           },
       .removed = {"cache"},
       .kept = {"full", "full/new"}},
      {.name = "the folders bwrap made above a hidden file, up to one that stayed",
       .hidden = {{"a/b/c/key"}, {"a/b/other"}},
       .before =
           [](auto& d) {
             ASSERT_OK(base::fs::MkdirAll(d.Join("a/b/c")));
             makeFile(d.Join("a/b/c/key"), "secret", 0600);
             makeFile(d.Join("a/b/other"), "secret", 0600);
           },
       .during =
           [](auto& d) {
             holding old({d.Join("a/b"), d.Join("a/b/c"), d.Join("a/b/c/key"), d.Join("a/b/other")});
             ASSERT_OK(base::fs::RemoveAll(d.Join("a/b")));
             makeFolder(d.Join("a/b"), 0700);
             makeFolder(d.Join("a/b/c"), 0700);
             bwrapsFile(d.Join("a/b/c/key"));
             bwrapsFile(d.Join("a/b/other"));
           },
       .removed = {"a/b/c/key", "a/b/c", "a/b/other", "a/b"},
       .kept = {"a"}},
      {.name = "an empty read-only file of another user",
       .hidden = {{"app.lock"}},
       .before = [](auto&) {},
       .during =
           [](auto& d) {
             bwrapsFile(d.Join("app.lock"));
             ASSERT_EQ(::lchown(d.Join("app.lock").c_str(), 65534, 65534), 0);
           },
       .kept = {"app.lock"},
       .needsRoot = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root hands a file to another user
    testsupport::TempDir dir("quillo-mount-points-");
    c.before(dir);
    std::vector<HiddenPath> hidden;
    for (const auto& h : c.hidden) hidden.push_back({dir.Join(h.Path), h.Folder});
    const MountPointRecord record = MountPointRecord::Take(hidden);
    c.during(dir);
    std::vector<std::string> want;
    for (const auto& r : c.removed) want.push_back(dir.Join(r));
    EXPECT_EQ(record.MadeAny(), !want.empty());
    EXPECT_EQ(record.RemoveMade(), want);
    for (const auto& r : c.removed) EXPECT_FALSE(exists(dir.Join(r))) << r;
    for (const auto& k : c.kept) EXPECT_TRUE(exists(dir.Join(k))) << k;
    EXPECT_EQ(record.RemoveMade(), std::vector<std::string>{}) << "a second call finds nothing more";
  }
}

// Once the sandbox is made, the empty files bwrap made at hidden files' paths are the user's to
// write: a program outside that makes its file again writes into the mount point (the sandbox sees
// the null device there), and what it wrote stays after the command. Nothing else is changed.
TEST(MountPointRecord, TheOwnerMayWriteTheFilesBwrapMadeAtHiddenPaths) {
  testsupport::TempDir dir("quillo-mount-points-");
  makeFile(dir.Join("kept.lock"), "4141\n", 0644);
  makeFile(dir.Join("empty.lock"), "", 0444);
  const std::vector<HiddenPath> hidden = {{dir.Join("gone.lock")},  {dir.Join("again.lock")},
                                          {dir.Join("kept.lock")},  {dir.Join("empty.lock")},
                                          {dir.Join("other.lock")}, {dir.Join("cache"), true}};
  MountPointRecord record = MountPointRecord::Take(hidden);
  // The sandbox is made: bwrap made the mount points of the paths that were gone.
  bwrapsFile(dir.Join("gone.lock"));
  bwrapsFile(dir.Join("again.lock"));
  makeFile(dir.Join("other.lock"), "4343\n", 0444);  // another program's, made meanwhile
  makeFolder(dir.Join("cache"), 0755);

  EXPECT_EQ(record.LetOwnerWrite(), (std::vector<std::string>{dir.Join("gone.lock"), dir.Join("again.lock")}));
  auto mode = [&dir](const std::string& name) {
    struct stat st {};
    return ::lstat(dir.Join(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  EXPECT_EQ(mode("gone.lock"), 0600u);
  EXPECT_EQ(mode("again.lock"), 0600u);
  EXPECT_EQ(mode("kept.lock"), 0644u);
  EXPECT_EQ(mode("empty.lock"), 0444u) << "the very file recorded is not one bwrap made";
  EXPECT_EQ(mode("other.lock"), 0444u);
  EXPECT_EQ(mode("cache"), 0755u);
  EXPECT_EQ(record.LetOwnerWrite(), std::vector<std::string>{}) << "a second call changes nothing";

  // The lock's owner starts again while the command runs and writes its lock where it was.
  ASSERT_OK(base::fs::WriteFile(dir.Join("again.lock"), "4444\n", 0644));
  EXPECT_EQ(record.RemoveMade(), (std::vector<std::string>{dir.Join("gone.lock"), dir.Join("cache")}));
  EXPECT_EQ(base::fs::ReadFile(dir.Join("again.lock")).value_or(""), "4444\n") << "the owner's lock stays";
  for (const auto* name : {"kept.lock", "empty.lock", "other.lock"}) EXPECT_TRUE(exists(dir.Join(name))) << name;
}

}  // namespace
}  // namespace adk::sandbox::bwrap
