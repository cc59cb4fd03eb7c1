#include "quillo/internal/nativehost/httpserver/httpserver.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quillo/internal/nativehost/httpserver/http_testing.h"
#include "testsupport/gate.h"
#include "testsupport/ok.h"
#include "testsupport/wait.h"

namespace quillo::internal::nativehost::httpserver {
namespace {

using testing::Client;
using testing::RequestText;

// runningServer serves handler on a free loopback port until the test ends.
class runningServer {
 public:
  explicit runningServer(Handler handler, ServerOptions opts = {}) {
    auto l = Listener::ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    listener_ = std::move(*l);
    server_ = std::make_unique<Server>(std::move(handler), std::move(opts));
    serve_ = std::thread([this] { serveErr_ = server_->Serve(*listener_); });
  }
  ~runningServer() {
    server_->Close();
    serve_.join();
  }
  int Port() const { return listener_->Port(); }
  Server& server() { return *server_; }
  // Join waits for Serve to return and gives its result.
  base::Error Join() {
    serve_.join();
    serve_ = std::thread([] {});
    return serveErr_;
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<Server> server_;
  std::thread serve_;
  base::Error serveErr_;
};

Response echo(Request& req) {
  auto body = req.ReadBody(1 << 20);
  Response r = JSONReply(200, "\"" + req.Method + " " + req.Target + " " + body.Data + "\"");
  return r;
}

TEST(HTTPServerTest, KeepAliveServesPipelinedRequestsInOrderOnOneConnection) {
  runningServer srv(echo);
  Client c(srv.Port());
  ASSERT_TRUE(c.Connected());
  // Two requests in one write, then a third after the answers: all on the same connection.
  ASSERT_TRUE(c.Send(RequestText(srv.Port(), "POST", "/a", "one") + RequestText(srv.Port(), "GET", "/b?x=1")));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Body, "\"POST /a one\"\n");
  EXPECT_EQ(first->Header["content-type"], "application/json");
  EXPECT_EQ(first->Header["content-length"], "14");
  EXPECT_TRUE(first->Header.contains("date"));
  EXPECT_FALSE(first->Header.contains("connection"));
  EXPECT_EQ(second->Body, "\"GET /b?x=1 \"\n");
  ASSERT_TRUE(c.Send(RequestText(srv.Port(), "POST", "/c", "three")));
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->Body, "\"POST /c three\"\n");
  EXPECT_EQ(srv.server().ActiveConnections(), 1u);
}

TEST(HTTPServerTest, HeadAnswerHasNoBodyAndCloseIsHonoured) {
  runningServer srv([](Request&) { return PlainError(405, "method not allowed"); });
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(RequestText(srv.Port(), "HEAD", "/status", "", {{"Connection", "close"}})));
  auto r = c.Read(/*head=*/true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, 405);
  EXPECT_EQ(r->Header["content-length"], "19");
  EXPECT_EQ(r->Header["connection"], "close");
  EXPECT_EQ(r->Header["x-content-type-options"], "nosniff");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(HTTPServerTest, MalformedRequestsAreAnsweredAndTheConnectionClosed) {
  runningServer srv(echo);
  const int port = srv.Port();
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"request line", "GARBAGE\r\n\r\n", 400},
      {"version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"chunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"length", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n", 400},
      {"conflicting lengths", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"header name", "GET / HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n", 400},
      {"head too long", "GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& k : cases) {
    Client c(port);
    ASSERT_TRUE(c.Send(k.bytes)) << k.name;
    auto r = c.Read();
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->Status, k.status) << k.name << ": " << r->Body;
    EXPECT_TRUE(c.WaitClosed()) << k.name;
  }
}

TEST(HTTPServerTest, CallerLeavingEndsTheRequestContext) {
  testsupport::Gate entered;
  std::promise<bool> ended;
  runningServer srv([&](Request& req) {
    entered.Open();
    ended.set_value(req.Context().Done().WaitFor(testsupport::kWaitBound));
    return JSONReply(200, "{}");
  });
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(RequestText(srv.Port(), "GET", "/wait")));
  ASSERT_TRUE(entered.Wait());
  c.Close();
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_TRUE(got.get());
}

