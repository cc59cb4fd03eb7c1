#include "adk/sandbox/netproxy/relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace adk::sandbox::netproxy::internal {

namespace {
constexpr size_t relayChunk = 64 * 1024;
}  // namespace

bool WriteAll(int fd, std::string_view data, int stopFd) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    int got = ::poll(p, stopFd >= 0 ? 2 : 1, -1);
    if (got < 0 && errno != EINTR) return false;
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return false;
    if (p[0].revents & (POLLERR | POLLNVAL)) return false;
  }
  return true;
}

void Relay(int a, int b, int stopFd) {
  bool open[2] = {true, true};  // reading from a, from b
  const int fds[2] = {a, b};
  char buf[relayChunk];
  while (open[0] || open[1]) {
    struct pollfd p[3];
    nfds_t n = 0;
    int side[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (!open[i]) continue;
      side[i] = static_cast<int>(n);
      p[n++] = {fds[i], POLLIN, 0};
    }
    const int stopAt = static_cast<int>(n);
    if (stopFd >= 0) p[n++] = {stopFd, POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopFd >= 0 && (p[stopAt].revents & POLLIN)) return;
    for (int i = 0; i < 2; ++i) {
      if (side[i] < 0 || p[side[i]].revents == 0) continue;
      ssize_t got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        if (got < 0) return;
        open[i] = false;
        ::shutdown(fds[1 - i], SHUT_WR);
        continue;
      }
      if (!WriteAll(fds[1 - i], std::string_view(buf, static_cast<size_t>(got)), stopFd)) return;
    }
  }
}

}  // namespace adk::sandbox::netproxy::internal
