#include "adk/sandbox/exec/paths.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

TEST(ResolvePath, JoinsRelativeTargetsAndCleansLexically) {
  struct Case {
    std::string target, want;
  };
  for (const Case& c : std::vector<Case>{{".", "/ws"},
                                         {"a/./b//c", "/ws/a/b/c"},
                                         {"../x", "/x"},
                                         {"/etc/hosts", "/etc/hosts"},
                                         {"/a/../b/", "/b"}}) {
    auto got = ResolvePath("/ws", c.target);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want) << c.target;
  }
  EXPECT_EQ(ResolvePath("/ws", "").error().Text(), "target path is empty");
}

TEST(IsPathSafe, LexicalContainment) {
  struct Case {
    std::string base, target;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{"/ws", "/ws", true},
                                         {"/ws", ".", true},
                                         {"/ws", "sub/x", true},
                                         {"/ws", "..notes", false},
                                         {"/ws", "../x", false},
                                         {"/ws", "/wsx/a", false},
                                         {"/", "/etc", true},
                                         {"", "/ws", false},
                                         {"/ws", "", false}}) {
    EXPECT_EQ(IsPathSafe(c.base, c.target), c.want) << c.base << " " << c.target;
  }
}

TEST(ValidateWorkdir, RefusesWhatIsNoAbsoluteExistingFolder) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(tmp.Join("f"), "x"));
  EXPECT_EQ(ValidateWorkdir("").Text(), "workdir path is empty");
  EXPECT_EQ(ValidateWorkdir("tmp").Text(), "workdir must be an absolute path, got \"tmp\"");
  EXPECT_EQ(ValidateWorkdir(tmp.Join("none")).Text(), "workdir " + tmp.Join("none") + " does not exist");
  EXPECT_EQ(ValidateWorkdir(tmp.Join("f")).Text(), "workdir " + tmp.Join("f") + " is not a directory");
  EXPECT_OK(ValidateWorkdir(tmp.path()));
}

TEST(RealPath, FollowsLinksOfTheExistingPartAndAppendsTheRest) {
  testsupport::TempDir ws, other;
  ASSERT_OK(base::fs::MkdirAll(ws.Join("sub")));
  ASSERT_OK(base::fs::Symlink(other.path(), ws.Join("out")));
  ASSERT_OK(base::fs::Symlink("../sub", ws.Join("sub/up")));
  ASSERT_OK(base::fs::Symlink(other.Join("new.txt"), ws.Join("dangling")));
  auto real = [](const std::string& p) { return RealPath(p).value_or("<error>"); };
  const std::string otherReal = real(other.path());
  const std::string wsReal = real(ws.path());
  EXPECT_EQ(real(ws.Join("out/a/b.txt")), otherReal + "/a/b.txt");
  EXPECT_EQ(real(ws.Join("sub/up/x")), wsReal + "/sub/x");
  EXPECT_EQ(real(ws.Join("dangling")), otherReal + "/new.txt");
  EXPECT_EQ(real(ws.Join("missing/x")), wsReal + "/missing/x");
  ASSERT_OK(base::fs::Symlink("loop", ws.Join("loop")));
  EXPECT_FALSE(RealPath(ws.Join("loop")).has_value());
}

TEST(DirectoryHelpers, EnsureDirAndFileSize) {
  testsupport::TempDir tmp;
  ASSERT_OK(base::fs::WriteFile(tmp.Join("f"), "abc"));
  EXPECT_OK(EnsureDir(tmp.Join("a/b")));
  EXPECT_TRUE(IsDir(tmp.Join("a/b")));
  EXPECT_EQ(EnsureDir(tmp.Join("f")).Text(), "path " + tmp.Join("f") + " exists but is not a directory");
  EXPECT_EQ(FileSize(tmp.Join("f")).value_or(-1), 3);
  EXPECT_EQ(FileSize(tmp.Join("a")).error().Text(), tmp.Join("a") + " is a directory");
  EXPECT_TRUE(FileSize(tmp.Join("none")).error().Text().starts_with("stat " + tmp.Join("none") + ": "));
}

}  // namespace
}  // namespace adk::sandbox::exec
