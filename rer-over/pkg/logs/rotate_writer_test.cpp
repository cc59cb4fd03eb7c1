#include "rer-over/pkg/logs/rotate_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "rer-over/pkg/logs/logs_testing.h"
#include "testsupport/ok.h"

namespace rer_over::pkg::logs {
namespace {

using testing::At;
using testing::Gunzip;

std::string record(char c, size_t n = 60) { return std::string(n - 1, c) + "\n"; }

class RotateWriterTest : public ::testing::Test {
 protected:
  RotateWriterTest() : clock_(At(2024, 3, 5, 10, 0, 0)), dir_(tmp_.Join("logs")) {}

  std::shared_ptr<RotateWriter> open(int64_t limit, const base::Context& lifetime = base::Context::Background()) {
    auto w = NewRotateWriter(lifetime, dir_, "app", limit, &clock_);
    EXPECT_OK(w);
    return w.value_or(nullptr);
  }
  std::string day(std::string_view date) const { return dir_ + "/app." + std::string(date) + ".log"; }
  std::string archive(std::string_view date, int n) const {
    return dir_ + "/app." + std::string(date) + "." + std::to_string(n) + ".log.gz";
  }
  std::string read(const std::string& path) const { return base::fs::ReadFile(path).value_or("<missing>"); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& fi : base::fs::ReadDir(dir_).value_or(std::vector<base::fs::FileInfo>{}))
      out.push_back(fi.name);
    return out;
  }

  testsupport::ScopedEnv noZim_{"ZIM_APP_LOG_DIR", std::nullopt};
  base::FakeClock clock_;
  testing::TempDir tmp_;
  std::string dir_;
};

TEST_F(RotateWriterTest, SizeRotationNumbersArchives) {
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_OK(w->Write(record('a')));
  EXPECT_EQ(read(day("2024-03-05")), record('a'));
  ASSERT_OK(w->Write(record('b')));
  ASSERT_OK(w->Write(record('c')));
  w->WaitCompressions();
  EXPECT_EQ(names(), (std::vector<std::string>{"app.2024-03-05.0.log.gz", "app.2024-03-05.1.log.gz",
                                               "app.2024-03-05.log"}));
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), record('a'));
  EXPECT_EQ(Gunzip(archive("2024-03-05", 1)), record('b'));
  EXPECT_EQ(read(day("2024-03-05")), record('c'));
}

TEST_F(RotateWriterTest, LimitZeroRefusesEveryRecord) {
  auto w = open(0);
  ASSERT_TRUE(w);
  base::Error err = w->Write("x\n");
  EXPECT_TRUE(base::Is(err, ErrLogTooLarge));
  EXPECT_EQ(err.Text(), "log too large to Rotate");
  EXPECT_EQ(read(day("2024-03-05")), "");
}

TEST_F(RotateWriterTest, RecordAsLongAsTheLimit) {
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write(record('a', 100)));  // empty file: no rotation
  ASSERT_FALSE(w->Write(record('b', 100)));  // full file: rotation first
  EXPECT_EQ(w->Write(record('c', 101)).Text(), "log too large to Rotate");
  w->WaitCompressions();
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), record('a', 100));
  EXPECT_EQ(read(day("2024-03-05")), record('b', 100));
}

TEST_F(RotateWriterTest, ContinuesTheDaysFileOfAnEarlierRun) {
  ASSERT_OK(base::fs::MkdirAll(dir_));
  ASSERT_OK(base::fs::WriteFile(day("2024-03-05"), record('o', 50)));
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_FALSE(w->Write(record('n', 50)));  // 50 + 50 fits
  ASSERT_FALSE(w->Write(record('m', 10)));  // 100 + 10 does not
  w->WaitCompressions();
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), record('o', 50) + record('n', 50));
  EXPECT_EQ(read(day("2024-03-05")), record('m', 10));
}

