// A real HTTP server on 127.0.0.1 for the client's tests, the gate a handler waits on until the
// test opens it (testsupport::Gate), and a body gzip-encoded as a server sends it. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testsupport/gate.h"

namespace rer_over::pkg::httpclient::testing {

using ::testsupport::Gate;

// Gzip is data as one gzip member (the "gzip" content coding).
inline std::string Gzip(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

class LocalServer {
 public:
  LocalServer() = default;
  ~LocalServer() { Stop(); }
  httplib::Server& srv() { return srv_; }
  // Start binds a free port on 127.0.0.1 and serves on a thread until Stop.
  void Start() {
    // Each connection serves one request and closes, so that no idle connection keeps Stop
    // waiting out the keep-alive time.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!srv_.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(srv_.is_running());
  }
  void Stop() {
    if (thread_.joinable()) {
      srv_.stop();
      thread_.join();
    }
  }
  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace rer_over::pkg::httpclient::testing
