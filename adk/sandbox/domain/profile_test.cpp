#include "adk/sandbox/domain/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "testsupport/ok.h"

namespace adk::sandbox::domain {
namespace {

PathURI posixPath(std::string_view text) { return NewPathURI(text, ConventionPosix).value_or(PathURI()); }

FileSystemEntry entry(FileSystemPath path, std::string_view access, bool skipMissing = false) {
  return {.Path = std::move(path), .Access = std::string(access), .SkipMissing = skipMissing};
}

FileSystemSandboxPolicy restricted(std::vector<FileSystemEntry> entries, int64_t depth = 0) {
  return {.Kind = std::string(KindRestricted), .GlobScanMaxDepth = depth, .Entries = std::move(entries)};
}

// A list read through its shared part and its own is the one list of its entries in order,
// however they are split between the two; copies share the shared part and add to their own.
TEST(EntryList, IsItsSharedEntriesThenItsOwnHoweverTheyAreSplit) {
  const std::vector<FileSystemEntry> all = {
      entry(SpecialOf("root"), "read"), entry(PathOf(posixPath("/w")), "write"),
      entry(GlobOf("/w/*.pem"), "deny"), entry(PathOf(posixPath("/w/ro")), "read")};
  for (size_t split = 0; split <= all.size(); ++split) {
    SCOPED_TRACE(split);
    auto shared = std::make_shared<const std::vector<FileSystemEntry>>(all.begin(), all.begin() + split);
    const EntryList list(shared, std::vector<FileSystemEntry>(all.begin() + split, all.end()));
    ASSERT_EQ(list.size(), all.size());
    EXPECT_EQ(list, all);
    EXPECT_EQ(list, EntryList(all)) << "equal to the same entries split otherwise";
    EXPECT_EQ(std::vector<FileSystemEntry>(list.begin(), list.end()), all);
    EXPECT_EQ(list.Vector(), all);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(list[i], all[i]) << i;
    EXPECT_EQ(std::find(list.begin(), list.end(), all[3]) - list.begin(), 3);
    EXPECT_EQ(list.end() - list.begin(), 4);
    // A policy of the list answers what one of the plain list answers.
    EXPECT_EQ(restricted(all).HasDeniedReadRestrictions(),
              (FileSystemSandboxPolicy{.Kind = "restricted", .Entries = list}).HasDeniedReadRestrictions());

    EntryList copy = list;
    if (split > 0) {
      EXPECT_EQ(copy.SharedPart().get(), shared.get()) << "a copy shares the shared part";
    }
    copy.push_back(entry(PathOf(posixPath("/x")), "read"));
    EXPECT_EQ(copy.size(), all.size() + 1);
    EXPECT_EQ(copy.back(), entry(PathOf(posixPath("/x")), "read"));
    EXPECT_EQ(list.size(), all.size()) << "adding to a copy leaves the list as it was";
    EXPECT_NE(copy, list);

    // Inserted before a shared entry, the entries are all the list's own, in order.
    EntryList front = list;
    const std::vector<FileSystemEntry> first = {entry(PathOf(posixPath("/first")), "read")};
    front.insert(front.begin(), first.begin(), first.end());
    std::vector<FileSystemEntry> want = first;
    want.insert(want.end(), all.begin(), all.end());
    EXPECT_EQ(front, want);
    EXPECT_EQ(*shared, std::vector<FileSystemEntry>(all.begin(), all.begin() + split))
        << "the shared part is never changed";

    // Shared, every entry is one instance its copies hold.
    EntryList frozen = list;
    frozen.Share();
    EXPECT_TRUE(frozen.Own().empty());
    EXPECT_EQ(frozen, all);
    EXPECT_EQ(EntryList(frozen).SharedPart().get(), frozen.SharedPart().get());
  }
  EXPECT_TRUE(EntryList(std::make_shared<const std::vector<FileSystemEntry>>(), {}).empty());
}

TEST(WorkspaceWriteProfile, NoRootsGiveRootReadAndTheTemporaryDirectories) {
  auto got = WorkspaceWriteProfile({}, {}, {}, "restricted");
  ASSERT_OK(got);
  EXPECT_EQ(*got, (PermissionProfile{.Enforcement = "managed",
                                     .FileSystem = restricted({entry(SpecialOf("root"), "read"),
                                                               entry(SpecialOf("tmpdir"), "write"),
                                                               entry(SpecialOf("slash_tmp"), "write")}),
                                     .Network = "restricted"}));
  EXPECT_TRUE(got->FileSystem.HasFullDiskReadAccess());
  EXPECT_FALSE(got->FileSystem.HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_FALSE(got->FileSystem.IncludePlatformDefaults());
}

TEST(WorkspaceWriteProfile, AppendsTrimmedRootsInOrderAndSkipsBlanks) {
  auto got = WorkspaceWriteProfile({" /w ", "", "  "}, {"/w/docs"}, {"/w/secret"}, "enabled");
  ASSERT_OK(got);
  const auto& e = got->FileSystem.Entries;
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[3], entry(PathOf(posixPath("/w")), "write"));
  EXPECT_EQ(e[4], entry(PathOf(posixPath("/w/docs")), "read"));
  EXPECT_EQ(e[5], entry(PathOf(posixPath("/w/secret")), "deny"));
  // A deny-read path takes full-disk read away.
  EXPECT_FALSE(got->FileSystem.HasFullDiskReadAccess());
  EXPECT_TRUE(got->FileSystem.HasDeniedReadRestrictions());
}

TEST(WorkspaceWriteProfile, AnUnparsableRootFailsTheWholeProfileNamingItsLastElement) {
  struct tc {
    std::vector<std::string> write, read, deny;
    std::string err;
  };
  const std::vector<tc> cases = {
      {{"work/dir"}, {}, {}, R"(writable root "dir": path must be absolute: "work/dir")"},
      {{}, {"rel/"}, {}, R"(read-only path "rel": path must be absolute: "rel/")"},
      {{},
       {},
       {std::string("/a\0b", 4)},
       std::string("deny-read path \"a\\x00b\": path must not contain NUL")},
  };
  for (const auto& c : cases) {
    auto got = WorkspaceWriteProfile(c.write, c.read, c.deny, "enabled");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

TEST(PolicyPredicates, FullDiskReadAndWrite) {
  const auto root = [](std::string_view a) { return entry(SpecialOf("root"), a); };
  EXPECT_TRUE(restricted({root("write")}).HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_FALSE(restricted({root("read")}).HasFullDiskWriteAccess(ConventionPosix));
  // A read entry for /tmp does not narrow when slash_tmp is written; a read path narrows unless the
  // same path is written.
  EXPECT_TRUE(restricted({root("write"), entry(SpecialOf("slash_tmp"), "write"),
                          entry(PathOf(posixPath("/tmp")), "read")})
                  .HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_FALSE(restricted({root("write"), entry(PathOf(posixPath("/x")), "read")})
                   .HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_TRUE(restricted({root("write"), entry(PathOf(posixPath("/x")), "read"),
                          entry(PathOf(posixPath("/x/")), "write")})
                  .HasFullDiskWriteAccess(ConventionPosix));
  // A non-write slash_tmp narrows under posix only.
  auto slashRead = restricted({root("write"), entry(SpecialOf("slash_tmp"), "read")});
  EXPECT_FALSE(slashRead.HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_TRUE(slashRead.HasFullDiskWriteAccess(ConventionWindows));
  EXPECT_FALSE(
      restricted({root("write"), entry(GlobOf("*.key"), "read")}).HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_TRUE(
      restricted({root("write"), entry(SpecialOf("minimal"), "read"), entry(SpecialOf("weird"), "read")})
          .HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_FALSE(restricted({root("deny")}).HasFullDiskReadAccess());
  EXPECT_TRUE(
      restricted({root("read"), entry(SpecialOf("minimal"), "read"), entry(PathOf(posixPath("/s")), "deny")})
          .IncludePlatformDefaults());
  EXPECT_FALSE(restricted({entry(SpecialOf("minimal"), "deny")}).IncludePlatformDefaults());
  for (auto kind : {"unrestricted", "external-sandbox"}) {
    FileSystemSandboxPolicy p{.Kind = kind};
    EXPECT_TRUE(p.HasFullDiskReadAccess()) << kind;
    EXPECT_TRUE(p.HasFullDiskWriteAccess(ConventionPosix)) << kind;
    EXPECT_FALSE(p.IsRestricted()) << kind;
  }
}

TEST(PolicyPredicates, AnUnknownKindMakesEveryPredicateFalse) {
  FileSystemSandboxPolicy p{
      .Kind = "Restricted",
      .Entries = {entry(SpecialOf("root"), "write"), entry(SpecialOf("minimal"), "read"),
                  entry(PathOf(posixPath("/x")), "deny")}};
  EXPECT_FALSE(p.IsRestricted());
  EXPECT_FALSE(p.HasRootAccess(CanWrite));
  EXPECT_FALSE(p.HasDeniedReadRestrictions());
  EXPECT_FALSE(p.HasFullDiskReadAccess());
  EXPECT_FALSE(p.HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_FALSE(p.IncludePlatformDefaults());
  EXPECT_FALSE(FileSystemSandboxPolicy{}.HasFullDiskReadAccess());
}

TEST(PolicyPredicates, ShouldRequirePlatformSandbox) {
  struct tc {
    std::string kind, network;
    bool managed, want;
  };
  const std::vector<tc> cases = {
      {"unrestricted", "restricted", false, true}, {"external-sandbox", "restricted", false, false},
      {"unrestricted", "enabled", false, false},   {"unrestricted", "enabled", true, true},
      {"external-sandbox", "enabled", true, true}, {"restricted", "enabled", false, true},
      {"restricted", "bogus", false, true},
  };
  for (const auto& c : cases) {
    FileSystemSandboxPolicy p{.Kind = c.kind, .Entries = {entry(SpecialOf("root"), "read")}};
    EXPECT_EQ(ShouldRequirePlatformSandbox(p, c.network, c.managed), c.want) << c.kind << " " << c.network;
  }
  auto ws = WorkspaceWriteProfile({"/w"}, {}, {}, "enabled");
  ASSERT_OK(ws);
  EXPECT_TRUE(ShouldRequirePlatformSandbox(ws->FileSystem, ws->Network, false));
  EXPECT_FALSE(
      ShouldRequirePlatformSandbox(restricted({entry(SpecialOf("root"), "write")}), "enabled", false));
}

TEST(ManagedRequirements, MergeGlobScanMaxDepth) {
  const std::vector<FileSystemEntry> globs = {entry(GlobOf("*.key"), "deny")};
  const std::vector<FileSystemEntry> none = {entry(GlobOf("*.key"), "read")};
  EXPECT_EQ(MergeGlobScanMaxDepth(globs, 3, globs, 5), 5);
  EXPECT_EQ(MergeGlobScanMaxDepth(globs, 3, globs, 0), 0);
  EXPECT_EQ(MergeGlobScanMaxDepth(globs, 3, none, 7), 3);
  EXPECT_EQ(MergeGlobScanMaxDepth(none, 3, globs, 7), 7);
  EXPECT_EQ(MergeGlobScanMaxDepth(none, 3, none, 7), 0);
  EXPECT_EQ(MergeGlobScanMaxDepth(globs, -1, globs, 7), 0);
}

TEST(ManagedRequirements, AppendOnlyNewEntriesToARestrictedPolicy) {
  auto w = entry(PathOf(posixPath("/w")), "write");
  auto policy = restricted({entry(SpecialOf("root"), "read"), w, entry(GlobOf("*.pem"), "deny")}, 3);
  ManagedRequirements req{
      .FileSystem = ManagedRequirements::FileSystemPart{
          .Entries = {w, entry(PathOf(posixPath("/w")), "read"),
                      entry(PathOf(posixPath("/w")), "write", true), entry(GlobOf("*.key"), "deny")},
          .GlobScanMaxDepth = 5}};
  auto got = EffectiveFileSystemSandboxPolicy(policy, req);
  ASSERT_EQ(got.Entries.size(), 6u);
  EXPECT_EQ(got.Entries[3], entry(PathOf(posixPath("/w")), "read"));
  EXPECT_EQ(got.Entries[4], entry(PathOf(posixPath("/w")), "write", true));
  EXPECT_EQ(got.GlobScanMaxDepth, 5);
  EXPECT_EQ(policy.Entries.size(), 3u) << "the input policy is not changed";

  FileSystemSandboxPolicy open{.Kind = "unrestricted"};
  EXPECT_EQ(EffectiveFileSystemSandboxPolicy(open, req), open);
  EXPECT_EQ(EffectiveFileSystemSandboxPolicy(policy, std::nullopt), policy);
  EXPECT_EQ(EffectiveFileSystemSandboxPolicy(policy, ManagedRequirements{}), policy);
}

TEST(ManagedRequirements, EffectiveNetwork) {
  ManagedRequirements on{.Network = ManagedRequirements::NetworkPart{.Enabled = true}};
  ManagedRequirements off{.Network = ManagedRequirements::NetworkPart{.Enabled = false}};
  EXPECT_EQ(EffectiveNetworkSandboxPolicy("bogus", std::nullopt), "bogus");
  EXPECT_EQ(EffectiveNetworkSandboxPolicy("restricted", on), "enabled");
  EXPECT_EQ(EffectiveNetworkSandboxPolicy("enabled", off), "enabled");
  EXPECT_EQ(EffectiveNetworkSandboxPolicy("bogus", off), "restricted");
  EXPECT_EQ(EffectiveNetworkSandboxPolicy("bogus", ManagedRequirements{}), "restricted");
}

TEST(Profile, KeysAndSameTargets) {
  EXPECT_EQ(entry(PathOf(posixPath("/a/../b")), "read").Key(), "path:/b|read|0");
  EXPECT_EQ(entry(GlobOf("*.k"), "deny", true).Key(), "glob:*.k|deny|1");
  EXPECT_EQ(entry(SpecialOf("project_roots", "docs"), "write").Key(), "special:project_roots:docs:|write|0");
  EXPECT_EQ(entry(SpecialOf("nope"), "read").Key(), "special:::nope|read|0");

  using internal::FileSystemPathsShareTarget;
  EXPECT_TRUE(FileSystemPathsShareTarget(SpecialOf("root"), PathOf(posixPath("/"))));
  EXPECT_TRUE(FileSystemPathsShareTarget(PathOf(posixPath("/tmp")), SpecialOf("slash_tmp")));
  EXPECT_FALSE(FileSystemPathsShareTarget(PathOf(posixPath("/TMP")), SpecialOf("slash_tmp")));
  EXPECT_FALSE(FileSystemPathsShareTarget(SpecialOf("tmpdir"), PathOf(posixPath("/tmp"))));
  EXPECT_FALSE(FileSystemPathsShareTarget(SpecialOf("nope"), PathOf(posixPath("/"))));
  EXPECT_FALSE(FileSystemPathsShareTarget(GlobOf("/tmp"), PathOf(posixPath("/tmp"))));
  EXPECT_TRUE(FileSystemPathsShareTarget(SpecialOf("project_roots", "a"), SpecialOf("project_roots", "a")));
  EXPECT_FALSE(FileSystemPathsShareTarget(SpecialOf("project_roots", "a"), SpecialOf("project_roots", "b")));
}

TEST(Profile, DisabledAndNormalizedProfiles) {
  PermissionProfile disabled = DisabledProfile();
  EXPECT_EQ(disabled,
            (PermissionProfile{
                .Enforcement = "disabled", .FileSystem = {.Kind = "unrestricted"}, .Network = "enabled"}));
  EXPECT_EQ(NormalizePermissionProfile(PermissionProfile{.Network = "restricted"}), disabled);
  PermissionProfile managed{.Enforcement = "managed", .FileSystem = restricted({}), .Network = "restricted"};
  EXPECT_EQ(NormalizePermissionProfile(managed), managed);
  EXPECT_TRUE(managed.SupportsWindowsRestrictedTokenSandbox());
  EXPECT_FALSE(disabled.SupportsWindowsRestrictedTokenSandbox());
  EXPECT_EQ(managed.ToRuntimePermissions().Network, "restricted");
}

}  // namespace
}  // namespace adk::sandbox::domain
