#include "adk/sandbox/shell/collector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/fs.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::shell {
namespace collector_test {

std::string fileText(const std::string& path) { return base::fs::ReadFile(path).value_or("<unreadable>"); }

TEST(OutputCollector, KeepsWholeUpToTheLimitThenHeadMarkerTail) {
  testsupport::TempDir dir;
  auto c = OutputCollector::NewOutputCollectorWithDirE(DefaultOutputLimit, dir.Join("out"));
  ASSERT_OK(c);
  std::string all;
  for (int i = 0; all.size() < static_cast<size_t>(DefaultOutputLimit); ++i) {
    std::string chunk(std::min<size_t>(4096, DefaultOutputLimit - all.size()), static_cast<char>('a' + i % 26));
    all += chunk;
    ASSERT_OK((*c)->Write(chunk));
  }
  EXPECT_FALSE((*c)->IsTruncated());
  EXPECT_EQ((*c)->Bytes(), all);
  ASSERT_OK((*c)->Write("Z"));
  all += "Z";
  EXPECT_TRUE((*c)->IsTruncated());
  EXPECT_EQ((*c)->Bytes(), all.substr(0, 262144) + std::string(TruncationMarker) + "Z");
  EXPECT_EQ(TruncationMarker.size(), 28u);
  EXPECT_EQ((*c)->TotalBytes(), DefaultOutputLimit + 1);
  EXPECT_EQ(fileText((*c)->PersistedFilePath()), all);
  EXPECT_TRUE((*c)->ShouldRetainPersistedOutput());
  EXPECT_EQ((*c)->Tail(3), all.substr(all.size() - 3));
}

TEST(OutputCollector, FirstWriteOverTheLimitLeavesAnEmptyHead) {
  testsupport::TempDir dir;
  auto c = OutputCollector::NewOutputCollectorWithDirE(80000, dir.path());
  ASSERT_OK(c);
  std::string big;
  for (int i = 0; i < 100000; ++i) big += static_cast<char>('0' + i % 10);
  ASSERT_OK((*c)->Write(big));
  EXPECT_EQ((*c)->Bytes(), std::string(TruncationMarker) + big.substr(big.size() - 20000));
  EXPECT_EQ(fileText((*c)->PersistedFilePath()), big);
  EXPECT_EQ(*(*c)->HeadAvailable(10), big.substr(0, 10));
}

TEST(OutputCollector, BlankDirectoryRefusesEveryWrite) {
  auto c = OutputCollector::NewOutputCollectorWithDirE(100, "  ");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "prepare bash output directory: empty directory");
  base::Error err;
  auto kept = OutputCollector::newOutputCollectorWithDir(100, "", &err);
  auto w = kept->Write("x");
  ASSERT_TRUE(w);
  EXPECT_EQ(w.Text(), "prepare bash output directory: empty directory");
  EXPECT_EQ(kept->TotalBytes(), 0);
}

TEST(OutputCollector, RefusesDirectoriesOthersCanReach) {
  testsupport::TempDir dir;
  ASSERT_OK(base::fs::MkdirAll(dir.Join("real"), 0700));
  ASSERT_OK(base::fs::Symlink(dir.Join("real"), dir.Join("link")));
  auto viaLink = OutputCollector::NewOutputCollectorWithDirE(100, dir.Join("link"));
  ASSERT_FALSE(viaLink);
  EXPECT_NE(viaLink.error().Text().find("is a symbolic link"), std::string::npos) << viaLink.error().Text();

  ASSERT_OK(base::fs::MkdirAll(dir.Join("open/out"), 0700));
  ASSERT_EQ(::chmod(dir.Join("open").c_str(), 0777), 0);
  auto underOpen = OutputCollector::NewOutputCollectorWithDirE(100, dir.Join("open/out"));
  ASSERT_FALSE(underOpen);
  EXPECT_NE(underOpen.error().Text().find("can be changed by other users"), std::string::npos);

  // A folder of our own that is merely too open is narrowed and used.
  ASSERT_OK(base::fs::MkdirAll(dir.Join("wide"), 0700));
  ASSERT_EQ(::chmod(dir.Join("wide").c_str(), 0755), 0);
  auto wide = OutputCollector::NewOutputCollectorWithDirE(100, dir.Join("wide"));
  ASSERT_OK(wide);
  struct stat st{};
  ASSERT_EQ(::stat(dir.Join("wide").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*wide)->PersistedFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutputCollector, OverflowFileGetsAUniqueName) {
  testsupport::TempDir dir;
  ASSERT_OK(base::fs::WriteFile(dir.Join("output.txt"), "someone else's"));
  auto c = OutputCollector::NewOutputCollectorWithDirE(10, dir.path());
  ASSERT_OK(c);
  (*c)->RemovePersisted();
  ASSERT_OK((*c)->Write("0123456789"));
  ASSERT_OK((*c)->Write("abc"));
  const std::string path = (*c)->PersistedFilePath();
  EXPECT_NE(path, dir.Join("output.txt"));
  EXPECT_EQ(fileText(path), "0123456789abc");
  EXPECT_EQ(fileText(dir.Join("output.txt")), "someone else's");
}

TEST(OutputCollector, LimitsAndRetention) {
  EXPECT_EQ(OutputCollector(0).InlineReadLimit(), 80000);
  EXPECT_EQ(OutputCollector(DefaultOutputLimit).InlineReadLimit(), 80000);
  EXPECT_EQ(OutputCollector(50000).InlineReadLimit(), 50000);
  OutputCollector small(100);
  ASSERT_OK(small.Write("short"));
  EXPECT_FALSE(small.IsTruncated());
  EXPECT_FALSE(small.ShouldRetainPersistedOutput());
  std::string many;
  for (int i = 0; i < 20001; ++i) many += "字";
  EXPECT_TRUE(small.ShouldRetainPersistedOutputWithHead(many));
  EXPECT_EQ(*OutputCollector(10).HeadAvailable(0), "");
}

TEST(OutputCollector, RemovedFileLeavesTheViewForReads) {
  testsupport::TempDir dir;
  auto c = OutputCollector::NewOutputCollectorWithDirE(100, dir.path());
  ASSERT_OK(c);
  ASSERT_OK((*c)->Write("hello"));
  const std::string path = (*c)->PersistedFilePath();
  (*c)->RemovePersisted();
  EXPECT_FALSE(base::fs::Exists(path));
  EXPECT_EQ((*c)->PersistedFilePath(), "");
  EXPECT_EQ((*c)->Tail(3), "llo");
  EXPECT_EQ((*c)->Head(3), "hello");
  auto copy = (*c)->PersistToTempFile();
  ASSERT_OK(copy);
  EXPECT_EQ(fileText(*copy), "hello");
}

}  // namespace collector_test
}  // namespace adk::sandbox::shell
