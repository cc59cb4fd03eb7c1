#include "rer-over/pkg/httpclient/websocket.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "testsupport/etcd_server.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"
#include "testsupport/ws_peer.h"

namespace rer_over::pkg::httpclient {
namespace {

nlohmann::json wsReport(testsupport::WebSocketPeer& peer) {
  auto doc = base::json::Parse(peer.NextReport());
  EXPECT_OK(doc);
  return doc.value_or(nlohmann::json());
}

const base::Context wsCtx = base::Context::Background();

// The handshake carries the path, query and headers; messages of every length form travel both
// ways, a fragmented message arrives joined, and a close is answered with its code.
TEST(WebSocketClient, ExchangesMessagesAndAnswersTheClose) {
  auto peer = testsupport::WebSocketPeer::Start(
      R"({"steps":[{"recv":3},{"send":"hello"},{"send_binary":70000},{"send_fragments":["ab","cd"]},)"
      R"({"close":1000,"reason":"bye"}]})");
  ASSERT_NE(peer, nullptr);
  Header h;
  h.Set("Authorization", "Bearer t");
  auto conn = DialWebSocket(wsCtx, peer->URL("/api/ws?req=a%2Bb+c"), {.Headers = h});
  ASSERT_OK(conn);
  auto& c = **conn;
  EXPECT_EQ(c.ResponseHeader().Get("Upgrade"), "websocket");
  ASSERT_OK(c.WriteMessage(wsCtx, WebSocketMessageType::Text, "hi"));
  ASSERT_OK(c.WriteMessage(wsCtx, WebSocketMessageType::Binary, std::string(3000, 'x')));
  ASSERT_OK(c.WriteMessage(wsCtx, WebSocketMessageType::Binary, std::string(200, 'y')));

  auto text = c.ReadMessage(wsCtx);
  ASSERT_OK(text);
  EXPECT_EQ(text->Type, WebSocketMessageType::Text);
  EXPECT_EQ(text->Data, "hello");
  auto big = c.ReadMessage(wsCtx);
  ASSERT_OK(big);
  EXPECT_EQ(big->Type, WebSocketMessageType::Binary);
  EXPECT_EQ(big->Data, std::string(70000, '\x07'));
  auto joined = c.ReadMessage(wsCtx);
  ASSERT_OK(joined);
  EXPECT_EQ(joined->Data, "abcd");
  auto closed = c.ReadMessage(wsCtx);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(IsWebSocketCloseError(closed.error(), {CloseNormalClosure}));
  EXPECT_EQ(closed.error().Text(), "websocket: close 1000 (normal): bye");
  EXPECT_EQ(c.ReadMessage(wsCtx).error().Text(), closed.error().Text());  // the end stays

  auto r = wsReport(*peer);
  EXPECT_EQ(r["path"], "/api/ws?req=a%2Bb+c");
  EXPECT_EQ(r["headers"]["Authorization"], "Bearer t");
  ASSERT_EQ(r["received"].size(), 3u);
  EXPECT_EQ(r["received"][0]["type"], "text");
  EXPECT_EQ(r["received"][0]["text"], "hi");
  EXPECT_EQ(r["received"][1]["size"], 3000);
  EXPECT_EQ(r["received"][2]["size"], 200);
  EXPECT_EQ(r["close"], 1000);
}

TEST(WebSocketClient, AnswersPingsWhileReading) {
  auto peer =
      testsupport::WebSocketPeer::Start(R"({"steps":[{"ping":"p1"},{"send":"after"},{"close":1000}]})");
  ASSERT_NE(peer, nullptr);
  auto conn = DialWebSocket(wsCtx, peer->URL("/"));
  ASSERT_OK(conn);
  auto msg = (*conn)->ReadMessage(wsCtx);
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Data, "after");
  EXPECT_FALSE((*conn)->ReadMessage(wsCtx));
  EXPECT_EQ(wsReport(*peer)["pong"], true);
}

TEST(WebSocketClient, EndsOfTheConnection) {
  const struct {
    std::string step;
    int code;
    std::string text;
  } cases[] = {
      {R"({"close":1011,"reason":"boom"})", 1011, "websocket: close 1011 (internal server error): boom"},
      {R"({"close":1001})", 1001, "websocket: close 1001 (going away)"},
      {R"({"drop":true})", 1006, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto peer = testsupport::WebSocketPeer::Start(R"({"steps":[)" + c.step + "]}");
    ASSERT_NE(peer, nullptr);
    auto conn = DialWebSocket(wsCtx, peer->URL("/"));
    ASSERT_OK(conn);
    auto got = (*conn)->ReadMessage(wsCtx);
    ASSERT_FALSE(got) << c.step;
    EXPECT_TRUE(IsWebSocketCloseError(got.error(), {c.code})) << got.error().Text();
    EXPECT_EQ(got.error().Text(), c.text);
    (void)(*conn)->Close();
    wsReport(*peer);
  }
}

TEST(WebSocketClient, RefusedUpgradeKeepsTheAnswer) {
  auto peer = testsupport::WebSocketPeer::Start(
      R"({"reject":{"status":429,"headers":{"Retry-After":"2","X-Request-Id":"r1"},"body":"{\"code\":\"Busy\"}"}})");
  ASSERT_NE(peer, nullptr);
  auto conn = DialWebSocket(wsCtx, peer->URL("/"));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "websocket: bad handshake");
  const auto* refused = base::As<WebSocketHandshakeError>(conn.error());
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->StatusCode, 429);
  EXPECT_EQ(refused->Headers.Get("Retry-After"), "2");
  EXPECT_EQ(refused->Body, R"({"code":"Busy"})");

  EXPECT_EQ(DialWebSocket(wsCtx, "http://127.0.0.1:1/").error().Text(), "websocket: bad scheme");
  auto unreachable = DialWebSocket(wsCtx, "ws://127.0.0.1:1/");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(base::As<WebSocketHandshakeError>(unreachable.error()), nullptr);
}

