#include "adk/sandbox/resolve/resolve.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adk/sandbox/domain/host_testing.h"
#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::resolve {
namespace {

// chainOf makes n links l1 -> l2 -> ... -> ln -> target in dir and returns the first.
std::string chainOf(const testsupport::TempDir& dir, int n, const std::string& target) {
  for (int i = n; i >= 1; --i) {
    std::string to = i == n ? target : "l" + std::to_string(i + 1);
    EXPECT_EQ(::symlink(to.c_str(), dir.Join("l" + std::to_string(i)).c_str()), 0);
  }
  return dir.Join("l1");
}

class ResolveExistingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto real = domain::RealHost().EvalSymlinks(tmp.path());
    ASSERT_OK(real);
    root = *real;
    ASSERT_OK(base::fs::MkdirAll(root + "/b/x"));
  }
  testsupport::TempDir tmp;
  std::string root;  // the temporary directory's real path
};

TEST_F(ResolveExistingTest, EmptyAndMissingPaths) {
  auto empty = ResolveExisting("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "real path is empty");
  auto missing = ResolveExisting(root + "/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
  auto nul = ResolveExisting(root + std::string("/b\0x", 4));
  ASSERT_FALSE(nul.has_value()) << "a NUL never cuts a path short";
}

TEST_F(ResolveExistingTest, RelativeTargetsAndTheRestOfThePathFollowTheLink) {
  ASSERT_OK(base::fs::MkdirAll(root + "/a"));
  ASSERT_EQ(::symlink("../b", (root + "/a/l").c_str()), 0);
  EXPECT_EQ(ResolveExisting(root + "/a/l/x"), root + "/b/x");
  EXPECT_EQ(ResolveExisting(root + "/a/./l/../l/x/"), root + "/b/x");
}

TEST_F(ResolveExistingTest, ThirtyOneLinksResolveAndThirtyTwoOrALoopDoNot) {
  testsupport::TempDir chain31, chain32;
  EXPECT_EQ(ResolveExisting(chainOf(chain31, 31, root + "/b")), root + "/b");
  auto tooMany = ResolveExisting(chainOf(chain32, 32, root + "/b"));
  ASSERT_FALSE(tooMany.has_value());
  EXPECT_EQ(tooMany.error().Text(), "too many symlink or junction levels");

  ASSERT_EQ(::symlink("loop2", (root + "/loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", (root + "/loop2").c_str()), 0);
  auto loop = ResolveExisting(root + "/loop1");
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "too many symlink or junction levels");
}

TEST(ResolveExistingFake, LoopsAndIrregularObjects) {
  domain::FakeHost host;
  host.Link("/a", "/b").Link("/b", "/a");
  auto loop = ResolveExisting("/a", host);
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "too many symlink or junction levels");

  class irregularHost final : public domain::FakeHost {
   public:
    base::Result<domain::FileKind> Lstat(const std::string& path) const override {
      if (path == "/odd") return domain::FileKind::Irregular;
      return FakeHost::Lstat(path);
    }
    base::Result<domain::FileKind> Stat(const std::string&) const override {
      return domain::FileKind::Directory;
    }
  } odd;
  auto refused = ResolveExisting("/odd/x", odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unsupported reparse point or irregular path: /odd");
}

TEST_F(ResolveExistingTest, NormalizeRootsListsEachRootAndItsRealPathOnce) {
  ASSERT_EQ(::symlink((root + "/b").c_str(), (root + "/link").c_str()), 0);
  auto got =
      NormalizeRoots({"  " + root + "/link/ ", root + "/link", "", "  ", root + "/b", root + "/missing"});
  EXPECT_EQ(got, (std::vector<std::string>{root + "/link", root + "/b", root + "/missing"}));

  domain::FakeHost host;
  host.Cwd = "/home/u";
  host.Link("/tmp", "/private/tmp").Dir("/private/tmp").Dir("/home/u/ws");
  EXPECT_EQ(NormalizeRoots({"  /tmp/ ", "/tmp", "", "ws"}, host),
            (std::vector<std::string>{"/tmp", "/private/tmp", "/home/u/ws"}));
}

}  // namespace
}  // namespace adk::sandbox::resolve
