#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testsupport/file_size_limit.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace base {
namespace {

// A file size limit cuts the first write short; the rest is written on, and the next write's
// failure is what comes back.
TEST(WriteFullTest, WritesOnAfterAShortWriteAndReportsTheFailureThatStopsIt) {
  testsupport::TempDir dir("io_test-");
  const std::string path = dir.Join("f");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Error err;
  {
    testsupport::FileSizeLimit limit(4);
    ASSERT_TRUE(limit.Set());
    err = WriteFull(fd, "abcdefgh", path);
  }
  ::close(fd);

  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write " + path + ": file too large");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);  // the short write's bytes
}

TEST(WriteFullTest, WritesEverything) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string data(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_OK(WriteFull(p[1], data));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteFullTest, NothingToWriteIsSuccess) { EXPECT_OK(WriteFull(-1, "")); }

TEST(WriteFullTest, AFailedWriteNamesItsErrnoAndThePathWhenGiven) {
  const Error bare = WriteFull(-1, "x");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare.Text(), "bad file descriptor");
  EXPECT_EQ(As<PathError>(bare), nullptr);

  const Error named = WriteFull(-1, "x", "/tmp/f");
  ASSERT_TRUE(named);
  EXPECT_EQ(named.Text(), "write /tmp/f: bad file descriptor");
  const auto* pe = As<PathError>(named);
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Op(), "write");
  EXPECT_EQ(pe->Path(), "/tmp/f");
}

}  // namespace
}  // namespace base
