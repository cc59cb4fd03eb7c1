#include "quillo/transport/fd_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace quillo::transport {
namespace {

base::Error pathError(const char* op, const std::string& name, base::Error err) {
  return base::Error(std::make_shared<base::PathError>(op, name, std::move(err)));
}

void makeWakePipe(int (&p)[2]) {
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) p[0] = p[1] = -1;
}

void wake(const int (&p)[2]) {
  if (p[1] < 0) return;
  const char b = 1;
  // A full pipe already wakes the poller, so a failed write loses nothing.
  ssize_t n;
  do {
    n = ::write(p[1], &b, 1);
  } while (n < 0 && errno == EINTR);
}

void closePipe(int (&p)[2]) {
  for (int& fd : p) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// waitFor polls fd for events beside the wake-up pipe. It returns 1 when fd is ready, 0 when
// woken, or -errno.
int waitFor(int fd, short events, int wakeFd) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(p, wakeFd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (wakeFd >= 0 && p[1].revents != 0) return 0;
    if (p[0].revents & POLLNVAL) return -EBADF;
    // Readiness, a hang-up or an error: the read or write that follows tells which.
    if (p[0].revents != 0) return 1;
  }
}

}  // namespace

FdReader::FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) { makeWakePipe(wake_); }

FdReader::~FdReader() { closePipe(wake_); }

void FdReader::InterruptRead() {
  interrupted_.store(true);
  wake(wake_);
}

base::Result<size_t> FdReader::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    if (interrupted_.load()) return std::unexpected(pathError("read", name_, base::ErrClosed));
    const int ready = waitFor(fd_, POLLIN, wake_[0]);
    if (ready == 0) continue;
    if (ready < 0) return std::unexpected(base::PathErr("read", name_, -ready));
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(base::ErrEOF);
    if (errno == EINTR || errno == EAGAIN) continue;
    return std::unexpected(base::PathErr("read", name_, errno));
  }
}

FdWriter::FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)), piece_(SIZE_MAX) {
  struct stat st {};
  // A blocking write to a pipe waits until all of it is taken; a piece of at most PIPE_BUF bytes
  // after poll() reported room goes through at once.
  if (::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) piece_ = PIPE_BUF;
  makeWakePipe(wake_);
}

FdWriter::~FdWriter() {
  {
    std::lock_guard l(mu_);
    if (!closed_ && fd_ > 2) ::close(fd_);
  }
  closePipe(wake_);
}

base::Error FdWriter::Write(std::string_view data) {
  std::lock_guard l(mu_);
  while (!data.empty()) {
    if (closed_ || closing_.load()) return pathError("write", name_, base::ErrClosed);
    const int ready = waitFor(fd_, POLLOUT, wake_[0]);
    if (ready == 0) continue;
    if (ready < 0) return base::PathErr("write", name_, -ready);
    const ssize_t n = ::write(fd_, data.data(), std::min(data.size(), piece_));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::PathErr("write", name_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Error FdWriter::Close() {
  if (closing_.exchange(true)) return pathError("close", name_, base::ErrClosed);
  wake(wake_);
  std::lock_guard l(mu_);  // a Write in progress has seen the wake-up and left
  closed_ = true;
  if (fd_ > 2) {
    // Linux releases the descriptor even when close reports EINTR.
    if (::close(fd_) != 0 && errno != EINTR) return base::PathErr("close", name_, errno);
    return {};
  }
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return base::PathErr("close", name_, errno);
  int rc;
  do {
    rc = ::dup2(null, fd_);
  } while (rc < 0 && errno == EINTR);
  const int saved = errno;
  ::close(null);
  if (rc < 0) return base::PathErr("close", name_, saved);
  return {};
}

}  // namespace quillo::transport
