#include "testsupport/https_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "base/strings.h"

namespace testsupport {

std::string HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HTTPRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HTTPRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

struct HTTPSServer::Impl {
  explicit Impl(const Certificate& cert) : srv(cert.CertFile.c_str(), cert.KeyFile.c_str()) {}
  httplib::SSLServer srv;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::vector<HTTPRequest> seen;

  HTTPRequest record(const httplib::Request& r) {
    HTTPRequest out{.Method = r.method, .Path = r.path, .Body = r.body};
    const auto q = r.target.find('?');
    if (q != std::string::npos) out.Query = r.target.substr(q + 1);
    for (const auto& [k, v] : r.headers) out.Headers.emplace_back(k, v);
    std::lock_guard lock(mu);
    seen.push_back(out);
    return out;
  }
};

HTTPSServer::HTTPSServer(const Certificate& cert) : impl_(std::make_unique<Impl>(cert)) {
  // One request a connection: no idle connection keeps Stop waiting for its keep-alive time.
  impl_->srv.set_keep_alive_max_count(1);
  impl_->srv.set_error_handler([this](const httplib::Request& r, httplib::Response& res) {
    if (res.status == 404) impl_->record(r);
  });
}

HTTPSServer::~HTTPSServer() { Stop(); }

void HTTPSServer::Handle(const std::string& method, const std::string& pattern, HTTPHandler handler) {
  auto serve = [this, handler = std::move(handler)](const httplib::Request& r, httplib::Response& res) {
    HTTPRequest req = impl_->record(r);
    HTTPResponse out;
    handler(req, out);
    res.status = out.Status;
    for (const auto& [k, v] : out.Headers) res.set_header(k.c_str(), v);
    res.set_content(out.Body, out.ContentType.c_str());
  };
  if (method == "GET") {
    impl_->srv.Get(pattern, serve);
  } else if (method == "POST") {
    impl_->srv.Post(pattern, serve);
  } else if (method == "PUT") {
    impl_->srv.Put(pattern, serve);
  } else if (method == "DELETE") {
    impl_->srv.Delete(pattern, serve);
  } else {
    ADD_FAILURE() << "HTTPSServer: no method " << method;
  }
}

bool HTTPSServer::Start() {
  if (!impl_->srv.is_valid()) {
    ADD_FAILURE() << "HTTPSServer: the certificate or key cannot be used";
    return false;
  }
  impl_->port = impl_->srv.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) {
    ADD_FAILURE() << "HTTPSServer: no free port on 127.0.0.1";
    return false;
  }
  impl_->thread = std::thread([this] { impl_->srv.listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!impl_->srv.is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  if (!impl_->srv.is_running()) {
    ADD_FAILURE() << "HTTPSServer: not serving after 10 s";
    return false;
  }
  return true;
}

void HTTPSServer::Stop() {
  if (impl_->thread.joinable()) {
    impl_->srv.stop();
    impl_->thread.join();
  }
}

int HTTPSServer::Port() const { return impl_->port; }

std::string HTTPSServer::URL(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<HTTPRequest> HTTPSServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace testsupport
