#include "adk/sandbox/netproxy/netproxy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "adk/sandbox/contract/contract.h"
#include "adk/sandbox/netproxy/relay.h"
#include "base/fs.h"
#include "base/unix_address.h"
#include "rer-over/pkg/httpclient/test_server.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace adk::sandbox::netproxy {
namespace {

// A client of the proxy's socket, as the bridge is one.
class client {
 public:
  explicit client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto addr = base::UnixAddress::Of(path);
    connected_ = addr && ::connect(fd_, addr->Addr(), addr->Len()) == 0;
    // No read waits past the bound: a proxy that never answers fails the test instead of hanging it.
    struct timeval bound {.tv_sec = testsupport::kWaitBound.count(), .tv_usec = 0};
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      ASSERT_GT(n, 0) << std::strerror(errno);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
  // readUntilClosed reads all the proxy sends until it closes the connection.
  std::string readUntilClosed() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    closed_ = n == 0;
    return out;
  }
  // closed: the last readUntilClosed ended at the proxy's close (not at the bound).
  bool closed() const { return closed_; }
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
  bool closed_ = false;
};

// oneConnection is a TCP server on 127.0.0.1 that serves the first connection it gets with serve,
// on a thread of its own, and closes it.
class oneConnection {
 public:
  explicit oneConnection(std::function<void(int)> serve) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), len) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<struct sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // stopped before any came
      serve(c);
      ::close(c);
    });
  }
  ~oneConnection() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
    ::close(fd_);
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// pattern is n bytes that show a byte lost, doubled or out of order.
std::string pattern(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return out;
}

