// Test code only: MetricsCapture, an HTTP client for the reporter that keeps every post it is
// given and answers each with the status the test sets (200 by default), without a socket.
//
//   MetricsCapture capture;
//   auto r = NewReporter({.Endpoint = "http://metrics.test", .HTTPClient = capture.Client(), ...});
//   ASSERT_TRUE(capture.WaitPosts(1));
//   capture.Rows("app_server_process_starts_total");   // {"[1,\"stdio\"]"}
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/json.h"
#include "rer-over/pkg/httpclient/httpclient.h"
#include "testsupport/wait.h"

namespace quillo::core::telemetry::testing {

class MetricsCapture {
 public:
  struct Post {
    std::string URL;
    std::string Region;       // X-Cc-Region, "" when absent
    bool HasRegion = false;
    std::string ContentType;
    std::string Body;
  };
  struct Answer {
    int Status = 200;
    std::string Body;
  };

  MetricsCapture() : state_(std::make_shared<state>()) {}

  std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> Client() const {
    namespace http = ::rer_over::pkg::httpclient;
    auto s = state_;
    auto transport = std::make_shared<http::TransportFunc>([s](http::Request& req) -> base::Result<http::Response> {
      Post p{.URL = req.URL.String(),
             .Region = req.Headers.Get("X-Cc-Region"),
             .HasRegion = req.Headers.Has("X-Cc-Region"),
             .ContentType = req.Headers.Get("Content-Type")};
      if (req.Body) p.Body = base::ReadAll(*req.Body).value_or("<unreadable>");
      Answer a;
      {
        std::lock_guard g(s->mu);
        s->posts.push_back(std::move(p));
        if (!s->answers.empty()) {
          a = std::move(s->answers.front());
          s->answers.pop_front();
        }
        s->cv.notify_all();
      }
      if (a.Status == 0) return std::unexpected(base::New("connection refused"));
      http::Response resp;
      resp.StatusCode = a.Status;
      resp.Body = http::core::StringBody(std::move(a.Body));
      return resp;
    });
    return std::make_shared<http::HTTPClient>(transport, base::Duration(0), nullptr);
  }

  // AnswerNext queues the answer to the next post; a status of 0 fails the exchange itself.
  void AnswerNext(int status, std::string body = "") {
    std::lock_guard g(state_->mu);
    state_->answers.push_back({status, std::move(body)});
  }
  std::vector<Post> Posts() const {
    std::lock_guard g(state_->mu);
    return state_->posts;
  }
  bool WaitPosts(size_t n) const {
    std::unique_lock l(state_->mu);
    return state_->cv.wait_for(l, testsupport::kWaitBound, [&] { return state_->posts.size() >= n; });
  }
  // Rows are the rows of a metric over every post so far, each as compact JSON.
  std::vector<std::string> Rows(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& p : Posts()) {
      for (const auto& [metric, rows] : RowsOf(p.Body))
        if (metric == name) out.insert(out.end(), rows.begin(), rows.end());
    }
    return out;
  }
  // RowsOf reads a report body: each metric's rows as compact JSON, by name.
  static std::map<std::string, std::vector<std::string>> RowsOf(const std::string& body) {
    std::map<std::string, std::vector<std::string>> out;
    auto doc = base::json::Parse(body);
    if (!doc || !doc->is_object() || !doc->contains("metrics")) return out;
    for (const auto& m : (*doc)["metrics"]) {
      auto& rows = out[m.value("name", "")];
      for (const auto& r : m["data"]) rows.push_back(base::json::Marshal(r));
    }
    return out;
  }

 private:
  struct state {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::vector<Post> posts;
    std::deque<Answer> answers;
  };
  std::shared_ptr<state> state_;
};

}  // namespace quillo::core::telemetry::testing
