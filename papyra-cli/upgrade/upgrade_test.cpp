#include "papyra-cli/upgrade/upgrade.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/time.h"
#include "papyra-cli/sys/system_testing.h"
#include "testsupport/ok.h"

namespace papyra_cli::upgrade {
namespace {

using testing::Fake;

std::string fixture(std::string_view name) {
  return base::fs::Join({QUILLO_TEST_SOURCE_DIR, "papyra-cli/testdata", name});
}

TEST(CompareVersions, ReadsThreeNumericParts) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"v2.7.1", "2.7.1", 0},     {"2.7.10", "2.7.9", 1},     {"2.8", "2.7.9", 1},
      {"2.7.1-beta", "2.7.1", 0}, {"2.7.1-rc2", "2.7.12", 0}, {"2.6.0", "2.7.1", -1},
      {"", "0.0.0", 0},           {"1a2.0", "12", 0},         {"3", "2.99.99", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(ExtractDownloadURL, TakesTheAddressUpToABlankOrQuote) {
  EXPECT_EQ(ExtractDownloadURL("get https://x.example/a/b.tar.gz then run"), "https://x.example/a/b.tar.gz");
  EXPECT_EQ(ExtractDownloadURL("see 'https://x/y'"), "https://x/y");
  EXPECT_EQ(ExtractDownloadURL("line\nhttps://x/z\nmore"), "https://x/z");
  EXPECT_EQ(ExtractDownloadURL("no address"), "");
  EXPECT_EQ(ArchiveName(testing::TestSettings(), "2.8.0"), "papyra-cli-2.8.0-linux-amd64.tar.gz");
}

TEST(Cache, AVersionRecordIsFreshForADay) {
  Fake f;
  EXPECT_FALSE(ReadCache(f.s).has_value());
  const auto checkedAt = [&](base::Duration ago) { return base::FormatRFC3339UTC(f.clock.Now() - ago); };
  struct Case {
    std::string at;
    bool fresh;
  } cases[] = {{checkedAt(std::chrono::hours(23)), true},
               {checkedAt(std::chrono::hours(25)), false},
               {"yesterday", false}};
  for (const auto& c : cases) {
    WriteCache(f.s, {.Version = VersionCache{"2.8.0", "", c.at}});
    auto got = ReadCache(f.s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(VersionCacheValid(f.s, *got), c.fresh) << c.at;
  }
  EXPECT_EQ(base::fs::ReadFile(CachePath(f.s)).value_or(""),
            R"({"version":{"latest":"2.8.0","checked_at":"yesterday"}})");
  ASSERT_OK(base::fs::WriteFile(CachePath(f.s), "{torn"));
  EXPECT_FALSE(ReadCache(f.s).has_value()) << "a torn file counts as no cache";
}

TEST(ExtractBinary, MakesNoLinkNoSpecialBitAndNothingOutside) {
  for (const char* archive : {"unsafe.tar.gz", "unsafe.zip"}) {
    testsupport::TempDir root;
    const std::string work = root.Join("work");
    ASSERT_OK(base::fs::MkdirAll(work));
    // Named as it is downloaded: the name decides the format.
    const std::string copy = base::fs::Join({work, archive});
    ASSERT_OK(base::fs::WriteFile(copy, base::fs::ReadFile(fixture(archive)).value_or("")));
    auto bin = ExtractBinary(copy, work, "papyra-cli");
    ASSERT_OK(bin) << archive;
    EXPECT_EQ(*bin, base::fs::Join({work, "extracted/papyra-cli"}));
    EXPECT_EQ(base::fs::ReadFile(*bin).value_or(""), "#!/bin/sh\necho new\n");
    struct stat st {};
    ASSERT_EQ(::stat(bin->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << archive;
    EXPECT_FALSE(base::fs::Exists(root.Join("outside.txt"))) << archive;
    EXPECT_FALSE(base::fs::Exists(base::fs::Join({work, "outside.txt"}))) << archive;
    for (const char* link : {"extracted/link", "extracted/hard"}) {
      auto info = base::fs::Lstat(base::fs::Join({work, link}));
      EXPECT_FALSE(info.has_value()) << archive << " " << link;
    }
    auto entries = base::fs::ReadDir(base::fs::Join({work, "extracted"}));
    ASSERT_OK(entries);
    for (const auto& e : *entries) EXPECT_FALSE(e.IsSymlink()) << e.name;
  }
  testsupport::TempDir root;
  const std::string tar = root.Join("abs.tar.gz");
  ASSERT_OK(base::fs::WriteFile(tar, base::fs::ReadFile(fixture("unsafe.tar.gz")).value_or("")));
  ASSERT_OK(ExtractBinary(tar, root.path(), "papyra-cli"));
  EXPECT_EQ(base::fs::ReadFile(root.Join("extracted/abs.txt")).value_or(""), "inside")
      << "a name from / stays inside";
  struct stat st {};
  ASSERT_EQ(::stat(root.Join("extracted/dir/note.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string none = root.Join("none.tar.gz");
  ASSERT_OK(base::fs::WriteFile(none, base::fs::ReadFile(fixture("noprogram.tar.gz")).value_or("")));
  auto missing = ExtractBinary(none, root.Join("w2"), "papyra-cli");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "binary papyra-cli not found in archive");
}

}  // namespace
}  // namespace papyra_cli::upgrade
