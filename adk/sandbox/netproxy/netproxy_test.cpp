#include "adk/sandbox/netproxy/netproxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "adk/sandbox/contract/contract.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::netproxy {
namespace {

// A client of the proxy's socket, as the bridge is one.
class client {
 public:
  explicit client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view text) {
    ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size()));
  }
  // readUntilClosed reads all the proxy sends until it closes the connection.
  std::string readUntilClosed() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // readHead reads up to the end of a response's headers.
  std::string readHead() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) out.push_back(c);
    return out;
  }
  void closeWrite() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.srv().Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          "hello " + req.get_header_value("X-Who") + (req.has_header("Proxy-Authorization") ? " +auth" : ""),
          "text/plain");
    });
    upstream_.Start();
    auto p = Proxy::Start(dir_.Join("proxy.sock"));
    ASSERT_OK(p);
    proxy_ = std::move(*p);
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(upstream_.port()); }

  testsupport::TempDir dir_{"netproxy-"};
  rer_over::pkg::httpclient::testing::LocalServer upstream_;
  std::unique_ptr<Proxy> proxy_;
};

TEST_F(ProxyTest, ATunnelCarriesARequestToTheHostAskedFor) {
  client c(proxy_->SocketPath());
  ASSERT_TRUE(c.connected());
  c.send("CONNECT " + hostPort() + " HTTP/1.1\r\nHost: " + hostPort() + "\r\n\r\n");
  EXPECT_EQ(c.readHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Who: tunnel\r\nConnection: close\r\n\r\n");
  const std::string got = c.readUntilClosed();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("hello tunnel")) << got;
}

TEST_F(ProxyTest, APlainRequestGoesInOriginFormWithoutTheProxysHeaders) {
  client c(proxy_->SocketPath());
  ASSERT_TRUE(c.connected());
  c.send("GET http://" + hostPort() + "/hello HTTP/1.1\r\nHost: " + hostPort() +
         "\r\nX-Who: plain\r\nProxy-Authorization: Basic eA==\r\n"
         "Proxy-Connection: keep-alive\r\nConnection: close\r\n\r\n");
  const std::string got = c.readUntilClosed();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("hello plain")) << got;
}

TEST_F(ProxyTest, WhatItCannotCarryIsAnsweredWithAStatus) {
  // A port nobody listens on: the upstream's, once stopped.
  rer_over::pkg::httpclient::testing::LocalServer gone;
  gone.Start();
  const std::string closed = "127.0.0.1:" + std::to_string(gone.port());
  gone.Stop();
  struct tc {
    std::string request, status;
  };
  for (const tc& c : std::vector<tc>{
           {"CONNECT " + closed + " HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
           {"GET /relative HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"GET https://" + hostPort() + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"CONNECT 127.0.0.1:http HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
           {"NONSENSE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
       }) {
    client cl(proxy_->SocketPath());
    ASSERT_TRUE(cl.connected());
    cl.send(c.request);
    EXPECT_TRUE(cl.readUntilClosed().starts_with(c.status + "\r\n")) << c.request;
  }
}

TEST_F(ProxyTest, CloseEndsATunnelStillOpenAndTakesTheSocketAway) {
  client c(proxy_->SocketPath());
  ASSERT_TRUE(c.connected());
  c.send("CONNECT " + hostPort() + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.readHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
  const std::string path = proxy_->SocketPath();
  proxy_->Close();
  EXPECT_EQ(c.readUntilClosed(), "");
  EXPECT_FALSE(base::fs::Exists(path));
}

TEST(ProxyEnvironment, EveryToolIsPointedAtTheBridgedPortAndNothingBypassesIt) {
  testsupport::TempDir dir("netproxy-");
  auto p = Proxy::Start(dir.Join("p.sock"));
  ASSERT_OK(p);
  contract::Environment env = {{"PATH", "/bin"},
                               {"NO_PROXY", "localhost"},
                               {"no_proxy", "127.0.0.1"},
                               {"HTTP_PROXY", "http://elsewhere:1"}};
  ASSERT_OK((*p)->ApplyEnvironment(env, ""));
  const std::string url = "http://127.0.0.1:" + std::to_string(SandboxPort);
  EXPECT_EQ(env, (contract::Environment{{"ALL_PROXY", url},
                                        {"HTTPS_PROXY", url},
                                        {"HTTP_PROXY", url},
                                        {"PATH", "/bin"},
                                        {"all_proxy", url},
                                        {"http_proxy", url},
                                        {"https_proxy", url}}));
  EXPECT_EQ(contract::LoopbackPortsFromEnv(env), std::vector<uint16_t>{SandboxPort});
}

}  // namespace
}  // namespace adk::sandbox::netproxy
