#include "quillo/transport/fd_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::transport {
namespace {

using namespace std::chrono_literals;


struct RawPipe {
  int r = -1, w = -1;
  RawPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r = p[0];
    w = p[1];
  }
  ~RawPipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  // Release hands the write end to an owner.
  int ReleaseWrite() { return std::exchange(w, -1); }
};

TEST(FdReader, ReadsUntilEndOfInput) {
  RawPipe p;
  FdReader reader(p.r, "in");
  ASSERT_EQ(::write(p.w, "abc", 3), 3);
  ::close(std::exchange(p.w, -1));
  char buf[16];
  auto n = reader.Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(std::string(buf, *n), "abc");
  auto end = reader.Read(buf);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(base::Is(end.error(), base::ErrEOF));
}

TEST(FdReader, InterruptEndsABlockedReadAndEveryLaterOne) {
  RawPipe p;
  FdReader reader(p.r, "in");
  auto pending = std::async(std::launch::async, [&] {
    char buf[16];
    return reader.Read(buf);
  });
  // Nothing is ever written: only the interrupt can end the read.
  reader.InterruptRead();
  ASSERT_EQ(pending.wait_for(testsupport::kWaitBound), std::future_status::ready);
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "read in: use of closed resource");
  EXPECT_TRUE(base::Is(got.error(), base::ErrClosed));

  ASSERT_EQ(::write(p.w, "x", 1), 1);
  char buf[4];
  EXPECT_FALSE(reader.Read(buf).has_value());
}

TEST(FdWriter, CloseEndsAWriteWaitingForAFullPipe) {
  RawPipe p;
  const int size = ::fcntl(p.r, F_GETPIPE_SZ);
  ASSERT_GT(size, 0);
  const std::string data(static_cast<size_t>(size) * 4, 'x');
  // The pipe is full before the write starts, so the write waits for a reader that never comes.
  ASSERT_EQ(::write(p.w, data.data(), static_cast<size_t>(size)), size);
  int queued = 0;
  ASSERT_EQ(::ioctl(p.r, FIONREAD, &queued), 0);
  ASSERT_EQ(queued, size);
  FdWriter writer(p.ReleaseWrite(), "out");
  auto pending = std::async(std::launch::async, [&] { return writer.Write(data); });
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);

  EXPECT_OK(writer.Close());
  ASSERT_EQ(pending.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_EQ(pending.get().Text(), "write out: use of closed resource");

  EXPECT_EQ(writer.Write("y").Text(), "write out: use of closed resource");
  EXPECT_EQ(writer.Close().Text(), "close out: use of closed resource");

  // The write end was released: the reader drains what got through, then sees the end.
  std::string rest(static_cast<size_t>(size) + 1, '\0');
  ssize_t got = 0, n;
  while ((n = ::read(p.r, rest.data(), rest.size())) > 0) got += n;
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, size);
}

TEST(FdWriter, WritesWholeDataThroughAPipeInPieces) {
  RawPipe p;
  FdWriter writer(p.ReleaseWrite(), "out");
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  auto pending = std::async(std::launch::async, [&] { return writer.Write(data); });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    const ssize_t n = ::read(p.r, buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_EQ(pending.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_OK(pending.get());
  EXPECT_TRUE(got == data);
  EXPECT_OK(writer.Close());
}

}  // namespace
}  // namespace quillo::transport
