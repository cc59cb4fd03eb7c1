#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/file_size_limit.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace base::fs {
namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fs_test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Tests narrow permissions; widen them again so cleanup can descend.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  std::vector<std::string> names(const std::string& dir) const {
    std::vector<std::string> out;
    auto entries = ReadDir(dir);
    EXPECT_OK(entries);
    if (entries) {
      for (const auto& e : *entries) out.push_back(e.name);
    }
    return out;
  }

  static mode_t perm(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

// Umask sets a process umask for one test.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(FsTest, WriteFileAtomicReplacesContentAndLeavesNoTempFile) {
  const std::string p = path("state.json");
  ASSERT_OK(WriteFileAtomic(p, "old"));
  ASSERT_OK(WriteFileAtomic(p, "new content"));
  EXPECT_EQ(ReadFile(p).value(), "new content");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"state.json"});
  ASSERT_OK(WriteFileAtomic(p, ""));
  EXPECT_EQ(ReadFile(p).value(), "");
}

TEST_F(FsTest, WriteFileAtomicSetsTheModeExactly) {
  Umask um(0077);
  const std::string p = path("shared.txt");
  ASSERT_OK(WriteFileAtomic(p, "x", 0644));
  EXPECT_EQ(perm(p), 0644u);
  ASSERT_OK(WriteFileAtomic(p, "y", 0640));
  EXPECT_EQ(perm(p), 0640u);
}

TEST_F(FsTest, WriteSecretFileIsPrivateAndNarrowsAnExistingFile) {
  const std::string p = path("token");
  ASSERT_OK(WriteFile(p, "public", 0644));
  ASSERT_OK(WriteSecretFile(p, "secret"));
  EXPECT_EQ(perm(p), 0600u);
  EXPECT_EQ(ReadFile(p).value(), "secret");
  ASSERT_OK(WriteSecretFile(path("fresh"), "s"));
  EXPECT_EQ(perm(path("fresh")), 0600u);
}

TEST_F(FsTest, FailedWriteKeepsOldFileAndRemovesTemp) {
  const std::string p = path("data");
  ASSERT_OK(WriteFile(p, "old content"));

  // Let the write itself fail half way: the file size limit makes write(2) fail with EFBIG.
  Error err;
  {
    testsupport::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.Set());
    err = WriteFileAtomic(p, std::string(1000, 'n'));
  }

  ASSERT_TRUE(err);
  const auto* pe = As<PathError>(err);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op(), "write");
  EXPECT_EQ(ReadFile(p).value(), "old content");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"data"});
}

TEST_F(FsTest, FailedRenameRemovesTemp) {
  // The target is a directory that is not empty: rename fails after the temp file was written.
  const std::string target = path("target");
  ASSERT_OK(MkdirAll(target + "/inner"));
  const Error err = WriteFileAtomic(target, "content");
  ASSERT_TRUE(err);
  EXPECT_EQ(As<PathError>(err)->Op(), "rename");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
  EXPECT_TRUE(Stat(target)->IsDir());
}

TEST_F(FsTest, WriteIntoMissingDirectoryFails) {
  const std::string p = path("missing/file");
  const Error err = WriteFileAtomic(p, "x");
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrNotExist));
  EXPECT_EQ(As<PathError>(err)->Op(), "open");
}

TEST_F(FsTest, MkdirPrivateMakesParentsAndNarrowsTheDirectory) {
  const std::string p = path("a/b/c");
  ASSERT_OK(MkdirPrivate(p));
  EXPECT_EQ(perm(path("a")), 0700u);
  EXPECT_EQ(perm(path("a/b")), 0700u);
  EXPECT_EQ(perm(p), 0700u);

  const std::string wide = path("wide");
  ASSERT_EQ(::mkdir(wide.c_str(), 0755), 0);
  ::chmod(wide.c_str(), 0755);
  ASSERT_OK(MkdirPrivate(wide));
  EXPECT_EQ(perm(wide), 0700u);
}

TEST_F(FsTest, MkdirAllAcceptsExistingDirectoryAndRefusesAFile) {
  ASSERT_OK(MkdirAll(path("x/y/")));
  ASSERT_OK(MkdirAll(path("x/y")));
  ASSERT_OK(WriteFile(path("file"), ""));
  const Error err = MkdirAll(path("file"));
  EXPECT_EQ(err.Text(), "mkdir " + path("file") + ": not a directory");
  const Error under = MkdirAll(path("file/sub"));
  ASSERT_TRUE(under);
  EXPECT_EQ(As<PathError>(under)->Op(), "mkdir");
}

