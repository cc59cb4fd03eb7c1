// The WebSocket client (RFC 6455) of the outbound HTTP package: libcurl resolves, connects and
// speaks TLS in its connect-only mode (the same resolver and TLS as every HTTP call), and this
// package does the opening handshake and the framing. ws:// and wss:// URLs; never through a proxy.
//
//   auto conn = httpclient::DialWebSocket(ctx, "wss://host/path?q=1", {.Headers = headers});
//   if (!conn) ...   // a refused upgrade is a WebSocketHandshakeError holding the answer
//   (*conn)->WriteMessage(ctx, httpclient::WebSocketMessageType::Binary, bytes);
//   auto msg = (*conn)->ReadMessage(ctx);   // a close from the peer is a WebSocketCloseError
//
// One task may write while another reads. Reads answer pings and close frames themselves; a read
// deadline (SetReadDeadline) ends a waiting read with a time-out. It does not compress messages,
// negotiate subprotocols or follow redirects.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rer-over/pkg/httpclient/core/http.h"

namespace rer_over::pkg::httpclient {

using core::Header;

enum class WebSocketMessageType { Text = 1, Binary = 2 };

struct WebSocketMessage {
  WebSocketMessageType Type = WebSocketMessageType::Text;
  std::string Data;
};

// The close codes the package names.
inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseGoingAway = 1001;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseNoStatusReceived = 1005;
inline constexpr int CloseAbnormalClosure = 1006;
inline constexpr int CloseMessageTooBig = 1009;
inline constexpr int CloseInternalServerErr = 1011;

// WebSocketCloseError ends reading: the peer sent a close frame (its code, or 1005 without one),
// or the connection ended without one (1006). Text: "websocket: close 1011 (internal server
// error): reason".
class WebSocketCloseError : public base::ErrorValue {
 public:
  WebSocketCloseError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  std::string Text() const override;
  std::string TypeName() const override { return "httpclient::WebSocketCloseError"; }
  int Code;
  std::string Reason;
};

// IsWebSocketCloseError reports whether err is, or wraps, a close with one of the codes.
bool IsWebSocketCloseError(const base::Error& err, std::initializer_list<int> codes);

// WebSocketHandshakeError is an upgrade the server refused: its status, headers and body (at most
// 1 MiB). Text: "websocket: bad handshake".
class WebSocketHandshakeError : public base::ErrorValue {
 public:
  std::string Text() const override { return "websocket: bad handshake"; }
  std::string TypeName() const override { return "httpclient::WebSocketHandshakeError"; }
  int StatusCode = 0;
  Header Headers;
  std::string Body;
};

struct WebSocketDialOptions {
  // Headers are added to the handshake request.
  Header Headers;
  // TLSCAFile (PEM) replaces the system's roots for verifying a wss server. Empty: not used.
  std::string TLSCAFile;
  // Clock times read deadlines; the real clock when null.
  const base::Clock* Clock = nullptr;
  // MaxMessageBytes bounds one received message; a larger one fails the read (close 1009).
  size_t MaxMessageBytes = 64 << 20;
};

class WebSocketConn {
 public:
  struct Impl;
  explicit WebSocketConn(std::unique_ptr<Impl> impl);
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // ResponseHeader is the headers of the handshake answer.
  const Header& ResponseHeader() const;
  // WriteMessage sends data as one message in one frame. Writes are serialised.
  base::Error WriteMessage(const base::Context& ctx, WebSocketMessageType type, std::string_view data);
  // ReadMessage returns the next data message (fragments joined). A close frame is answered and
  // returned as WebSocketCloseError; after any failure every read returns the same error.
  base::Result<WebSocketMessage> ReadMessage(const base::Context& ctx);
  // SetReadDeadline makes reads fail with a time-out (a NetError whose Timeout() is true) once t
  // has passed on the dial's clock, also a read already waiting; none removes the limit.
  void SetReadDeadline(std::optional<base::Time> t);
  // Close shuts the network connection without a closing handshake; a read or write waiting on it
  // fails. A second Close returns ErrNetClosed.
  base::Error Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// DialWebSocket opens a connection: ws:// over TCP, wss:// over TLS, bounded by ctx.
base::Result<std::unique_ptr<WebSocketConn>> DialWebSocket(const base::Context& ctx, std::string_view url,
                                                           const WebSocketDialOptions& opts = {});

}  // namespace rer_over::pkg::httpclient
