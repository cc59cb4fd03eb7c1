#include "adk/sandbox/seatbelt/paths.h"

#include <gtest/gtest.h>

#include "adk/sandbox/domain/host_testing.h"
#include "testsupport/ok.h"

namespace adk::sandbox::seatbelt {
namespace {

using domain::FakeHost;

class SeatbeltPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Link("/tmp", "/private/tmp")
        .Link("/var", "/private/var")
        .Dir("/private/tmp")
        .Dir("/private/var/log");
    host.Dir("/Users/u/proj").File("/Users/u/notes.txt");
  }
  FakeHost host;
};

TEST_F(SeatbeltPaths, NormalizePathResolvesWhatExistsAndCleansTheRest) {
  EXPECT_EQ(NormalizePathForSandbox("", host), "");
  EXPECT_EQ(NormalizePathForSandbox("rel/x", host), "");
  EXPECT_EQ(NormalizePathForSandbox("/tmp", host), "/private/tmp");
  EXPECT_EQ(NormalizePathForSandbox("/tmp/./a/../b", host), "/tmp/b");
  EXPECT_EQ(NormalizePathForSandbox("/Users//u/proj/", host), "/Users/u/proj");
  EXPECT_EQ(PathCleanPosix(""), ".");
  EXPECT_EQ(PathCleanPosix("/../a/./b/.."), "/a");
  EXPECT_EQ(PathCleanPosix("/.."), "/");
}

TEST_F(SeatbeltPaths, NestedSymlinksBelowTheTopLevel) {
  host.Link("/Users/u/link", "/Users/u/proj").Link("/Users/u/l1", "/x").Link("/x/l2", "/y").Dir("/y");
  EXPECT_EQ(NestedSymlinkComponent("/tmp/x", host), std::nullopt) << "the top level is never tested";
  EXPECT_EQ(NestedSymlinkComponent("/Users/u/link/x", host), "/Users/u/link");
  EXPECT_EQ(NestedSymlinkComponent("/Users/u/l1/l2/z", host), "/Users/u/l1/l2");
  EXPECT_EQ(NestedSymlinkComponent("/Users/u/missing/x", host), std::nullopt);
  EXPECT_EQ(NestedSymlinkComponent("/", host), std::nullopt);
}

TEST_F(SeatbeltPaths, TopLevelAliases) {
  auto split = SplitTopLevel("/tmp/x/y");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Top, "/tmp");
  EXPECT_EQ(split->Rest, "x/y");
  EXPECT_EQ(SplitTopLevel("/tmp")->Rest, "");
  EXPECT_FALSE(SplitTopLevel("/"));
  EXPECT_FALSE(SplitTopLevel("rel"));
  EXPECT_EQ(NormalizeTopLevelAliasForSandbox("/tmp/x", host), "/private/tmp/x");
  EXPECT_EQ(NormalizeTopLevelAliasForSandbox("/var/folders/ab/T", host), "/private/var/folders/ab/T");
  EXPECT_EQ(NormalizeTopLevelAliasForSandbox("/Users/u/./work", host), "/Users/u/./work")
      << "not even cleaned";
  host.Link("/broken", "/nowhere");
  EXPECT_FALSE(NormalizeTopLevelAliasForSandbox("/broken/x", host).has_value());
}

TEST_F(SeatbeltPaths, WritableRoots) {
  auto tmp = NormalizeWritableRootForSandbox("/tmp", "", false, host);
  ASSERT_OK(tmp);
  EXPECT_EQ(tmp->Value, "/private/tmp");
  EXPECT_FALSE(tmp->ExistingNonDirectory);
  auto missing = NormalizeWritableRootForSandbox("/tmp/not-yet", "", false, host);
  ASSERT_OK(missing);
  EXPECT_EQ(missing->Value, "/private/tmp/not-yet");
  auto file = NormalizeWritableRootForSandbox("/Users/u/notes.txt", "", false, host);
  ASSERT_OK(file);
  EXPECT_TRUE(file->ExistingNonDirectory);
}

