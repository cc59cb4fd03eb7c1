#include "adk/sandbox/domain/shared_profile.h"

#include <gtest/gtest.h>

#include "testsupport/ok.h"

namespace adk::sandbox::domain {
namespace {

FileSystemEntry writeEntry(std::string_view path) {
  return {.Path = PathOf(NewPathURI(path, ConventionPosix).value_or(PathURI())), .Access = std::string(AccessWrite)};
}

PermissionProfile workspace(std::string_view root) {
  auto p = WorkspaceWriteProfile({std::string(root)}, {}, {}, "enabled");
  EXPECT_OK(p);
  p->RequiredWriteRoots = {std::string(root)};
  return p.value_or(PermissionProfile{});
}

TEST(InternProfile, EqualValuesShareOneInstanceWhileItIsHeldAndOthersGetTheirOwn) {
  auto a = InternProfile(workspace("/w/shared"));
  auto b = InternProfile(workspace("/w/shared"));
  auto other = InternProfile(workspace("/w/other"));
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), other.get());
  EXPECT_EQ(*other, workspace("/w/other"));
  // Values that differ in one field only are never one instance.
  PermissionProfile restricted = workspace("/w/shared");
  restricted.Network = std::string(NetworkRestricted);
  EXPECT_NE(InternProfile(restricted).get(), a.get());
  PermissionProfile skip = workspace("/w/shared");
  std::vector<FileSystemEntry> skipped = skip.FileSystem.Entries.Vector();
  skipped.back().SkipMissing = true;
  skip.FileSystem.Entries = std::move(skipped);
  EXPECT_NE(InternProfile(skip).get(), a.get());
  // Let go by every holder, the value is no longer kept.
  const size_t held = InternedProfiles();
  other.reset();
  EXPECT_EQ(InternedProfiles(), held - 1);
}

TEST(SharedProfile, TheWholeIsTheSharedPartWithTheHoldersOwnAfterIt) {
  auto shared = InternProfile(workspace("/w"));
  SharedProfile one(shared, {writeEntry("/data/s1")}, {"/data/s1", "/w"});
  SharedProfile two(shared, {writeEntry("/data/s2")}, {"/data/s2"});
  EXPECT_EQ(one.Shared().get(), two.Shared().get());

  PermissionProfile whole = one.Get();
  PermissionProfile want = workspace("/w");
  want.FileSystem.Entries.push_back(writeEntry("/data/s1"));
  want.RequiredWriteRoots.push_back("/data/s1");  // "/w" is the shared part's already
  EXPECT_EQ(whole, want);
  // What one holder reads of its own is not the other's.
  EXPECT_EQ(two.Get().FileSystem.Entries.back(), writeEntry("/data/s2"));
  EXPECT_NE(one, two);
  EXPECT_EQ(*shared, workspace("/w")) << "the shared part is never changed by a holder";
}

TEST(SharedProfile, AnEmptyOneHasNoEnforcementAndAPlainProfileIsItsOwn) {
  EXPECT_TRUE(SharedProfile().Empty());
  EXPECT_EQ(SharedProfile().Get(), PermissionProfile{});
  SharedProfile plain = DisabledProfile();
  EXPECT_FALSE(plain.Empty());
  EXPECT_EQ(plain.Get(), DisabledProfile());
  SharedProfile copy = plain;
  EXPECT_EQ(copy.Shared().get(), plain.Shared().get()) << "copies share the profile";
}