TEST_F(RotateWriterTest, MidnightArchivesTheOldDayAndRestartsNumbers) {
  clock_.Set(At(2024, 3, 5, 23, 59, 50));
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the daily task sleeps until midnight
  for (char c : {'a', 'b', 'c'}) ASSERT_FALSE(w->Write(record(c)));

  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // rotated, asleep until the next midnight
  EXPECT_EQ(w->ActivePath(), day("2024-03-06"));
  ASSERT_OK(w->Write(record('d')));
  ASSERT_OK(w->Write(record('e')));
  w->WaitCompressions();
  EXPECT_EQ(Gunzip(archive("2024-03-05", 2)), record('c'));
  EXPECT_EQ(Gunzip(archive("2024-03-06", 0)), record('d'));
  EXPECT_EQ(read(day("2024-03-06")), record('e'));
  EXPECT_FALSE(base::fs::Exists(day("2024-03-05")));
}

// Once its lifetime has ended the daily task switches nothing: the midnight that comes due is left
// to the next write, which still switches by itself.
TEST_F(RotateWriterTest, TheDailyTaskEndsWithItsLifetime) {
  clock_.Set(At(2024, 3, 5, 23, 59, 50));
  auto [lifetime, end] = base::WithCancel(base::Context::Background());
  auto w = open(100, lifetime);
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the daily task sleeps until midnight
  ASSERT_FALSE(w->Write(record('a')));
  end();
  clock_.Advance(std::chrono::seconds(10));
  w->Stop();  // the task is gone after this whatever it did
  EXPECT_EQ(w->ActivePath(), day("2024-03-05"));
  EXPECT_EQ(read(day("2024-03-05")), record('a'));

  ASSERT_FALSE(w->Write(record('b')));
  EXPECT_EQ(w->ActivePath(), day("2024-03-06"));
  w->WaitCompressions();
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), record('a'));
  EXPECT_EQ(read(day("2024-03-06")), record('b'));
}

TEST_F(RotateWriterTest, MidnightArchivesAnEmptyFileToo) {
  clock_.Set(At(2024, 3, 5, 23, 0, 0));
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  w->WaitCompressions();
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), "");
  EXPECT_EQ(w->ActivePath(), day("2024-03-06"));
}

// The first write of a new day switches files itself: no record of the new day lands in the old
// day's file, whether or not the daily task has run.
TEST_F(RotateWriterTest, TheFirstWriteOfANewDaySwitchesFiles) {
  auto w = open(1000);
  ASSERT_TRUE(w);
  w->Stop();
  ASSERT_OK(w->Write(record('a')));
  clock_.Set(At(2024, 3, 6, 0, 0, 0));
  ASSERT_OK(w->Write(record('b')));
  EXPECT_EQ(w->ActivePath(), day("2024-03-06"));
  w->WaitCompressions();
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), record('a'));
  EXPECT_EQ(read(day("2024-03-06")), record('b'));
}

// A second run on the same day must not replace the archives of the first.
TEST_F(RotateWriterTest, SecondRunTakesTheNextFreeArchiveNumber) {
  ASSERT_OK(base::fs::MkdirAll(dir_));
  ASSERT_OK(base::fs::WriteFile(archive("2024-03-05", 0), "first run's archive"));
  ASSERT_OK(base::fs::WriteFile(dir_ + "/.app.2024-03-05.1.log.tmp", "failed compression"));
  ASSERT_OK(base::fs::WriteFile(day("2024-03-05"), record('o')));
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_OK(w->Write(record('a')));
  ASSERT_OK(w->Write(record('b')));
  w->WaitCompressions();
  EXPECT_EQ(read(archive("2024-03-05", 0)), "first run's archive");
  EXPECT_EQ(read(dir_ + "/.app.2024-03-05.1.log.tmp"), "failed compression");
  EXPECT_EQ(Gunzip(archive("2024-03-05", 2)), record('o'));
  EXPECT_EQ(Gunzip(archive("2024-03-05", 3)), record('a'));
  EXPECT_EQ(read(day("2024-03-05")), record('b'));
}

