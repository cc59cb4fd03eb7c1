#include "adk/sandbox/netproxy/relay.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>

namespace adk::sandbox::netproxy::internal {

namespace {
constexpr size_t relayChunk = 64 * 1024;
// stepReads bounds the reads of one direction in a step, so that one busy connection does not
// hold a loop that serves others.
constexpr int stepReads = 4;
}  // namespace

Splice::Splice(int a, int b) {
  dirs_[0].from = a;
  dirs_[0].to = b;
  dirs_[1].from = b;
  dirs_[1].to = a;
}

void Splice::Queue(int side, std::string data) {
  direction& d = dirs_[1 - side];
  d.pending.erase(0, d.sent);
  d.sent = 0;
  d.pending.insert(0, data);
}

bool Splice::flush(direction& d) {
  while (d.sent < d.pending.size()) {
    ssize_t n = ::send(d.to, d.pending.data() + d.sent, d.pending.size() - d.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      d.sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  std::string().swap(d.pending);  // an idle connection keeps no buffer
  d.sent = 0;
  return true;
}

bool Splice::Step() {
  char buf[relayChunk];
  for (direction& d : dirs_) {
    for (int round = 0; round < stepReads && !failed_; ++round) {
      if (!d.pending.empty()) {
        if (!flush(d)) failed_ = true;
        if (failed_ || !d.pending.empty()) break;
      }
      if (d.ended) break;
      const ssize_t got = ::recv(d.from, buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got < 0) {
        failed_ = true;
        break;
      }
      if (got == 0) {
        d.ended = true;
        ::shutdown(d.to, SHUT_WR);
        break;
      }
      d.pending.assign(buf, static_cast<size_t>(got));
    }
    if (!failed_ && !d.pending.empty() && !flush(d)) failed_ = true;
    if (failed_) return false;
  }
  return !(dirs_[0].ended && dirs_[1].ended);
}

Splice::Wants Splice::WantsOf(int side) const {
  const direction& out = dirs_[side];     // read from side
  const direction& in = dirs_[1 - side];  // written to side
  return {.Read = !out.ended && out.pending.empty(), .Write = !in.pending.empty()};
}

void Relay(int a, int b, int stopFd) {
  Splice s(a, b);
  const int fds[2] = {a, b};
  while (s.Step()) {
    struct pollfd p[3];
    for (int i = 0; i < 2; ++i) {
      const Splice::Wants w = s.WantsOf(i);
      const short events = static_cast<short>((w.Read ? POLLIN : 0) | (w.Write ? POLLOUT : 0));
      p[i] = {events != 0 ? fds[i] : -1, events, 0};  // a side that waits for nothing is not polled
    }
    p[2] = {stopFd, POLLIN, 0};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents & POLLIN) return;
  }
}

}  // namespace adk::sandbox::netproxy::internal
