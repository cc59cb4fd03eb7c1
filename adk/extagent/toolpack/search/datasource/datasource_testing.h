// What the data-source tests share: a scripted service on 127.0.0.1 that answers each request
// with the next reply of its script and records what it was sent, and a credential that marks the
// requests it is attached to.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "adk/extagent/toolpack/search/datasource/datasource.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/gate.h"

namespace adk::extagent::toolpack::search::datasource::dstest {

struct Reply {
  int Status = 200;
  std::string Body;
};

struct SeenRequest {
  std::string Method, Target, Body;
  httplib::Headers Headers;
  std::string Header(const std::string& k) const {
    auto it = Headers.find(k);
    return it == Headers.end() ? "" : it->second;
  }
};

// ScriptedService answers every path; when the script runs out it repeats its last reply.
class ScriptedService {
 public:
  explicit ScriptedService(std::vector<Reply> script) : script_(script.begin(), script.end()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard g(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
        if (script_.size() > 1) {
          r = script_.front();
          script_.pop_front();
        } else if (!script_.empty()) {
          r = script_.front();
        }
      }
      res.status = r.Status;
      res.set_content(r.Body, "application/json");
    };
    server_.srv().Get(".*", handle);
    server_.srv().Post(".*", handle);
    server_.Start();
  }
  std::string Base() const { return server_.URL(""); }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }
  size_t Count() const {
    std::lock_guard g(mu_);
    return seen_.size();
  }
  // Endpoints points every service at this one.
  Endpoints Addresses() const {
    return {.Arxiv = Base(), .WorldBankAPI = Base(), .WorldBankData = Base(), .SmartDesk = Base()};
  }

 private:
  mutable std::mutex mu_;
  std::deque<Reply> script_;
  std::vector<SeenRequest> seen_;
  rer_over::pkg::httpclient::testing::LocalServer server_;
};

// NoWaits are limits without retry waits, for tests that do not look at the waits.
inline const Limits& NoWaits() {
  static const Limits l{.RetryWaits = {base::Duration{0}, base::Duration{0}, base::Duration{0}}};
  return l;
}

class MarkingCredential : public rer_over::qvoclients::credentials::Credential {
 public:
  explicit MarkingCredential(std::string token) : token_(std::move(token)) {}
  void AttachToRequest(rer_over::pkg::httpclient::Request& req) const override {
    req.Headers.Set("X-Test-Token", token_);
  }
  std::string GetLanguage() const override { return "zh"; }
  rer_over::qvoclients::credentials::QueryValues GetQueryParams() const override { return {}; }
  std::string GetXForwardedFor() const override { return ""; }
  rer_over::qvoclients::credentials::HeaderMap GetXHeaders() const override { return {}; }
  std::string GetXUserIP() const override { return ""; }

 private:
  std::string token_;
};

}  // namespace adk::extagent::toolpack::search::datasource::dstest
