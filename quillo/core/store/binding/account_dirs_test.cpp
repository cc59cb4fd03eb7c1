#include "quillo/core/store/binding/account_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace quillo::core::store::binding {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(AccountDirsTest, PrivateDataDirIsNarrowedWhetherNewOrExisting) {
  testsupport::TempDir tmp;
  const std::string fresh = tmp.path() + "/a/b/data";
  ASSERT_OK(EnsurePrivateDataDir(fresh));
  EXPECT_EQ(modeOf(fresh), 0700u);

  const std::string existing = tmp.path() + "/existing";
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(existing.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((existing + "/child").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((existing + "/child").c_str(), 0755), 0);
  ASSERT_OK(EnsurePrivateDataDir(existing));
  EXPECT_EQ(modeOf(existing), 0700u);
  EXPECT_EQ(modeOf(existing + "/child"), 0755u);  // only the directory itself

  const std::string file = tmp.path() + "/file";
  ASSERT_OK(base::fs::WriteFile(file, "x"));
  base::Error err = EnsurePrivateDataDir(file + "/below");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("create private data directory " + file + "/below: ")) << err.Text();
}

TEST(AccountDirsTest, RolloutRootIsTheAccountsSessionsFolder) {
  struct tc {
    const char* dataDir;
    const char* user;
    const char* want;  // root, or the error text
    bool ok;
  };
  const tc cases[] = {
      {"/data", "u1", "/data/accounts/u1/sessions", true},
      {"/data/./x/..", "u1", "/data/accounts/u1/sessions", true},
      {"rel", "u1", "rel/accounts/u1/sessions", true},
      {"/data", " u1 ", "/data/accounts/ u1 /sessions", true},  // used as it stands
      {"/data", "..", "cloud primary stores: account id \"..\" is not a safe path segment", false},
      {"/data", ".", "cloud primary stores: account id \".\" is not a safe path segment", false},
      {"/data", "a/b", "cloud primary stores: account id \"a/b\" is not a safe path segment", false},
      {"/data", "a\\b", "cloud primary stores: account id \"a\\\\b\" is not a safe path segment", false},
      {"/data", "", "cloud primary stores: account id \"\" is not a safe path segment", false},
      {"", "u1", "cloud primary stores: data directory is required", false},
      {".", "u1", "cloud primary stores: data directory is required", false},
      {"a/..", "u1", "cloud primary stores: data directory is required", false},
  };
  for (const auto& c : cases) {
    auto root = accountRolloutRoot(c.dataDir, c.user);
    if (c.ok) {
      ASSERT_OK(root) << c.dataDir << " " << c.user;
      EXPECT_EQ(*root, c.want);
    } else {
      ASSERT_FALSE(root) << c.dataDir << " " << c.user;
      EXPECT_EQ(root.error().Text(), c.want);
    }
  }
}

TEST(AccountDirsTest, WithinComparesWholePathElements) {
  struct tc {
    const char *base, *target;
    bool want;
  };
  const tc cases[] = {
      {"/data", "/data", true},          {"/data", "/data/x", true},   {"/data", "/database", false},
      {"/data", "/data/../etc", false},  {"/data", "x", false},        {"rel", "rel/x", true},
      {".", "x", true},                  {".", "../x", false},         {"/", "/etc", true},
      {"/data/", "/data/x/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isWithin(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(AccountDirsTest, SafeSegments) {
  for (const char* s : {"u1", " u1 ", "...", "a.b"}) EXPECT_TRUE(isSafePathSegment(s)) << s;
  for (const char* s : {"", ".", "..", "a/b", "a\\b", "/"}) EXPECT_FALSE(isSafePathSegment(s)) << s;
}

}  // namespace
}  // namespace quillo::core::store::binding
