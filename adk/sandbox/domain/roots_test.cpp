#include "adk/sandbox/domain/roots.h"

#include <gtest/gtest.h>

#include "adk/sandbox/domain/host_testing.h"
#include "testsupport/ok.h"

namespace adk::sandbox::domain {
namespace {

PathURI at(std::string_view text) { return NewPathURI(text, ConventionPosix).value_or(PathURI()); }

FileSystemEntry grant(std::string_view path, std::string_view access) {
  return {.Path = PathOf(at(path)), .Access = std::string(access)};
}

FileSystemSandboxPolicy restrictedOf(std::vector<FileSystemEntry> entries) {
  return {.Kind = "restricted", .Entries = std::move(entries)};
}

// rootsText renders writable roots as "root[sub,sub]" for compact comparisons.
std::vector<std::string> rootsText(const std::vector<WritableRoot>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) {
    std::string s = r.Root.Native() + "[";
    for (size_t i = 0; i < r.ReadOnlySubpaths.size(); ++i)
      s += (i ? "," : "") + r.ReadOnlySubpaths[i].Native();
    out.push_back(s + "]");
  }
  return out;
}

class MacLikeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    host.Link("/tmp", "/private/tmp").Link("/var", "/private/var").Link("/etc", "/private/etc");
    host.Dir("/private/tmp").Dir("/private/var").Dir("/private/etc");
  }
  FakeHost host;
};

TEST(RootSets, WorkspaceWriteProfileOnAPlainHost) {
  FakeHost host;  // TMPDIR unset; /tmp is a real directory
  auto profile = WorkspaceWriteProfile({"/w"}, {}, {"/w/secret"}, "enabled");
  ASSERT_OK(profile);
  const auto& fs = profile->FileSystem;
  auto writable = WritableRootsForPolicyPreservingMutablePaths(fs, at("/w"), host);
  ASSERT_OK(writable);
  EXPECT_EQ(rootsText(*writable), (std::vector<std::string>{"/tmp[]", "/w[/w/secret]"}));
  auto readable = ReadableRootsForPolicy(fs, at("/w"), host);
  ASSERT_OK(readable);
  EXPECT_EQ(NativePaths(*readable), (std::vector<std::string>{"/", "/tmp", "/w"}));
  auto unreadable = UnreadableRootsForPolicy(fs, at("/w"), host);
  ASSERT_OK(unreadable);
  EXPECT_EQ(NativePaths(*unreadable), (std::vector<std::string>{"/w/secret"}));
}

TEST(RootSets, AnUnplaceableDenyFailsEveryRootOperation) {
  FakeHost host;
  host.Env["TMPDIR"] = "relative";
  auto fs = restrictedOf({{.Path = SpecialOf("root"), .Access = "read"},
                          {.Path = SpecialOf("tmpdir"), .Access = "deny"},
                          grant("/w", "write")});
  auto w = WritableRootsForPolicyPreservingMutablePaths(fs, at("/w"), host);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "resolve writable roots: unable to resolve tmpdir");
  auto r = ReadableRootsForPolicy(fs, at("/w"), host);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "resolve writable roots: unable to resolve tmpdir");
  auto u = UnreadableRootsForPolicy(fs, at("/w"), host);
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "resolve writable roots: unable to resolve tmpdir");
}

TEST(RootSets, NoWritableRootsWithFullDiskWriteOrOverriddenWrites) {
  FakeHost host;
  auto full = restrictedOf({{.Path = SpecialOf("root"), .Access = "write"}});
  EXPECT_TRUE(WritableRootsForPolicyPreservingMutablePaths(full, at("/w"), host)->empty());
  auto overridden = restrictedOf({grant("/w", "write"), grant("/w", "deny")});
  EXPECT_TRUE(WritableRootsForPolicyPreservingMutablePaths(overridden, at("/w"), host)->empty());
  EXPECT_TRUE(
      WritableRootsForPolicyPreservingMutablePaths(restrictedOf({grant("/w", "read")}), at("/w"), host)
          ->empty());
}

TEST(RootSets, RootsAreSortedAndARuleOnTheRootItselfIsNoSubpath) {
  FakeHost host;
  auto fs = restrictedOf({grant("/b", "write"), grant("/a/b", "write"), grant("/a", "write"),
                          grant("/a", "read"), grant("/b/x", "read")});
  auto got = WritableRootsForPolicyPreservingMutablePaths(fs, at("/w"), host);
  ASSERT_OK(got);
  EXPECT_EQ(rootsText(*got), (std::vector<std::string>{"/a[]", "/a/b[]", "/b[/b/x]"}));
}