// A whole made with room for what a command adds is the same whole; it shares the shared part's
// entries, and adding that much to it keeps its own list where it is: neither list is copied again
// per command.
TEST(SharedProfile, AWholeSharesTheSharedEntriesAndTakesThatManyOfItsOwnInPlace) {
  auto shared = InternProfile(workspace("/w"));
  const struct {
    const char* name;
    SharedProfile held;
  } cases[] = {
      {"shared and own", SharedProfile(shared, {writeEntry("/data/s1")}, {"/data/s1"})},
      {"shared only", SharedProfile(shared, {}, {})},
      {"a plain profile", SharedProfile(workspace("/p"))},
  };
  for (const auto& c : cases) {
    PermissionProfile roomy = c.held.Get(2);
    EXPECT_EQ(roomy, c.held.Get()) << c.name;
    ASSERT_TRUE(roomy.FileSystem.Entries.SharedPart()) << c.name;
    EXPECT_EQ(roomy.FileSystem.Entries.SharedPart(), c.held.Shared()->FileSystem.Entries.SharedPart())
        << c.name;
    EXPECT_EQ(roomy.FileSystem.Entries.Own(), c.held.OwnEntries()) << c.name;
    const size_t before = roomy.FileSystem.Entries.size();
    const FileSystemEntry* at = roomy.FileSystem.Entries.Own().data();
    roomy.FileSystem.Entries.push_back(writeEntry("/tmp/a"));
    roomy.FileSystem.Entries.push_back(writeEntry("/tmp/b"));
    EXPECT_EQ(roomy.FileSystem.Entries.Own().data(), at) << c.name;
    ASSERT_EQ(roomy.FileSystem.Entries.size(), before + 2) << c.name;
    EXPECT_EQ(roomy.FileSystem.Entries.back(), writeEntry("/tmp/b")) << c.name;
    EXPECT_EQ(c.held.Get().FileSystem.Entries.size(), before)
        << c.name << ": the holder's own is not changed";
  }
  EXPECT_EQ(SharedProfile().Get(1), PermissionProfile{});
}

// What is asked of a held profile without making the whole is what the whole answers.
TEST(SharedProfile, AsksWhatTheWholeAnswers) {
  auto entry = [](FileSystemPath path, std::string_view access) {
    return FileSystemEntry{.Path = std::move(path), .Access = std::string(access)};
  };
  PermissionProfile rootWrite = workspace("/w");
  std::vector<FileSystemEntry> rootWritten = rootWrite.FileSystem.Entries.Vector();
  rootWritten.front().Access = std::string(AccessWrite);
  rootWrite.FileSystem.Entries = std::move(rootWritten);
  rootWrite.FileSystem.Entries.push_back(
      entry(PathOf(NewPathURI("/w/ro", ConventionPosix).value()), AccessRead));
  PermissionProfile closed = workspace("/w");
  closed.Network = std::string(NetworkRestricted);
  const struct {
    std::string name;
    SharedProfile profile;
  } cases[] = {
      {"none", SharedProfile()},
      {"full access", DisabledProfile()},
      {"a workspace, its own folder beside",
       SharedProfile(InternProfile(workspace("/w")), {writeEntry("/data/s1")}, {})},
      {"the disk written, a read-only part", SharedProfile(InternProfile(rootWrite), {}, {})},
      {"the disk written, the read-only part written by the holder",
       SharedProfile(InternProfile(rootWrite), {writeEntry("/w/ro")}, {})},
      {"the disk written, a part hidden by the holder",
       SharedProfile(InternProfile(rootWrite),
                     {entry(PathOf(NewPathURI("/x", ConventionPosix).value()), AccessDeny)}, {})},
      {"the network closed", SharedProfile(InternProfile(closed), {writeEntry("/data/s1")}, {})},
  };
  for (const auto& c : cases) {
    const PermissionProfile whole = c.profile.Get();
    EXPECT_EQ(c.profile.HasFullDiskWriteAccess(ConventionPosix),
              whole.FileSystem.HasFullDiskWriteAccess(ConventionPosix))
        << c.name;
    const PermissionProfile normal = NormalizePermissionProfile(whole);
    for (bool managed : {false, true})
      EXPECT_EQ(ShouldRequirePlatformSandbox(c.profile, managed),
                ShouldRequirePlatformSandbox(normal.FileSystem, normal.Network, managed))
          << c.name << (managed ? ", managed network" : "");
  }
  EXPECT_FALSE(cases[3].profile.HasFullDiskWriteAccess(ConventionPosix));
  EXPECT_TRUE(cases[4].profile.HasFullDiskWriteAccess(ConventionPosix)) << "the holder's entry decides";
}

TEST(PathEntries, GrantEachTrimmedPathAndNameTheFirstThatIsNotAnAbsolutePath) {
  auto got = PathEntries({" /a ", "", "/b"}, AccessWrite, "writable root");
  ASSERT_OK(got);
  EXPECT_EQ(*got, (std::vector<FileSystemEntry>{writeEntry("/a"), writeEntry("/b")}));
  auto bad = PathEntries({"/a", "rel/x"}, AccessRead, "read-only path");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("read-only path \"x\": ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace adk::sandbox::domain
