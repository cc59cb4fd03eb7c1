// HTTPSServer is a real HTTPS server on 127.0.0.1 for tests of clients that must speak TLS: it
// serves with a certificate of a TestCA (testsupport/test_ca.h), answers with the handlers a test
// gives it and records every request it received. Requests and answers are plain records, so that
// a test's own code includes no HTTP library. Test code only.
//
//   testsupport::HTTPSServer srv(*leaf);
//   srv.Handle("POST", "/api/v1/tool", [](const testsupport::HTTPRequest& r, testsupport::HTTPResponse& w) {
//     w.Body = R"({"code":0})";
//   });
//   ASSERT_TRUE(srv.Start());
//   ... srv.URL("/api") ... srv.Requests() ...
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/test_ca.h"

namespace testsupport {

struct HTTPRequest {
  std::string Method;
  std::string Path;   // without the query
  std::string Query;  // as sent, without "?"
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;  // as received
  // Header is the first value of the named header (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HTTPResponse {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;
};

using HTTPHandler = std::function<void(const HTTPRequest&, HTTPResponse&)>;

class HTTPSServer {
 public:
  explicit HTTPSServer(const Certificate& cert);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  // Handle answers requests of method whose path matches pattern (a regular expression of the
  // whole path). Handlers are set before Start. A request no handler takes gets 404.
  void Handle(const std::string& method, const std::string& pattern, HTTPHandler handler);
  // Start binds a free port on 127.0.0.1 and serves on a thread of its own until Stop; false, with
  // the failure added to the test, when the server cannot start.
  bool Start();
  // Stop ends serving and waits for the thread; a handler still running is waited for.
  void Stop();

  int Port() const;
  // URL is "https://127.0.0.1:PORT" followed by path.
  std::string URL(std::string_view path) const;
  // Requests is every request received so far, in the order they came.
  std::vector<HTTPRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