TEST_F(MacLikeHost, RootsAreStatedBelowTheLinksTargetAndCarveOutsFollowEitherSpelling) {
  auto fs = restrictedOf({grant("/tmp/proj", "write"), grant("/tmp/proj/.git", "read"),
                          grant("/tmp/proj/secret", "deny"), grant("/private/tmp/proj/docs", "read"),
                          grant("/private/tmp/a", "write"), grant("/tmp/a", "write")});
  auto got = WritableRootsForPolicyPreservingMutablePaths(fs, at("/w"), host);
  ASSERT_OK(got);
  EXPECT_EQ(rootsText(*got), (std::vector<std::string>{"/private/tmp/a[]",
                                                       "/private/tmp/proj[/private/tmp/proj/.git,"
                                                       "/private/tmp/proj/secret,/private/tmp/proj/docs]"}));
}

TEST_F(MacLikeHost, ARootWithoutParentGetsCarveOutsOnlyFromNormalisedPaths) {
  auto fs = restrictedOf({{.Path = SpecialOf("root"), .Access = "write"}, grant("/etc/x", "read")});
  auto got = WritableRootsForPolicyPreservingMutablePaths(fs, at("/w"), host);
  ASSERT_OK(got);
  EXPECT_EQ(rootsText(*got), (std::vector<std::string>{"/[/private/etc/x]"}));
}

TEST_F(MacLikeHost, OnlyTheThreeTrustedTopLevelLinksAreRewritten) {
  host.Link("/data", "/private/data").Dir("/private/data");
  struct tc {
    std::string in, out;
  };
  const std::vector<tc> cases = {
      {"/tmp/x", "/private/tmp/x"}, {"/var", "/private/var"}, {"/etc/a/b", "/private/etc/a/b"},
      {"/TMP/x", "/TMP/x"},         {"/data/x", "/data/x"},   {"/", "/"},
      {"/usr/x", "/usr/x"}};
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeTrustedTopLevelAlias(at(c.in), host).Native(), c.out) << c.in;
  auto win = NewPathURI("C:/tmp/x", ConventionWindows);
  ASSERT_OK(win);
  EXPECT_EQ(NormalizeTrustedTopLevelAlias(*win, host).Native(), "C:\\tmp\\x");
  FakeHost broken;
  broken.Link("/tmp", "/nowhere");
  EXPECT_EQ(NormalizeTrustedTopLevelAlias(at("/tmp/x"), broken).Native(), "/tmp/x") << "an unresolvable link";
  FakeHost plain;
  EXPECT_EQ(NormalizeTrustedTopLevelAlias(at("/var/x"), plain).Native(), "/var/x");
}

TEST(RootSets, ReadableAndUnreadableRoots) {
  FakeHost host;
  auto fs = restrictedOf({{.Path = SpecialOf("root"), .Access = "deny"},
                          grant("/r", "read"),
                          grant("/w", "write"),
                          grant("/x/secret", "write"),
                          grant("/x/secret", "deny"),
                          grant("/r/hidden", "deny")});
  auto readable = ReadableRootsForPolicy(fs, at("/w"), host);
  ASSERT_OK(readable);
  EXPECT_EQ(NativePaths(*readable), (std::vector<std::string>{"/r", "/w"}));
  auto unreadable = UnreadableRootsForPolicy(fs, at("/w"), host);
  ASSERT_OK(unreadable);
  EXPECT_EQ(NativePaths(*unreadable), (std::vector<std::string>{"/r/hidden", "/x/secret"}))
      << "never the root itself";

  FileSystemSandboxPolicy open{.Kind = "unrestricted"};
  EXPECT_TRUE(ReadableRootsForPolicy(open, at("/w"), host)->empty());
  EXPECT_TRUE(UnreadableRootsForPolicy(open, at("/w"), host)->empty());
}

TEST(RootSets, UnreadableGlobsAreJoinedOntoTheWorkingDirectory) {
  auto fs = restrictedOf({{.Path = GlobOf("b/*.key"), .Access = "deny"},
                          {.Path = GlobOf("/a/*.pem"), .Access = "deny"},
                          {.Path = GlobOf("/a/*.pem"), .Access = "deny"},
                          {.Path = GlobOf("../../up/*.x"), .Access = "deny"},
                          {.Path = GlobOf("/r/*.txt"), .Access = "read"},
                          {.Path = GlobOf(std::string("bad\0", 4)), .Access = "deny"},
                          {.Path = GlobOf(""), .Access = "deny"}});
  EXPECT_EQ(UnreadableGlobsForPolicy(fs, at("/w")),
            (std::vector<std::string>{"/a/*.pem", "/up/*.x", "/w", "/w/b/*.key"}));
  EXPECT_TRUE(UnreadableGlobsForPolicy(FileSystemSandboxPolicy{.Kind = "unrestricted", .Entries = fs.Entries},
                                       at("/w"))
                  .empty());
}

TEST(RootSets, TheRealHostLeavesRealTopLevelDirectoriesAlone) {
  auto tmp = RealHost().Lstat("/tmp");
  if (!tmp || *tmp == FileKind::Symlink) GTEST_SKIP() << "/tmp is a link on this machine";
  EXPECT_EQ(NormalizeTrustedTopLevelAlias(at("/tmp/x")).Native(), "/tmp/x");
}

}  // namespace
}  // namespace adk::sandbox::domain
