// A real HTTP server on 127.0.0.1 for the client's tests, and the gate a handler waits on until the
// test opens it (testsupport::Gate). Test code only.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testsupport/gate.h"

namespace rer_over::pkg::httpclient::testing {

using ::testsupport::Gate;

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