TEST(HTTPServerTest, ExpectContinueIsAnsweredWhenTheHandlerReadsTheBody) {
  runningServer srv(echo);
  Client c(srv.Port());
  ASSERT_TRUE(c.Send("POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = c.Read(/*head=*/true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->Status, 100);
  ASSERT_TRUE(c.Send("body"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body, "\"POST /x body\"\n");
}

TEST(HTTPServerTest, BodyLimitAndUnreadBodies) {
  runningServer srv([](Request& req) {
    if (req.Path == "/ignore") return PlainError(405, "method not allowed");
    auto body = req.ReadBody(10);
    return JSONReply(200, "\"" + body.Data + "|" + (body.Err ? body.Err.Text() : "") + "\"");
  });
  {
    // A body the handler does not read is dropped and the connection serves the next request.
    Client c(srv.Port());
    ASSERT_TRUE(c.Send(RequestText(srv.Port(), "POST", "/ignore", std::string(5000, 'x')) +
                       RequestText(srv.Port(), "POST", "/read", "short")));
    auto a = c.Read();
    auto b = c.Read();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Status, 405);
    EXPECT_EQ(b->Body, "\"short|\"\n");
  }
  {
    // A body past the limit yields its first bytes and the limit's error; the connection closes.
    Client c(srv.Port());
    ASSERT_TRUE(c.Send(RequestText(srv.Port(), "POST", "/read", "0123456789abcdef")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Body, "\"0123456789|http: request body too large\"\n");
    EXPECT_EQ(r->Header["connection"], "close");
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST(HTTPServerTest, SlowRequestsAndIdleConnectionsAreClosed) {
  runningServer srv(echo, {.ReadTimeout = std::chrono::milliseconds(100), .IdleTimeout = std::chrono::milliseconds(100)});
  {
    Client c(srv.Port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: a\r\n"));  // never finished
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(srv.Port());
    ASSERT_TRUE(c.Send(RequestText(srv.Port(), "GET", "/")));
    ASSERT_TRUE(c.Read());
    EXPECT_TRUE(c.WaitClosed());  // no next request within the idle limit
  }
}

TEST(HTTPServerTest, ShutdownClosesIdleConnectionsAndWaitsForActiveOnes) {
  testsupport::Gate entered, release;
  auto srv = std::make_unique<runningServer>([&](Request& req) {
    if (req.Path == "/slow") {
      entered.Open();
      release.Wait();
    }
    return JSONReply(200, "{}");
  });
  Client idle(srv->Port());
  ASSERT_TRUE(idle.Send(RequestText(srv->Port(), "GET", "/")));
  ASSERT_TRUE(idle.Read());
  Client busy(srv->Port());
  ASSERT_TRUE(busy.Send(RequestText(srv->Port(), "GET", "/slow")));
  ASSERT_TRUE(entered.Wait());

  auto [expired, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_EQ(srv->server().Shutdown(expired), base::Canceled);  // the slow request is still running
  EXPECT_TRUE(idle.WaitClosed());

  auto done = std::async(std::launch::async, [&] { return srv->server().Shutdown(base::Context::Background()); });
  release.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header["connection"], "close");
  ASSERT_EQ(done.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_OK(done.get());
  EXPECT_EQ(srv->Join(), ErrServerClosed);
}

TEST(HTTPServerTest, CloseEndsTheContextsOfRunningRequests) {
  testsupport::Gate entered;
  std::promise<bool> ended;
  runningServer srv([&](Request& req) {
    entered.Open();
    ended.set_value(req.Context().Done().WaitFor(testsupport::kWaitBound));
    return JSONReply(200, "{}");
  });
  Client c(srv.Port());
  ASSERT_TRUE(c.Send(RequestText(srv.Port(), "GET", "/")));
  ASSERT_TRUE(entered.Wait());
  srv.server().Close();
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(testsupport::kWaitBound), std::future_status::ready);
  EXPECT_TRUE(got.get());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(srv.Join(), ErrServerClosed);
}

TEST(HTTPServerTest, ListenerErrorsReadAsTheSystemNamesThem) {
  auto taken = Listener::ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken.has_value());
  auto again = Listener::ListenTCP("127.0.0.1", (*taken)->Port());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(),
            "listen tcp 127.0.0.1:" + std::to_string((*taken)->Port()) + ": bind: address already in use");
  EXPECT_OK((*taken)->Close());
  EXPECT_TRUE(base::Is((*taken)->Close(), ErrListenerClosed));
}

}  // namespace
}  // namespace quillo::internal::nativehost::httpserver