TEST_F(FsTest, ErrorsNameOperationAndPath) {
  const std::string missing = path("nope");
  struct ErrCase {
    Error err;
    std::string want;
  };
  const std::vector<ErrCase> cases = {
      {ReadFile(missing).error(), "open " + missing + ": no such file or directory"},
      {Stat(missing).error(), "stat " + missing + ": no such file or directory"},
      {Lstat(missing).error(), "lstat " + missing + ": no such file or directory"},
      {Readlink(missing).error(), "readlink " + missing + ": no such file or directory"},
      {Remove(missing), "remove " + missing + ": no such file or directory"},
      {Rename(missing, path("b")), "rename " + missing + " " + path("b") + ": no such file or directory"},
      {ReadDir(missing).error(), "open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_TRUE(Is(c.err, ErrNotExist)) << c.want;
    EXPECT_NE(As<PathError>(c.err), nullptr) << c.want;
  }
}

TEST_F(FsTest, RemoveHandlesFilesEmptyAndFullDirectories) {
  ASSERT_OK(WriteFile(path("f"), "x"));
  ASSERT_OK(MkdirAll(path("empty")));
  ASSERT_OK(MkdirAll(path("full/sub")));
  EXPECT_OK(Remove(path("f")));
  EXPECT_OK(Remove(path("empty")));
  const Error err = Remove(path("full"));
  EXPECT_TRUE(Is(err, ErrExist)) << err.Text();
  EXPECT_EQ(names(dir_), std::vector<std::string>{"full"});
}

TEST_F(FsTest, RemoveAllDeletesTreeWithoutFollowingLinks) {
  const std::string outside = path("keep");
  ASSERT_OK(MkdirAll(outside));
  ASSERT_OK(WriteFile(outside + "/precious", "p"));
  const std::string tree = path("tree");
  ASSERT_OK(MkdirAll(tree + "/a/b"));
  ASSERT_OK(WriteFile(tree + "/a/b/f", "x"));
  ASSERT_OK(WriteFile(tree + "/top", "x"));
  ASSERT_OK(Symlink(outside, tree + "/a/link"));
  ASSERT_EQ(::chmod((tree + "/a/b").c_str(), 0500), 0);  // read-only inner directory

  const Error err = RemoveAll(tree);
  if (::geteuid() != 0) {
    // The read-only directory's entry cannot go; everything else does.
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrPermission)) << err.Text();
    ::chmod((tree + "/a/b").c_str(), 0700);
    EXPECT_OK(RemoveAll(tree));
  } else {
    EXPECT_OK(err);
  }
  EXPECT_FALSE(Exists(tree));
  EXPECT_EQ(ReadFile(outside + "/precious").value(), "p");
  EXPECT_OK(RemoveAll(path("never-existed")));
  ASSERT_OK(WriteFile(path("single"), ""));
  EXPECT_OK(RemoveAll(path("single")));
  EXPECT_FALSE(Exists(path("single")));
}

TEST_F(FsTest, ReadDirIsSortedAndDescribesEntries) {
  ASSERT_OK(WriteFile(path("b.txt"), "12345"));
  ASSERT_OK(MkdirAll(path("a")));
  ASSERT_OK(Symlink("b.txt", path("c")));
  auto entries = ReadDir(dir_);
  ASSERT_OK(entries);
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].IsDir());
  EXPECT_EQ((*entries)[1].name, "b.txt");
  EXPECT_TRUE((*entries)[1].IsRegular());
  EXPECT_EQ((*entries)[1].size, 5);
  EXPECT_EQ((*entries)[2].name, "c");
  EXPECT_TRUE((*entries)[2].IsSymlink());  // the link itself, not its target

  EXPECT_EQ(Readlink(path("c")).value(), "b.txt");
  EXPECT_TRUE(Stat(path("c"))->IsRegular());
  EXPECT_TRUE(Lstat(path("c"))->IsSymlink());
  EXPECT_EQ(Stat(path("c"))->name, "c");
  EXPECT_TRUE(Exists(path("c")));
  ASSERT_OK(Remove(path("b.txt")));
  EXPECT_FALSE(Exists(path("c")));  // dangling
}

