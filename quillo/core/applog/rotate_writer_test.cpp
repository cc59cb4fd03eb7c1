#include "quillo/core/applog/rotate_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/fs.h"
#include "base/time.h"
#include "testsupport/ok.h"
#include "testsupport/scoped_env.h"

namespace quillo::core::applog {
namespace {

using namespace std::chrono_literals;

// utcTime builds a UTC time from its parts.
base::Time utcTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string readFile(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  return data ? *data : "<missing>";
}

std::string gunzip(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) return "<missing>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

void setModTime(const std::string& path, base::Time t) {
  timespec times[2];
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// StderrCapture sends the process's standard error to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/applog-stderr-XXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      close(fd_);
      saved_ = -1;
      text_ = readFile(path_);
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  int fd_ = -1, saved_ = -1;
  std::string path_, text_;
};

class DailyRotateWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = base::fs::MakeTempDir("applog-rotate");
    ASSERT_OK(dir);
    root_ = *dir;
    dir_ = base::fs::Join({root_, "logs", "app-server"});
  }
  void TearDown() override {
    if (writer_) (void)writer_->Close();
    writer_.reset();
    (void)base::fs::RemoveAll(root_);
  }

  void Open(int retention = 7) {
    auto w = NewRotateWriter(base::Context::Background(), "app-server", dir_, retention, &clock_);
    ASSERT_OK(w);
    writer_ = *w;
  }
  std::string Path(const char* date) { return base::fs::Join({dir_, LogFileName("app-server", date)}); }

  base::FakeClock clock_{utcTime(2026, 12, 15, 23, 59, 58)};
  std::string root_, dir_;
  std::shared_ptr<RotateWriter> writer_;
  testsupport::ScopedTimeZone utc_{"UTC"};
};

TEST_F(DailyRotateWriterTest, CreatesTheDirectoryAndAppendsToTodaysFile) {
  ASSERT_OK(base::fs::MkdirAll(dir_));
  ASSERT_OK(base::fs::WriteFile(Path("2026-12-15"), "earlier\n"));
  Open();
  EXPECT_EQ(writer_->CurrentPath(), Path("2026-12-15"));
  ASSERT_OK(writer_->Write("one\n"));
  ASSERT_OK(writer_->Write("two\n"));
  EXPECT_EQ(readFile(Path("2026-12-15")), "earlier\none\ntwo\n");
}

TEST_F(DailyRotateWriterTest, MissingDirectoryIsCreatedWithParents) {
  Open();
  auto info = base::fs::Stat(dir_);
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsDir());
  EXPECT_EQ(LogFileName("app-server", "2026-12-15"), "app-server_2026-12-15.log");
}

TEST_F(DailyRotateWriterTest, CreationFailsWhenTheDirectoryCannotBeMade) {
  std::string file = base::fs::Join({root_, "plain"});
  ASSERT_OK(base::fs::WriteFile(file, "x"));
  auto w = NewRotateWriter(base::Context::Background(), "app-server", base::fs::Join({file, "sub"}), 7, &clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Text().starts_with("create log dir: ")) << w.error().Text();
}

TEST_F(DailyRotateWriterTest, CreationFailsWhenTodaysFileCannotBeOpened) {
  ASSERT_FALSE(base::fs::MkdirAll(Path("2026-12-15")));  // a directory where the file should be
  auto w = NewRotateWriter(base::Context::Background(), "app-server", dir_, 7, &clock_);
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Text().starts_with("open log file: ")) << w.error().Text();
}

TEST_F(DailyRotateWriterTest, AWriteAfterMidnightSwitchesAndCompressesYesterday) {
  Open();
  ASSERT_OK(writer_->Write("yesterday\n"));
  clock_.Advance(2500ms);  // 00:00:00.5, before the rotation task's 00:00:01
  ASSERT_OK(writer_->Write("today\n"));
  EXPECT_EQ(writer_->CurrentPath(), Path("2026-12-16"));
  EXPECT_EQ(readFile(Path("2026-12-16")), "today\n");
  writer_->WaitCompressions();
  EXPECT_FALSE(base::fs::Exists(Path("2026-12-15")));
  EXPECT_EQ(gunzip(Path("2026-12-15") + ".gz"), "yesterday\n");
}

TEST_F(DailyRotateWriterTest, TheRotationTaskSwitchesAtOneSecondPastMidnight) {
  Open();
  ASSERT_OK(writer_->Write("yesterday\n"));
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  clock_.Advance(3s);  // 00:00:01
  // The task schedules the next midnight once it has switched.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  EXPECT_EQ(writer_->CurrentPath(), Path("2026-12-16"));
  writer_->WaitCompressions();
  EXPECT_EQ(gunzip(Path("2026-12-15") + ".gz"), "yesterday\n");
  EXPECT_FALSE(base::fs::Exists(Path("2026-12-15")));
}

TEST_F(DailyRotateWriterTest, RecordsGoToStandardErrorWhileTheNewDayCannotBeOpened) {
  Open();
  ASSERT_OK(writer_->Write("yesterday\n"));
  ASSERT_FALSE(base::fs::MkdirAll(Path("2026-12-16")));  // blocks the new day's file
  clock_.Advance(2500ms);
  StderrCapture capture;
  EXPECT_OK(writer_->Write("kept\n"));
  EXPECT_EQ(capture.Restore(), "kept\n");
  EXPECT_EQ(readFile(Path("2026-12-15")), "yesterday\n");
  EXPECT_FALSE(base::fs::Exists(Path("2026-12-15") + ".gz"));
}

TEST_F(DailyRotateWriterTest, ExpiredFilesAreDeletedAtCreationWithDefaultRetention) {
  ASSERT_OK(base::fs::MkdirAll(dir_));
  struct File {
    const char* name;
    base::Duration age;
    bool kept;
  };
  const File files[] = {
      {"app-server_2020-01-01.log.gz", std::chrono::hours(24 * 8), false},
      {"app-server_2026-12-14.log.gz", std::chrono::hours(24), true},
      {"app-server_2026-12-09.log", std::chrono::hours(24 * 6), true},
      {"app-server_notes", std::chrono::hours(24 * 30), false},
      {"other_2020-01-01.log", std::chrono::hours(24 * 30), true},
  };
  for (const auto& f : files) {
    std::string p = base::fs::Join({dir_, f.name});
    ASSERT_OK(base::fs::WriteFile(p, "x"));
    setModTime(p, clock_.Now() - f.age);
  }
  Open(0);  // 0 keeps the default of seven days
  for (const auto& f : files) {
    EXPECT_EQ(base::fs::Exists(base::fs::Join({dir_, f.name})), f.kept) << f.name;
  }
}

TEST_F(DailyRotateWriterTest, CloseIsOnceAndLaterWritesGoToStandardError) {
  Open();
  ASSERT_OK(writer_->Write("before\n"));
  EXPECT_OK(writer_->Close());
  EXPECT_OK(writer_->Close());
  EXPECT_EQ(writer_->CurrentPath(), "");
  clock_.Advance(24h);  // a closed writer opens no new day
  StderrCapture capture;
  EXPECT_OK(writer_->Write("after\n"));
  EXPECT_EQ(capture.Restore(), "after\n");
  EXPECT_EQ(readFile(Path("2026-12-15")), "before\n");
  EXPECT_FALSE(base::fs::Exists(Path("2026-12-16")));
}

}  // namespace
}  // namespace quillo::core::applog
