#include "adk/sandbox/pty/streams.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace adk::sandbox::pty {

namespace internal {

namespace {
// kUnwakeablePoll (ms) is how long a wait without a wake descriptor polls before it looks again.
constexpr int kUnwakeablePoll = 100;
}  // namespace

fdGate::fdGate(int fd) : fd_(fd) {
  // The parent's ends never block: waits happen in poll, where Close can end them.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

fdGate::~fdGate() { (void)close(); }

bool fdGate::enter() {
  std::lock_guard g(mu_);
  if (closing_) return false;
  ++users_;
  return true;
}

void fdGate::leave() {
  std::lock_guard g(mu_);
  if (--users_ == 0) idle_.notify_all();
}

bool fdGate::waitFor(short events) {
  // The wake descriptor is made by the first wait: most streams are read by the process loop and
  // never wait here, and a process's streams would otherwise hold one more descriptor each for
  // the process's whole life. The caller is a user of the gate, so close leaves it open until the
  // wait has ended.
  int wake = -1;
  {
    std::lock_guard g(mu_);
    if (closing_) return false;
    if (wake_ < 0 && !wakeFailed_) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      wakeFailed_ = wake_ < 0;
    }
    wake = wake_;
  }
  for (;;) {
    struct pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    // With no wake descriptor (none could be made: the process was out of descriptors) the wait
    // looks for a close every so often instead, so that a close never waits for a stream whose other
    // end stays open.
    int n = ::poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : kUnwakeablePoll);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // the call itself reports the descriptor's state
    }
    if (n == 0) {
      std::lock_guard g(mu_);
      if (closing_) return false;
      continue;
    }
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

base::Error fdGate::close() {
  std::unique_lock g(mu_);
  if (closing_) {
    idle_.wait(g, [this] { return closed_; });
    return {};
  }
  closing_ = true;
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  idle_.wait(g, [this] { return users_ == 0; });
  base::Error err;
  if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR)
    err = base::PathErr("close", "|" + std::to_string(fd_), errno);
  if (wake_ >= 0) ::close(wake_);
  fd_ = -1;
  wake_ = -1;
  closed_ = true;
  idle_.notify_all();
  return err;
}

}  // namespace internal

base::Result<size_t> PipeReader::Read(std::span<char> buf) { return read(buf, true); }

base::Result<size_t> PipeReader::ReadReady(std::span<char> buf) { return read(buf, false); }

base::Result<size_t> PipeReader::read(std::span<char> buf, bool wait) {
  if (buf.empty()) return 0;
  if (!gate_.enter()) return std::unexpected(base::ErrClosed);
  struct leaver {
    internal::fdGate& g;
    ~leaver() { g.leave(); }
  } leave{gate_};
  for (;;) {
    ssize_t n = ::read(gate_.fd(), buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return std::unexpected(base::ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return std::unexpected(base::PathErr("read", "|0", errno));
    if (!wait) return 0;
    if (!gate_.waitFor(POLLIN)) return std::unexpected(base::ErrClosed);
  }
}

size_t PipeReader::Buffered() {
  if (!gate_.enter()) return 0;
  int n = 0;
  const int rc = ::ioctl(gate_.fd(), FIONREAD, &n);
  gate_.leave();
  return rc == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

base::Error PipeWriter::Write(std::string_view data) {
  auto n = write(data, true);
  return n ? base::Error() : n.error();
}

base::Result<size_t> PipeWriter::WriteReady(std::string_view data) { return write(data, false); }

base::Result<size_t> PipeWriter::write(std::string_view data, bool wait) {
  if (!gate_.enter()) return std::unexpected(base::ErrClosed);
  struct leaver {
    internal::fdGate& g;
    ~leaver() { g.leave(); }
  } leave{gate_};
  // SIGPIPE is held back on this thread while writing: a reader that went away is an error value.
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  base::Error err;
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(gate_.fd(), data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait) break;
      if (!gate_.waitFor(POLLOUT)) {
        err = base::ErrClosed;
        break;
      }
      continue;
    }
    const int code = errno;
    if (code == EPIPE) {
      // Consume the SIGPIPE this write raised unless one was already pending before.
      sigset_t pending;
      sigpending(&pending);
      if (!sigismember(&old, SIGPIPE) && sigismember(&pending, SIGPIPE)) {
        struct timespec zero {};
        (void)sigtimedwait(&pipeSet, nullptr, &zero);
      }
    }
    err = base::PathErr("write", "|1", code);
    break;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return std::unexpected(err);
  return written;
}

}  // namespace adk::sandbox::pty