// A deadline on the dial's clock ends a waiting read with a time-out; without one a read waits
// until the connection is closed.
TEST(WebSocketClient, ReadDeadlineAndClose) {
  auto peer = testsupport::WebSocketPeer::Start(R"({"steps":[{"wait_closed":true}]})");
  ASSERT_NE(peer, nullptr);
  base::FakeClock clock;
  auto conn = DialWebSocket(wsCtx, peer->URL("/"), {.Clock = &clock});
  ASSERT_OK(conn);
  auto& c = **conn;
  base::Result<WebSocketMessage> got;
  std::thread reader([&] { got = c.ReadMessage(wsCtx); });
  c.SetReadDeadline(clock.Now() + std::chrono::seconds(10));
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(std::chrono::seconds(10));
  reader.join();
  ASSERT_FALSE(got);
  const auto* net = base::As<base::NetError>(got.error());
  ASSERT_NE(net, nullptr) << got.error().Text();
  EXPECT_TRUE(net->Timeout());

  auto second = DialWebSocket(wsCtx, peer->URL("/"), {.Clock = &clock});
  ASSERT_OK(second);
  std::thread waiting([&] { got = (*second)->ReadMessage(wsCtx); });
  clock.Advance(std::chrono::hours(1));  // no deadline: time alone ends nothing
  EXPECT_OK((*second)->Close());
  waiting.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrNetClosed)) << got.error().Text();
  EXPECT_TRUE(base::Is((*second)->Close(), ErrNetClosed));
}

TEST(WebSocketClient, SecureConnection) {
  testsupport::TempDir dir;
  testsupport::EtcdTLSFiles tls;
  ASSERT_TRUE(testsupport::EtcdTLSFiles::Make(dir.path(), &tls));
  auto peer = testsupport::WebSocketPeer::Start(
      R"({"tls":{"cert":")" + tls.ServerCert + R"(","key":")" + tls.ServerKey +
      R"("},"steps":[{"recv":1},{"send":"secure"},{"close":1000}]})");
  ASSERT_NE(peer, nullptr);
  auto untrusted = DialWebSocket(wsCtx, peer->URL("/", true));
  EXPECT_FALSE(untrusted);
  auto conn = DialWebSocket(wsCtx, peer->URL("/", true), {.TLSCAFile = tls.CA});
  ASSERT_OK(conn);
  ASSERT_OK((*conn)->WriteMessage(wsCtx, WebSocketMessageType::Text, "over tls"));
  auto msg = (*conn)->ReadMessage(wsCtx);
  ASSERT_OK(msg);
  EXPECT_EQ(msg->Data, "secure");
  EXPECT_FALSE((*conn)->ReadMessage(wsCtx));
  auto r = wsReport(*peer);
  EXPECT_EQ(r["received"][0]["text"], "over tls");
}

}  // namespace
}  // namespace rer_over::pkg::httpclient