TEST_F(FsTest, StatReportsModificationTime) {
  ASSERT_OK(WriteFile(path("t"), "x"));
  struct timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path("t").c_str(), times, 0), 0);
  EXPECT_EQ(Stat(path("t"))->mod_time.time_since_epoch(),
            std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123456789));
}

TEST(FsPath, CleanFollowsLexicalRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {".../a", ".../a"},
      {"a/..b", "a/..b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(FsPath, JoinDirBaseExt) {
  EXPECT_EQ(Join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(Join({"a", "", "c"}), "a/c");
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"/", "a/", "../b"}), "/b");
  EXPECT_EQ(Join({"", "/x"}), "/x");

  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"", "."},          {".", "."},        {"/.", "/"},          {"/", "/"},
      {"////", "/"},      {"/foo", "/"},     {"x/", "x"},          {"abc", "."},
      {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a/b/c/.", "a/b/c"}, {"/../x", "/"},
      {"a/../b/c", "b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(Dir(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> bases = {
      {"", "."},      {".", "."},         {"/.", "."},      {"/", "/"},       {"////", "/"},      {"x/", "x"},
      {"abc", "abc"}, {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b/c.x", "c.x"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(Base(in), want) << in;

  const std::vector<std::pair<std::string, std::string>> exts = {
      {"path.go", ".go"}, {"path.pb.go", ".go"}, {"a.dir/b", ""},        {"a.dir/b.go", ".go"},
      {"a.dir/", ""},     {"noext", ""},         {".hidden", ".hidden"},
  };
  for (const auto& [in, want] : exts) EXPECT_EQ(Ext(in), want) << in;

  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(FsPath, AbsJoinsTheWorkingDirectory) {
  const std::string wd = Getwd().value();
  EXPECT_EQ(Abs("x/../y/").value(), Join({wd, "y"}));
  EXPECT_EQ(Abs("/a/./b/..").value(), "/a");
}

TEST(FsProcess, ExecutableIsThisProgram) {
  auto exe = Executable();
  ASSERT_OK(exe);
  EXPECT_TRUE(IsAbs(*exe));
  auto self = Stat(*exe);
  ASSERT_OK(self);
  EXPECT_TRUE(self->IsRegular());
  EXPECT_EQ(Base(*exe), Base(std::string(::program_invocation_name)));
}

TEST(FsProcess, UserHomeDirReadsHome) {
  {
    testsupport::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(UserHomeDir().value(), "/home/someone");
  }
  testsupport::ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(UserHomeDir().error().Text(), "$HOME is not defined");
}

// A home or a TMPDIR reached through a link is named by where it lies; a link to no folder stays as
// it is.
TEST_F(FsTest, TheHomeAndThePrivateTempFolderOfALinkedFolderAreNamedByItsRealPath) {
  const std::string at = std::filesystem::canonical(dir_).string();
  const std::string real = at + "/var-home/someone", linked = at + "/home";
  ASSERT_OK(MkdirAll(real));
  ASSERT_EQ(::symlink("var-home", linked.c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (at + "/dangling").c_str()), 0);
  struct row {
    std::string home, want;
  };
  for (const row& r : {row{linked + "/someone", real}, row{linked + "/someone/", real}, row{real, real},
                       row{at + "/dangling", at + "/dangling"}, row{"relative", "relative"}}) {
    testsupport::ScopedEnv home("HOME", r.home.c_str());
    EXPECT_EQ(UserHomeDir().value(), r.want) << r.home;
    testsupport::ScopedEnv tmp("TMPDIR", r.home.c_str());
    if (r.home.starts_with('/')) {
      EXPECT_EQ(PrivateTempDirPath(), Join({r.want, "quillo"})) << r.home;
    }
  }
}

TEST_F(FsTest, MakeTempDirIsPrivateUnderTMPDIR) {
  testsupport::ScopedEnv tmp("TMPDIR", dir_.c_str());
  auto a = MakeTempDir("session-");
  auto b = MakeTempDir("session-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Dir(*a), dir_);
  EXPECT_TRUE(Base(*a).starts_with("session-"));
  EXPECT_EQ(perm(*a), 0700u);

  auto bad = MakeTempDir("a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "mkdirtemp a/b: pattern contains path separator");

  testsupport::ScopedEnv missing("TMPDIR", dir_ + "/missing");
  auto none = MakeTempDir("x");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(Is(none.error(), ErrNotExist));
}

TEST(FsPrivateTemp, LiesInTMPDIROrIsTheUsersOwnInTheSystemFolder) {
  const std::string own = "/tmp/quillo-" + std::to_string(::geteuid());
  struct tc {
    const char* tmpdir;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"/var/run/user/7", "/var/run/user/7/quillo"},
      {" /scratch/t/ ", "/scratch/t/quillo"},
      {nullptr, own},
      {"", own},
      {"relative/tmp", own},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv tmp("TMPDIR", c.tmpdir);
    EXPECT_EQ(PrivateTempDirPath(), c.want) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST_F(FsTest, ThePrivateTempFolderIsMadeOrNarrowedTo0700) {
  testsupport::ScopedEnv tmp("TMPDIR", dir_.c_str());
  auto made = PrivateTempDir();
  ASSERT_OK(made);
  EXPECT_EQ(*made, path("quillo"));
  EXPECT_EQ(perm(*made), 0700u);
  ASSERT_EQ(::chmod(made->c_str(), 0755), 0);
  auto sub = PrivateTempSubdir("bash-output");
  ASSERT_OK(sub);
  EXPECT_EQ(*sub, path("quillo/bash-output"));
  EXPECT_EQ(perm(*made), 0700u) << "an existing folder is narrowed";
  EXPECT_EQ(perm(*sub), 0700u);
  auto a = MkdirPrivateTemp("run-");
  auto b = MkdirPrivateTemp("run-");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(Dir(*a), *made);
  EXPECT_EQ(perm(*a), 0700u);
  for (std::string_view bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(PrivateTempSubdir(bad).has_value()) << bad;
}

TEST_F(FsTest, APrivateTempFolderThatIsNoFolderOfItsOwnIsRefused) {
  testsupport::ScopedEnv tmp("TMPDIR", dir_.c_str());
  // A link to a folder elsewhere: refused, and nothing is made where it leads.
  ASSERT_OK(MkdirAll(path("elsewhere"), 0755));
  ASSERT_OK(Symlink(path("elsewhere"), path("quillo")));
  auto linked = PrivateTempDir();
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().Text().find(path("quillo")), std::string::npos) << linked.error().Text();
  EXPECT_FALSE(PrivateTempSubdir("bash-output").has_value());
  EXPECT_FALSE(Exists(path("elsewhere/bash-output")));
  EXPECT_EQ(perm(path("elsewhere")), 0755u);
  // A file in its place, and a link in a subfolder's place.
  ASSERT_OK(Remove(path("quillo")));
  ASSERT_OK(WriteFile(path("quillo"), "x"));
  EXPECT_FALSE(PrivateTempDir().has_value());
  ASSERT_OK(Remove(path("quillo")));
  ASSERT_OK(PrivateTempDir());
  ASSERT_OK(Symlink(path("elsewhere"), path("quillo/sockets")));
  EXPECT_FALSE(PrivateTempSubdir("sockets").has_value());
  // A folder another user owns (only root can make one).
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  ASSERT_OK(MkdirAll(path("quillo/theirs"), 0700));
  ASSERT_EQ(::chown(path("quillo/theirs").c_str(), 1, 1), 0);
  auto theirs = PrivateTempSubdir("theirs");
  ASSERT_FALSE(theirs.has_value());
  EXPECT_NE(theirs.error().Text().find("owned by uid 1"), std::string::npos) << theirs.error().Text();
}

TEST_F(FsTest, SameFileFollowsIdentityNotSpelling) {
  ASSERT_OK(MkdirAll(dir_ + "/a/b"));
  ASSERT_OK(Symlink(dir_ + "/a", dir_ + "/link"));
  auto a = Stat(dir_ + "/a");
  auto viaLink = Stat(dir_ + "/link/b/..");
  auto b = Stat(dir_ + "/a/b");
  ASSERT_TRUE(a && viaLink && b);
  EXPECT_TRUE(SameFile(*a, *viaLink));
  EXPECT_FALSE(SameFile(*a, *b));
  auto inTemp = MkdirTemp(dir_ + "/a", ".stage-");
  ASSERT_TRUE(inTemp.has_value());
  EXPECT_EQ(Dir(*inTemp), dir_ + "/a");
  EXPECT_TRUE(Base(*inTemp).starts_with(".stage-"));
  EXPECT_EQ(perm(*inTemp), 0700u);
}

}  // namespace
}  // namespace base::fs
