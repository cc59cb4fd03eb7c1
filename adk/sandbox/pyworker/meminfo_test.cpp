#include "adk/sandbox/pyworker/meminfo.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::pyworker {
namespace {

TEST(MemInfoTest, ParsesTotalAndAvailable) {
  auto info = ParseMemInfo(
      "MemTotal:       16303964 kB\nMemFree:          123 kB\nMemAvailable:    8151982 kB\nBuffers: 1 kB\n");
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->TotalBytes, uint64_t(16303964) * 1024);
  EXPECT_EQ(info->AvailableBytes, uint64_t(8151982) * 1024);
}

TEST(MemInfoTest, MissingOrMalformedFiguresAreUnavailable) {
  const char* cases[] = {
      "",
      "MemTotal: 100 kB\n",                          // no MemAvailable
      "MemAvailable: 100 kB\n",                      // no MemTotal
      "MemTotal: kB\nMemAvailable: 100 kB\n",        // no number
      "MemTotal: 100 MB\nMemAvailable: 100 kB\n",    // unknown unit
      "MemTotal: 99999999999999999999999 kB\nMemAvailable: 1 kB\n",  // overflow
  };
  for (const char* text : cases) {
    auto info = ParseMemInfo(text);
    ASSERT_FALSE(info.has_value()) << text;
    EXPECT_TRUE(base::Is(info.error(), ErrMemoryStatusUnavailable)) << text;
  }
}

TEST(MemInfoTest, ReadsAFileAndReportsAMissingOne) {
  testsupport::TempDir dir("meminfo-");
  const std::string path = dir.Join("meminfo");
  ASSERT_FALSE(base::fs::WriteFile(path, "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n"));
  auto info = ReadMemInfo(path);
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_EQ(info->AvailableBytes, 1024u * 1024u);
  auto missing = ReadMemInfo(dir.Join("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrMemoryStatusUnavailable));
}

TEST(MemInfoTest, ThisMachineHasFigures) {
  auto info = ReadMemInfo();
  ASSERT_TRUE(info.has_value()) << info.error().Text();
  EXPECT_GT(info->TotalBytes, 0u);
  EXPECT_LE(info->AvailableBytes, info->TotalBytes);
}

}  // namespace
}  // namespace adk::sandbox::pyworker
