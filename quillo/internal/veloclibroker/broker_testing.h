// A fake broker for tests of the broker's clients: a Unix-socket server that takes one request
// frame per connection and answers each with the bytes a test scripts.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "quillo/internal/veloclibroker/frames.h"
#include "quillo/internal/veloclibroker/unix_conn.h"

namespace quillo::internal::veloclibroker::testing {

// Frame is body behind its 4-byte little-endian length (any length, for broken frames too).
inline std::string Frame(std::string_view body, std::optional<uint32_t> length = std::nullopt) {
  const uint32_t n = length.value_or(static_cast<uint32_t>(body.size()));
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>(n >> 24)} +
         std::string(body);
}

class FakeBroker {
 public:
  // reply gives the bytes to answer a request body with; empty: close without an answer.
  explicit FakeBroker(std::function<std::string(const std::string& request)> reply) : reply_(std::move(reply)) {
    dir_ = base::fs::MakeTempDir("broker-").value_or("/tmp");
    path_ = dir_ + "/broker.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeBroker() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    (void)base::fs::RemoveAll(dir_);
  }
  const std::string& Path() const { return path_; }
  // Requests are the request bodies received so far.
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      UnixConn conn(c);
      char header[4];
      if (base::ReadFull(conn, header)) continue;
      const uint32_t n = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                         static_cast<uint8_t>(header[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(header[3])) << 24;
      std::string body(n, '\0');
      if (base::ReadFull(conn, body)) continue;
      {
        std::lock_guard l(mu_);
        requests_.push_back(body);
      }
      std::string answer = reply_(body);
      if (!answer.empty()) (void)writeAll(conn, answer);
    }
  }

  std::function<std::string(const std::string&)> reply_;
  std::string dir_, path_;
  int fd_ = -1;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace quillo::internal::veloclibroker::testing
