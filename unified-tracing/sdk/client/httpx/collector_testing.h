// A fake trace collector on 127.0.0.1 for tests: it keeps every request and answers with the
// status its answer function gives (200 by default); an answer may wait on a gate first, to hold a
// flush in progress. The bodies it got are opened with the test's keys by the helpers of the
// envelope and eciestext packages and read back with otlp::testing::Decode.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/wait.h"

namespace unified_tracing::sdk::client::httpx::testing {

struct CollectedRequest {
  std::string Method;
  std::string Path;
  std::string TracingSource;  // the query's tracing_source
  std::string Query;          // every query parameter, "k=v" joined by "&" in the server's order
  httplib::Headers Headers;
  std::string Body;
  std::chrono::steady_clock::time_point At;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
};

struct CollectorAnswer {
  int Status = 200;
  std::string Body;
};

class FakeCollector {
 public:
  // Answer decides the answer to the index-th request (from 0).
  using Answer = std::function<CollectorAnswer(const CollectedRequest&, size_t index)>;

  FakeCollector() {
    srv_.set_keep_alive_max_count(1);
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      CollectedRequest got{req.method,  req.path, req.get_param_value("tracing_source"), {},
                           req.headers, req.body, std::chrono::steady_clock::now()};
      for (const auto& [k, v] : req.params) got.Query += (got.Query.empty() ? "" : "&") + k + "=" + v;
      size_t index;
      Answer answer;
      {
        std::lock_guard l(mu_);
        index = requests_.size();
        requests_.push_back(got);
        answer = answer_;
      }
      cv_.notify_all();
      CollectorAnswer a = answer ? answer(got, index) : CollectorAnswer{};
      res.status = a.Status;
      res.set_header("x-request-id", "collector-" + std::to_string(index));
      res.set_content(a.Body, "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    const auto until = std::chrono::steady_clock::now() + ::testsupport::kWaitBound;
    while (!srv_.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  }
  ~FakeCollector() {
    srv_.stop();
    thread_.join();
  }
  FakeCollector(const FakeCollector&) = delete;
  FakeCollector& operator=(const FakeCollector&) = delete;

  void SetAnswer(Answer a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/traces"; }
  std::vector<CollectedRequest> Requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  // WaitForRequests waits until at least n requests came (bounded by testsupport::kWaitBound).
  bool WaitForRequests(size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, ::testsupport::kWaitBound, [&] { return requests_.size() >= n; });
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<CollectedRequest> requests_;
  Answer answer_;
};

}  // namespace unified_tracing::sdk::client::httpx::testing
