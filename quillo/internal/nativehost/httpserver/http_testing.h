// A raw HTTP/1.1 client for tests of the loopback server: it writes the bytes a test gives and
// reads answers as they come, so tests control every header and see every byte, and it can close
// its connection in the middle of a request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "testsupport/wait.h"

namespace quillo::internal::nativehost::httpserver::testing {

struct Reply {
  int Status = 0;
  std::map<std::string, std::string> Header;  // names in lower case
  std::string Body;
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Read reads one answer (without a body for HEAD); none when the connection ends first or the
  // bound passes.
  std::optional<Reply> Read(bool head = false, std::chrono::milliseconds bound = testsupport::kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    Reply r;
    auto lines = base::Split(std::string_view(buf_).substr(0, end), "\r\n");
    auto status = base::Split(lines[0], " ");
    if (status.size() < 2) return std::nullopt;
    r.Status = std::atoi(status[1].c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
      size_t colon = lines[i].find(':');
      r.Header[base::ToLower(lines[i].substr(0, colon))] = std::string(base::TrimSpace(lines[i].substr(colon + 1)));
    }
    buf_.erase(0, end + 4);
    size_t length = head ? 0 : std::strtoul(r.Header["content-length"].c_str(), nullptr, 10);
    while (buf_.size() < length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.Body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // WaitClosed: the server closed the connection within the bound (unread answers are dropped).
  bool WaitClosed(std::chrono::milliseconds bound = testsupport::kWaitBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (fill(deadline)) buf_.clear();
    return std::chrono::steady_clock::now() < deadline;
  }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline) {
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// RequestText is a request with a Host header naming 127.0.0.1:port, the given headers and, for a
// body, its Content-Length.
inline std::string RequestText(int port, std::string_view method, std::string_view path, std::string_view body = "",
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               bool withHost = true) {
  std::string out = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
  if (withHost) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// Do sends one request on a new connection and reads its answer.
inline std::optional<Reply> Do(int port, std::string_view method, std::string_view path, std::string_view body = "",
                               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  Client c(port);
  if (!c.Connected() || !c.Send(RequestText(port, method, path, body, headers))) return std::nullopt;
  return c.Read(method == "HEAD");
}

}  // namespace quillo::internal::nativehost::httpserver::testing