TEST_F(SeatbeltPaths, ALinkedWritableRootIsRefusedOutsideTheHomeOptOut) {
  host.Link("/Users/u/.quillo", "/Volumes/data/quillo").Dir("/Volumes/data/quillo/ws");
  host.Link("/Users/u/other", "/Volumes/data/other").Dir("/Volumes/data/other");
  auto refused = NormalizeWritableRootForSandbox("/Users/u/.quillo/ws", "", false, host);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(base::As<SymlinkWritableRootError>(refused.error()), nullptr);
  EXPECT_EQ(
      refused.error().Text(),
      "writable root /Users/u/.quillo/ws contains symlink component /Users/u/.quillo; symlinked writable "
      "roots "
      "are not supported.\nIf this writable root is at or beneath QUILLO_HOME and you trust its symlink "
      "targets, set `allow_symlinked_quillo_home = true` at the top level of `$QUILLO_HOME/config.toml` "
      "(normally `~/.quillo/config.toml`) on the execution host, then restart the executor. This opt-out "
      "trusts targets outside QUILLO_HOME and targets changed between commands. It does not apply to other "
      "writable roots.");
  struct tc {
    std::string root, want;
  };
  const std::vector<tc> accepted = {{"/Users/u/.quillo", "/Volumes/data/quillo"},
                                    {"/Users/u/.quillo/ws", "/Volumes/data/quillo/ws"},
                                    {"/Volumes/data/quillo/ws", "/Volumes/data/quillo/ws"}};
  for (const auto& c : accepted) {
    auto got = NormalizeWritableRootForSandbox(c.root, "/Users/u/.quillo", true, host);
    ASSERT_OK(got) << c.root;
    EXPECT_EQ(got->Value, c.want) << c.root;
  }
  EXPECT_FALSE(NormalizeWritableRootForSandbox("/Users/u/other", "/Users/u/.quillo", true, host).has_value())
      << "the opt-out covers the home only";
  EXPECT_FALSE(
      NormalizeWritableRootForSandbox("/Users/u/.quillo/ws", "/Users/u/.quillo", false, host).has_value());
}

TEST(SeatbeltGlobs, RegularExpressions) {
  struct tc {
    std::string glob;
    bool descendants;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"/w/*.txt", true, R"(^/w/[^/]*\.txt$)"},
      {"/w/**/k", true, "^/w/(.*/)?k$"},
      {"/w/**", true, "^/w/.*$"},
      {"/w/{a,b}.md", true, R"(^/w/(a|b)\.md$)"},
      {"/w/[!x]y", true, "^/w/[^x]y$"},
      {"/w/[^x]y", true, R"(^/w/[\^x]y$)"},
      {"/w/[a\\b]", true, R"(^/w/[a\\b]$)"},
      {"/w/secret", true, "^/w/secret(/.*)?$"},
      {"/w/secret", false, "^/w/secret$"},
      {"/w/{a,b", true, "^/w/(a|b)$"},
      {"/w/a]b", true, R"(^/w/a\]b$)"},
      {"/w/a[b", true, R"(^/w/a\[b$)"},
      {"/w/a}b,c", true, R"(^/w/a\}b,c(/.*)?$)"},
      {"/w/a\\*b", true, R"(^/w/a\*b(/.*)?$)"},
      {"/w/a\\", true, R"(^/w/a\\(/.*)?$)"},
      {"/w/x?", true, "^/w/x[^/]$"},
      {"/w/é~#&", true, R"(^/w/é\~\#\&(/.*)?$)"},
  };
  for (const auto& c : cases) EXPECT_EQ(SeatbeltRegexForGlob(c.glob, c.descendants), c.want) << c.glob;
  EXPECT_EQ(SeatbeltRegexForGlob("", true), std::nullopt);
  EXPECT_EQ(SeatbeltRegexEscape("a-b.c/d_e"), R"(a\-b\.c/d_e)");
  EXPECT_EQ(SeatbeltRegexEscape(R"(\+()|[]{}^$*?)"), R"(\\\+\(\)\|\[\]\{\}\^\$\*\?)");
}

TEST_F(SeatbeltPaths, GlobStaticPrefixesAndAncestors) {
  EXPECT_EQ(CanonicalizeGlobStaticPrefixForSandbox("/tmp/*.key", host), "/private/tmp/*.key");
  EXPECT_EQ(CanonicalizeGlobStaticPrefixForSandbox("/var/log/app*.log", host), "/private/var/log/app*.log");
  EXPECT_EQ(CanonicalizeGlobStaticPrefixForSandbox("/Users/u/*.key", host), std::nullopt);
  EXPECT_EQ(CanonicalizeGlobStaticPrefixForSandbox("/*.key", host), std::nullopt);
  EXPECT_EQ(CanonicalizeGlobStaticPrefixForSandbox("/tmp/secret", host), std::nullopt)
      << "nothing to resolve";
  host.Dir("/private/tmp/secret");
  EXPECT_EQ(CanonicalizeGlobStaticPrefixForSandbox("/tmp/secret", host), "/private/tmp/secret");
  EXPECT_EQ(PathAncestors("/a/b/c"), (std::vector<std::string>{"/a/b", "/a"}));
  EXPECT_TRUE(PathAncestors("/a").empty());
  EXPECT_TRUE(PathAncestors("/").empty());
}

}  // namespace
}  // namespace adk::sandbox::seatbelt
