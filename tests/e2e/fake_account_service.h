// FakeAccountService is the account service of the account library's whole-program tests: a local
// HTTP server on 127.0.0.1 that records every request and answers each path with the body, cookies
// and status a test set for it ({"result":"ok"} by default).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rer-over/pkg/httpclient/test_server.h"

namespace tests::e2e {

// One request the fake account service received.
struct Received {
  std::string method, path, query, body;
  std::map<std::string, std::string> headers;
};

class FakeAccountService {
 public:
  FakeAccountService() {
    const auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      Received r{req.method, req.path, "", req.body, {}};
      for (const auto& [name, value] : req.headers) r.headers[name] = value;
      for (const auto& [name, value] : req.params) r.query += (r.query.empty() ? "" : "&") + name + "=" + value;
      received_.push_back(r);
      const auto found = replies_.find(req.path);
      if (const auto set = cookies_.find(req.path); set != cookies_.end()) {
        for (const std::string& cookie : set->second) res.set_header("Set-Cookie", cookie);
      }
      if (const auto status = statuses_.find(req.path); status != statuses_.end()) res.status = status->second;
      res.set_content(found == replies_.end() ? R"({"result":"ok"})" : found->second, "application/json");
    };
    server_.srv().Get(".*", handle);
    server_.srv().Post(".*", handle);
    server_.Start();
  }
  void Reply(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    replies_[path] = body;
  }
  // Cookies sets the Set-Cookie headers of path's replies.
  void Cookies(const std::string& path, std::vector<std::string> cookies) {
    std::lock_guard lock(mu_);
    cookies_[path] = std::move(cookies);
  }
  void Status(const std::string& path, int status) {
    std::lock_guard lock(mu_);
    statuses_[path] = status;
  }
  std::vector<Received> Received_() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }

 private:
  rer_over::pkg::httpclient::testing::LocalServer server_;
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::map<std::string, std::vector<std::string>> cookies_;
  std::map<std::string, int> statuses_;
  std::vector<Received> received_;
};

}  // namespace tests::e2e
