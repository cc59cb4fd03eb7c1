// The mail servers' connection: TCP under the caller's context, TLS with the mail servers'
// settings (TLS 1.2 at least, a fixed list of TLS 1.2 suites, the host checked against the system's
// roots or SSL_CERT_FILE), buffered line and literal reads with a bound, and a watcher that shuts
// the socket when the context ends, so that a blocked read or handshake returns.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"

namespace quillo::core::connectors::mail::mcp_tools {

// MaxMessageBytes bounds one reply line or literal of a server: a larger one fails the call.
inline constexpr size_t MaxMessageBytes = size_t{64} << 20;

// JoinHostPort writes host:port, the host in brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, int port);
// SplitHostPort splits "host:port" ("[v6]:port" too); nullopt when the text has no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// TLSContext holds the TLS settings of a connector's connections (TLS 1.2 at least, the suites,
// the system's roots or SSL_CERT_FILE, read when it is made): made once per connector and shared
// by its connections, which may run at once.
class TLSContext {
 public:
  static base::Result<std::shared_ptr<const TLSContext>> New();
  ~TLSContext();
  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  void* Native() const { return ctx_; }  // SSL_CTX*

 private:
  explicit TLSContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;
};
using TLSContextPtr = std::shared_ptr<const TLSContext>;

struct TLSOptions {
  std::string ServerName;  // checked against the certificate (a name or an IP address)
  std::string ALPN;        // one protocol offered, none when empty
  TLSContextPtr Context;   // the connector's; null: one made for this connection
};

class Conn {
 public:
  // Dial connects to host:port under ctx; connectTimeout bounds the connect when above zero.
  // The watcher is armed at once: when ctx ends the socket is shut.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& host, int port,
                                                  std::chrono::nanoseconds connectTimeout = {});
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // StartTLS runs the client handshake over the connection.
  base::Error StartTLS(const TLSOptions& opts);
  bool Secure() const { return ssl_ != nullptr; }
  // SetDeadline bounds every later read and write (absolute time).
  void SetDeadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

  // ReadLine reads one line and returns it without its CR LF; a line over max fails.
  base::Result<std::string> ReadLine(size_t max = MaxMessageBytes);
  // ReadN reads exactly n bytes; ReadNInto appends them to out (a large literal is held once).
  base::Result<std::string> ReadN(size_t n);
  base::Error ReadNInto(std::string& out, size_t n);
  base::Error Write(std::string_view data);

  // Release stops the watcher (any number of times); Close releases and closes the socket.
  void Release();
  void Close();
  // Failure is err, or the context's error when the context has ended.
  base::Error Failure(base::Error err) const;

 private:
  Conn(int fd, base::Context ctx);
  base::Result<size_t> readSome(char* buf, size_t n);
  base::Error waitIO(bool forWrite);

  int fd_ = -1;
  base::Context ctx_;
  void* ssl_ = nullptr;  // SSL*
  TLSContextPtr tls_;     // the context ssl_ was made from
  std::string buf_;
  size_t pos_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  base::Subscription watcher_;
};

}  // namespace quillo::core::connectors::mail::mcp_tools
