// A fake of the public API service on 127.0.0.1 for tests: it records every request (method,
// path, raw query, headers, body as received, inflated when it was compressed) and answers each
// with the status and envelope the test set, or with what the test's answer function says.
// Test code only.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"

namespace rer_over::qvoclients::publicapi::testing {

struct SeenRequest {
  std::string Method, Path, Query, Body;
  httplib::Headers Headers;

  // Target is the path with its raw query.
  std::string Target() const { return Query.empty() ? Path : Path + "?" + Query; }
  std::string Header(const std::string& key) const {
    auto it = Headers.find(key);
    return it == Headers.end() ? "" : it->second;
  }
};

class FakeService {
 public:
  // Answer decides the status and body of one request; the n-th request (from 0) is given too.
  using Answer = std::function<std::pair<int, std::string>(const SeenRequest& req, size_t n)>;

  FakeService() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // The path as sent, escapes kept.
      SeenRequest seen{.Method = req.method, .Path = req.target, .Query = {}, .Body = req.body, .Headers = req.headers};
      const auto q = req.target.find('?');
      if (q != std::string::npos) {
        seen.Path = req.target.substr(0, q);
        seen.Query = req.target.substr(q + 1);
      }
      std::pair<int, std::string> out;
      {
        std::lock_guard g(mu_);
        const size_t n = seen_.size();
        seen_.push_back(seen);
        out = answer_ ? answer_(seen, n) : std::pair{status_, body_};
      }
      res.status = out.first;
      res.set_content(out.second, "application/json");
    };
    server_.srv().Get(".*", handle);
    server_.srv().Post(".*", handle);
    server_.srv().Put(".*", handle);
    server_.srv().Delete(".*", handle);
    server_.srv().Patch(".*", handle);
    server_.Start();
  }

  // Reply answers every later request with status and body.
  void Reply(int status, std::string body) {
    std::lock_guard g(mu_);
    status_ = status;
    body_ = std::move(body);
    answer_ = nullptr;
  }
  // ReplyData answers every later request with a success envelope around data.
  void ReplyData(const std::string& data) { Reply(200, R"({"v7code":0,"result":"ok","msg":"","data":)" + data + "}"); }
  void ReplyWith(Answer a) {
    std::lock_guard g(mu_);
    answer_ = std::move(a);
  }

  std::vector<SeenRequest> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  std::vector<SeenRequest> Take() {
    std::lock_guard g(mu_);
    return std::exchange(seen_, {});
  }
  SeenRequest Last() {
    std::lock_guard g(mu_);
    return seen_.empty() ? SeenRequest{} : seen_.back();
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  pkg::httpclient::testing::LocalServer server_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int status_ = 200;
  std::string body_ = R"({"v7code":0,"result":"ok","msg":""})";
  Answer answer_;
};

}  // namespace rer_over::qvoclients::publicapi::testing