// readToEnd reads fd until its end of input.
std::string readToEnd(int fd) {
  std::string out;
  char buf[64 * 1024];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// writeAll writes data to a blocking fd whole.
void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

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
  // restart puts a proxy with opts in the place of the fixture's.
  void restart(ProxyOptions opts) {
    proxy_->Close();
    auto p = Proxy::Start(dir_.Join("bounded.sock"), opts);
    ASSERT_OK(p);
    proxy_ = std::move(*p);
  }
  // tunnel opens a tunnel to the fixture's upstream through c.
  void tunnel(client& c) {
    ASSERT_TRUE(c.connected());
    c.send("CONNECT " + hostPort() + " HTTP/1.1\r\n\r\n");
    ASSERT_EQ(c.readHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
  }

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

// A private folder too deep for a socket's address (a long TMPDIR) still holds the proxy's socket.
TEST_F(ProxyTest, AProxyInAFolderTooDeepForAnAddressServes) {
  const std::string deep = dir_.Join(std::string(70, 'd') + "/" + std::string(70, 'e'));
  ASSERT_OK(base::fs::MkdirAll(deep));
  proxy_->Close();
  auto p = Proxy::Start(deep + "/proxy.sock");
  ASSERT_OK(p);
  proxy_ = std::move(*p);
  client c(proxy_->SocketPath());
  tunnel(c);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Who: deep\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(c.readUntilClosed().ends_with("hello deep"));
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

// Far more than the sockets between them hold, each way: the proxy writes what it read whole
// before it reads more, waits for the slow side, and passes each end on.
TEST_F(ProxyTest, ATunnelCarriesMoreThanItsSocketsHoldEachWayAndPassesOnTheEnd) {
  const std::string data = pattern(size_t{6} << 20);
  {  // to the command: the upstream writes and closes
    oneConnection up([&](int fd) { writeAll(fd, data); });
    client c(proxy_->SocketPath());
    ASSERT_TRUE(c.connected());
    c.send("CONNECT " + up.hostPort() + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.readHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    const std::string got = c.readUntilClosed();
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data) << "the bytes came changed";
  }
  std::string received;
  {  // from the command: it writes and ends its writing; the upstream reads to the end and answers
    oneConnection up([&](int fd) {
      received = readToEnd(fd);
      writeAll(fd, "got " + std::to_string(received.size()));
    });
    client c(proxy_->SocketPath());
    ASSERT_TRUE(c.connected());
    // The first bytes come with the request's head, as a client that does not wait sends them.
    c.send("CONNECT " + up.hostPort() + " HTTP/1.1\r\n\r\n" + data.substr(0, 1000));
    c.send(std::string_view(data).substr(1000));
    c.closeWrite();
    EXPECT_EQ(c.readUntilClosed(),
              "HTTP/1.1 200 Connection established\r\n\r\ngot " + std::to_string(data.size()));
    EXPECT_TRUE(c.closed());
  }  // the upstream's thread joined: received is whole
  EXPECT_TRUE(received == data) << "the upstream got " << received.size() << " bytes, changed or short";
}

// The connections carried at once are bounded: one more is answered 503 and closed, and the end
// of one frees its place.
TEST_F(ProxyTest, PastItsBoundAConnectionIsAnswered503UntilOneEnds) {
  restart({.MaxConnections = 2});
  client first(proxy_->SocketPath());
  client second(proxy_->SocketPath());
  tunnel(first);
  tunnel(second);
  {
    // Answered as it is taken, before any request.
    client third(proxy_->SocketPath());
    ASSERT_TRUE(third.connected());
    EXPECT_EQ(third.readUntilClosed(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
  }
  // The first ends: its end of writing reaches the upstream, which closes, and that end reaches
  // the command. The proxy ends the connection as it passes the last end on, before it takes the
  // next one.
  first.closeWrite();
  EXPECT_EQ(first.readUntilClosed(), "");
  EXPECT_TRUE(first.closed());
  client again(proxy_->SocketPath());
  tunnel(again);
  again.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Who: again\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(again.readUntilClosed().ends_with("hello again"));
}

// A request whose head stops coming is closed unanswered at the limit; the others are served
// meanwhile, the waiting one holding nothing but its descriptors.
TEST_F(ProxyTest, AHeadThatStopsComingIsClosedUnansweredAtItsLimitWhileOthersAreServed) {
  restart({.HeadLimit = std::chrono::milliseconds(300)});
  client slow(proxy_->SocketPath());
  ASSERT_TRUE(slow.connected());
  slow.send("CONNECT " + hostPort() + " HTTP/1.1\r\nHost: x\r\n");
  client other(proxy_->SocketPath());
  tunnel(other);
  other.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Who: other\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(other.readUntilClosed().ends_with("hello other"));
  EXPECT_EQ(slow.readUntilClosed(), "");
  EXPECT_TRUE(slow.closed()) << "the proxy kept waiting for the head";
}

// Splice's own contract over socket pairs whose other ends the test holds: x writes to a, b's
// writes reach y.
class SocketSpliceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int ax[2], by[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ax), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, by), 0);
    x_ = ax[0], a_ = ax[1], b_ = by[0], y_ = by[1];
    for (int fd : {x_, y_}) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  }
  void TearDown() override {
    for (int fd : {x_, a_, b_, y_}) ::close(fd);
  }
  // fill writes to x what of data from at on it takes now; how much.
  size_t fill(std::string_view data, size_t at) {
    size_t put = 0;
    while (at + put < data.size()) {
      const ssize_t n = ::send(x_, data.data() + at + put, data.size() - at - put, MSG_NOSIGNAL);
      if (n <= 0) break;
      put += static_cast<size_t>(n);
    }
    return put;
  }
  // drain reads what y has now into out; false at y's end of input.
  bool drain(std::string& out) {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::recv(y_, buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return true;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  int x_ = -1, a_ = -1, b_ = -1, y_ = -1;
};

TEST_F(SocketSpliceTest, ASlowReaderHoldsBackItsWriterAndEveryByteAndEachEndArrivesInOrder) {
  internal::Splice s(a_, b_);
  s.Queue(0, "first ");  // before all that y writes
  const std::string data = pattern(size_t{8} << 20);
  size_t sent = 0;
  // y reads nothing: once b is full, the splice waits to write to b and reads nothing more of a.
  for (int i = 0; i < 10'000 && !s.WantsOf(1).Write; ++i) {
    sent += fill(data, sent);
    ASSERT_TRUE(s.Step());
  }
  ASSERT_TRUE(s.WantsOf(1).Write);
  EXPECT_FALSE(s.WantsOf(0).Read);
  sent += fill(data, sent);
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(fill(data, sent), 0u) << "the splice read on while it could not write";
  ASSERT_LT(sent, data.size());
  // y reads again: all comes, in order, and x's end of writing is y's end of input.
  std::string got;
  bool open = true;
  for (int i = 0; i < 1'000'000 && open; ++i) {
    sent += fill(data, sent);
    if (sent == data.size()) ::shutdown(x_, SHUT_WR);
    ASSERT_TRUE(s.Step());
    open = drain(got);
  }
  EXPECT_FALSE(open);
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes came changed";
  // The other way: the queued text first, then y's, then y's end; both ended, the splice is over.
  ASSERT_EQ(::send(y_, "then y", 6, 0), 6);
  ::shutdown(y_, SHUT_WR);
  EXPECT_FALSE(s.Step());
  char buf[64];
  ASSERT_EQ(::fcntl(x_, F_SETFL, 0), 0);
  std::string back;
  for (ssize_t n; (n = ::recv(x_, buf, sizeof buf, 0)) > 0;) back.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(back, "first then y");
}

TEST_F(SocketSpliceTest, ASideThatFailsEndsItBeforeEitherEnd) {
  internal::Splice s(a_, b_);
  ASSERT_TRUE(s.Step());
  ::close(y_);
  y_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // for TearDown
  ASSERT_EQ(::send(x_, "lost", 4, 0), 4);
  EXPECT_FALSE(s.Step());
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