TEST_F(RotateWriterTest, FailedRotationSendsTheRecordToStandardOutput) {
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_OK(w->Write(record('a')));
  ASSERT_OK(base::fs::RemoveAll(dir_));
  const std::string old = day("2024-03-05");
  const std::string hidden = dir_ + "/.app.2024-03-05.0.log.tmp";
  const std::string want = "rename " + old + " " + hidden + ": no such file or directory";
  for (int i = 0; i < 2; ++i) {  // the closed file stays active: the next write fails alike
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    base::Error err = w->Write(record('b'));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), record('b'));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), want + "\n");
    EXPECT_EQ(err.Text(), want);
  }
}

// Once the old file is renamed away, a failed open must not leave the writer renaming a file that
// is gone: the next write opens the day's file afresh.
TEST_F(RotateWriterTest, RecoversFromAFailedOpenAfterTheRename) {
  auto w = open(100);
  ASSERT_TRUE(w);
  w->Stop();
  ASSERT_OK(w->Write(record('a')));
  ASSERT_FALSE(base::fs::MkdirAll(day("2024-03-06")));  // a directory where the file should go
  clock_.Set(At(2024, 3, 6, 0, 0, 1));
  EXPECT_EQ(w->Rotate().Text(), "open " + day("2024-03-06") + ": is a directory");
  ASSERT_OK(base::fs::Remove(day("2024-03-06")));
  ASSERT_OK(w->Write(record('b')));
  w->WaitCompressions();
  EXPECT_EQ(read(day("2024-03-06")), record('b'));
  EXPECT_EQ(Gunzip(archive("2024-03-05", 0)), record('a'));
}

TEST_F(RotateWriterTest, WriteAfterCloseOpensTheDaysFileAgain) {
  auto w = open(1000);
  ASSERT_TRUE(w);
  ASSERT_OK(w->Write(record('a')));
  ASSERT_OK(w->Close());
  EXPECT_EQ(w->ActivePath(), "");
  ASSERT_OK(w->Write(record('b')));
  EXPECT_EQ(read(day("2024-03-05")), record('a') + record('b'));
}

TEST_F(RotateWriterTest, PermissionsFollowTheCreationMask) {
  const mode_t old = ::umask(0);
  auto w = open(100);
  ASSERT_TRUE(w);
  ASSERT_OK(w->Write(record('a')));
  ASSERT_OK(w->Write(record('b')));
  w->WaitCompressions();
  ::umask(old);
  auto mode = [](const std::string& p) {
    return base::fs::Stat(p).value_or(base::fs::FileInfo{}).mode & 0777;
  };
  EXPECT_EQ(mode(dir_), 0755u);
  EXPECT_EQ(mode(day("2024-03-05")), 0644u);
  EXPECT_EQ(mode(archive("2024-03-05", 0)), 0666u);
}

TEST_F(RotateWriterTest, ConstructorFailsOnAnUnusableDirectory) {
  ASSERT_OK(base::fs::WriteFile(dir_, "a file"));
  auto w = NewRotateWriter(base::Context::Background(), dir_ + "/sub", "app", 100, &clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text(), "failed to setup log directory: failed to create log directory " + dir_ +
                                  "/sub: mkdir " + dir_ + ": not a directory");
}

class CompressFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(CompressFileTest, WritesAGzipWithoutNameOrTime) {
  const std::string src = tmp_.Join(".x.0.log.tmp"), gz = tmp_.Join("x.0.log.gz");
  ASSERT_OK(base::fs::WriteFile(src, "hello\nworld\n"));
  ASSERT_OK(CompressFile(src, gz));
  const std::string bytes = base::fs::ReadFile(gz).value_or("");
  ASSERT_GE(bytes.size(), 10u);
  // ID1 ID2, deflate, no flags, zero time, best compression, unknown system.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  EXPECT_EQ(Gunzip(gz), "hello\nworld\n");
  EXPECT_FALSE(base::fs::Exists(src));
}

