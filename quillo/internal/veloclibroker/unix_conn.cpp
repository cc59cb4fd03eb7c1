#include "quillo/internal/veloclibroker/unix_conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.h"
#include "base/unix_address.h"

namespace quillo::internal::veloclibroker {

namespace {

constexpr int kBusyRetryMs = 10;  // a full backlog is tried again this often

base::Error dialError(const std::string& path, base::Error cause) {
  return base::Errorf("dial unix %s: %w", path, cause);
}

}  // namespace

bool acceptedFile(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY) return false;
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

UnixConn::~UnixConn() {
  if (fd_ >= 0) ::close(fd_);
  for (int f : files_) ::close(f);
}

base::Result<size_t> UnixConn::Read(std::span<char> buf) {
  if (buf.empty()) return 0;
  for (;;) {
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxPassedFiles)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Errorf("read: %w", base::Errno(errno)));
    bool tooMany = (msg.msg_flags & MSG_CTRUNC) != 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int f;
        std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
        if (!acceptedFile(f)) {
          ::close(f);
          refused_ = true;
        } else if (files_.size() < MaxPassedFiles) {
          files_.push_back(f);
        } else {
          ::close(f);
          tooMany = true;
        }
      }
    }
    if (tooMany) return std::unexpected(base::New("read: too many descriptors passed"));
    if (n > 0) return static_cast<size_t>(n);
    return std::unexpected(base::ErrEOF);
  }
}

base::Result<size_t> UnixConn::WriteSome(std::string_view bytes) {
  if (!attach_.empty() && !bytes.empty()) {
    if (attach_.size() > MaxPassedFiles) return std::unexpected(base::New("write: too many descriptors"));
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MaxPassedFiles)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * attach_.size());
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * attach_.size());
    std::memcpy(CMSG_DATA(c), attach_.data(), sizeof(int) * attach_.size());
    for (;;) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(base::Errorf("write: %w", base::Errno(errno)));
      attach_.clear();
      return static_cast<size_t>(n);
    }
  }
  for (;;) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(base::Errorf("write: %w", base::Errno(errno)));
  }
}

base::Result<std::unique_ptr<UnixConn>> DialUnix(const base::Context& ctx, const std::string& path,
                                                 base::Duration timeout) {
  // A path too deep for an address is reached through its folder (base::UnixAddress).
  auto addr = base::UnixAddress::Of(path);
  if (!addr) return std::unexpected(dialError(path, addr.error()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(dialError(path, base::Errno(errno)));
  auto conn = std::make_unique<UnixConn>(fd);

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Subscription stop = ctx.Done().OnFire([wake] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  base::Error failed;
  // wait polls for events on fd (none: only the wake-up) for at most ms; false when the context
  // ended or the time ran out.
  auto wait = [&](short events, int ms) -> bool {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      failed = base::DeadlineExceeded;
      return false;
    }
    if (ms < 0 || ms > left) ms = static_cast<int>(left);
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = ::poll(events ? p : p + 1, events ? 2 : 1, ms);
    if (ctx.Err()) {
      failed = ctx.Err();
      return false;
    }
    return n >= 0 || errno == EINTR;
  };
  for (;;) {
    if (ctx.Err()) {
      failed = ctx.Err();
      break;
    }
    if (::connect(fd, addr->Addr(), addr->Len()) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {  // the listener's backlog is full
      if (!wait(0, kBusyRetryMs)) break;
      continue;
    }
    if (errno == EINPROGRESS) {
      if (!wait(POLLOUT, -1)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        failed = base::DeadlineExceeded;
        break;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr == 0) break;
      failed = base::Errno(soErr);
      break;
    }
    failed = base::Errno(errno);
    break;
  }
  stop.Cancel();
  if (wake >= 0) ::close(wake);
  if (failed) return std::unexpected(dialError(path, failed));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // from here on, waits have no limit
  return conn;
}

}  // namespace quillo::internal::veloclibroker
