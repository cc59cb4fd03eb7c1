// Test code only: a fake backend chat-completions server on 127.0.0.1 that records what it
// receives and answers with scripted event streams and errors.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/fmt.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/gate.h"

namespace quillo::core::agent::agenttest {

using rer_over::pkg::httpclient::testing::LocalServer;

inline std::string SSEEvent(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
inline std::string SSEText(std::string_view text) {
  return SSEEvent(base::Sprintf(R"({"code":"Success","choices":[{"index":0,"text":%q}]})", text));
}
inline const std::string SSEStop =
    SSEEvent(R"({"code":"Success","external_id":"ext-1","choices":[{"finish_reason":"stop"}],"usage":{"total_tokens":3}})");

// SeenRequest is what the fake backend received.
struct SeenRequest {
  std::string Target;  // path and query
  httplib::Headers Headers;
  std::string Body;
  std::string Header(const std::string& k) const {
    auto it = Headers.find(k);
    return it == Headers.end() ? "" : it->second;
  }
};

// FakeBackend answers every path with a scripted response; "/sse" streams its events, stopping
// before the events after `pauseAt` until `resume` opens; "/late" holds its headers until `resume`.
class FakeBackend {
 public:
  FakeBackend() {
    srv_.srv().Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    srv_.Start();
  }
  ~FakeBackend() {
    resume.Open();
    srv_.Stop();
  }
  std::string URL(const std::string& path) const { return srv_.URL(path); }
  std::vector<SeenRequest> Seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

  std::vector<std::string> events{SSEText("Hel"), SSEText("lo"), SSEStop};
  size_t pauseAt = SIZE_MAX;
  testsupport::Gate resume;

 private:
  void handle(const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard g(mu_);
      seen_.push_back({req.target, req.headers, req.body});
    }
    const std::string path = req.path;
    if (path == "/empty503") {
      res.status = 503;
    } else if (path == "/json200") {
      res.set_content(R"({"code":"X","message":"m","task_id":"t"})", "application/json");
    } else if (path == "/oops400") {
      res.status = 400;
      res.set_header("Retry-After", "3");
      res.set_content("  oops\n", "text/plain");
    } else if (path == "/limit429") {
      res.status = 429;
      res.set_header("Retry-After", "3");
      res.set_content(R"({"code":"RateLimited.User","message":"slow down"})", "application/json");
    } else if (path == "/late") {
      (void)resume.Wait();
      res.set_content(SSEStop, "text/event-stream");
    } else {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        for (size_t i = 0; i < events.size(); ++i) {
          if (i == pauseAt) (void)resume.Wait();
          if (!sink.write(events[i].data(), events[i].size())) return false;
        }
        sink.done();
        return true;
      });
    }
  }

  LocalServer srv_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace quillo::core::agent::agenttest