TEST_F(CompressFileTest, NeverTruncatesAnExistingArchive) {
  const std::string src = tmp_.Join(".x.0.log.tmp"), gz = tmp_.Join("x.0.log.gz");
  ASSERT_OK(base::fs::WriteFile(src, "new"));
  ASSERT_OK(base::fs::WriteFile(gz, "precious"));
  base::Error err = CompressFile(src, gz);
  EXPECT_EQ(err.Text(), "failed to create prelog gz file " + gz + ": open " + gz + ": file exists");
  EXPECT_EQ(base::fs::ReadFile(gz).value_or(""), "precious");
  EXPECT_EQ(base::fs::ReadFile(src).value_or(""), "new");
}

TEST_F(CompressFileTest, MissingSource) {
  const std::string src = tmp_.Join("none"), gz = tmp_.Join("none.gz");
  EXPECT_EQ(CompressFile(src, gz).Text(),
            "failed to open prelog file " + src + ": open " + src + ": no such file or directory");
  EXPECT_FALSE(base::fs::Exists(gz));
}

class CheckZIMLogDirTest : public ::testing::Test {
 protected:
  std::string linkTarget(const std::string& p) { return base::fs::Readlink(p).value_or("<not a link>"); }
  testing::TempDir tmp_;
};

TEST_F(CheckZIMLogDirTest, WithoutTargetCreatesTheDirectory) {
  testsupport::ScopedEnv env("ZIM_APP_LOG_DIR", "");
  const std::string dir = tmp_.Join("a/b/logs");
  ASSERT_OK(CheckZIMLogDir(dir));
  EXPECT_TRUE(base::fs::Stat(dir).value_or(base::fs::FileInfo{}).IsDir());
}

TEST_F(CheckZIMLogDirTest, LinksTheDirectoryToTheTarget) {
  const std::string target = tmp_.Join("platform-logs");
  testsupport::ScopedEnv env("ZIM_APP_LOG_DIR", target);
  const std::string dir = tmp_.Join("logs");

  ASSERT_FALSE(CheckZIMLogDir(dir));  // missing: becomes a link
  EXPECT_EQ(linkTarget(dir), target);
  EXPECT_FALSE(base::fs::Exists(target));  // the target is not created here

  ASSERT_FALSE(CheckZIMLogDir(dir));  // already right: kept
  EXPECT_EQ(linkTarget(dir), target);

  ASSERT_OK(base::fs::Remove(dir));
  ASSERT_OK(base::fs::Symlink(tmp_.Join("elsewhere"), dir));
  ASSERT_FALSE(CheckZIMLogDir(dir));  // pointing elsewhere: replaced
  EXPECT_EQ(linkTarget(dir), target);
}

TEST_F(CheckZIMLogDirTest, RealDirectoryIsUsedUnchanged) {
  testsupport::ScopedEnv env("ZIM_APP_LOG_DIR", tmp_.Join("platform-logs"));
  const std::string dir = tmp_.Join("logs");
  ASSERT_OK(base::fs::MkdirAll(dir));
  ASSERT_OK(CheckZIMLogDir(dir));
  auto fi = base::fs::Lstat(dir);
  ASSERT_OK(fi);
  EXPECT_TRUE(fi->IsDir());
}

TEST_F(CheckZIMLogDirTest, LinkFailure) {
  const std::string target = tmp_.Join("platform-logs");
  testsupport::ScopedEnv env("ZIM_APP_LOG_DIR", target);
  const std::string dir = tmp_.Join("missing/logs");
  EXPECT_EQ(CheckZIMLogDir(dir).Text(), "failed to create symlink from " + dir + " to " + target +
                                            ": symlink " + target + " " + dir +
                                            ": no such file or directory");
}

}  // namespace
}  // namespace rer_over::pkg::logs
