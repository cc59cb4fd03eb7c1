// A small HTTP/1.1 server for a loopback interface whose handlers wait long: requests with
// Content-Length bodies, keep-alive, read, write and idle time-outs, and a request context that
// ends as soon as the caller goes away, so a handler waiting for a third party stops waiting for
// nobody. One poller thread watches the listener and every connection; a connection with a request
// to read goes to a worker of a bounded pool, which reads it, runs the handler and writes the
// answer, and then hands the connection back to the poller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quillo::internal::nativehost::httpserver {

// ErrServerClosed is what Serve returns after Shutdown or Close: "http: Server closed".
extern const base::Error ErrServerClosed;
// ErrBodyTooLarge: the body runs past the limit a handler reads it with: "http: request body too large".
extern const base::Error ErrBodyTooLarge;
// ErrListenerClosed: "use of closed network connection" (it is base::ErrClosed).
extern const base::Error ErrListenerClosed;

// Listener is a listening TCP socket.
class Listener {
 public:
  // ListenTCP listens on host:port (port 0: a free one); the failure reads
  // "listen tcp 127.0.0.1:80: bind: permission denied".
  static base::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& host, int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  // Addr is "host:port" with the bound port.
  std::string Addr() const;
  int FD() const { return fd_; }
  // Close closes the socket; a second close fails with ErrListenerClosed.
  base::Error Close();

 private:
  Listener(int fd, std::string host, int port) : fd_(fd), host_(std::move(host)), port_(port) {}
  int fd_;
  std::string host_;
  int port_;
  std::mutex mu_;
  bool closed_ = false;
};

struct conn;

// Request is one request as a handler sees it. Header names are matched without regard to case.
class Request {
 public:
  std::string Method;
  std::string Target;  // as sent: the path, with any query
  std::string Path;    // without the query
  std::string Proto;   // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> Header;
  int64_t ContentLength = 0;

  // Get is the first value of a header; none when it is absent.
  std::optional<std::string> Get(std::string_view name) const;
  // Context ends when the caller goes away or the server is closed.
  const base::Context& Context() const { return ctx_; }

  // ReadBody reads the body, at most limit bytes of it: what it read, and ErrBodyTooLarge when
  // the body is longer (its first limit bytes are returned all the same), or the read's failure.
  struct Body {
    std::string Data;
    base::Error Err;
  };
  Body ReadBody(size_t limit);

 private:
  friend class Server;
  base::Context ctx_;
  conn* conn_ = nullptr;
  std::chrono::steady_clock::time_point readDeadline_{};
  int64_t bodyLeft_ = 0;
  bool expectContinue_ = false;
  bool tooLarge_ = false;
};

// Response is what a handler answers. Abandon writes nothing and closes the connection (the caller
// went away).
struct Response {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  bool Abandon = false;
};

using Handler = std::function<Response(Request&)>;

// PlainError is the plain-text error reply: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the message and a line feed.
Response PlainError(int status, std::string_view message);
// JSONReply is a JSON reply (Content-Type "application/json") of an encoded body and a line feed.
Response JSONReply(int status, std::string_view encoded);
// StatusText is the reason phrase of a status code.
std::string_view StatusText(int status);

struct ServerOptions {
  // ReadTimeout bounds the reading of one request, head and body, from its first byte (for a new
  // connection: from its acceptance). WriteTimeout bounds the time from the end of the request head
  // to the end of the answer, the handler's time included. IdleTimeout bounds the wait for the next
  // request of a kept connection (0: ReadTimeout). 0 is no limit.
  base::Duration ReadTimeout{};
  base::Duration WriteTimeout{};
  base::Duration IdleTimeout{};
  // MaxWorkers bounds the requests served at once; further ones wait for a free worker.
  size_t MaxWorkers = 64;
  // BaseContext is the parent of every request context (its values; it should not end).
  base::Context BaseContext;
  // ErrorLog receives the server's own failures (a failed accept); none: they are dropped.
  std::function<void(std::string_view)> ErrorLog;
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts);
  // The destructor closes the server and joins its workers; Serve must have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serve accepts and serves connections on l until Shutdown or Close; it returns ErrServerClosed
  // then, or the listener's failure. The listener stays the caller's.
  base::Error Serve(Listener& l);
  // Shutdown stops accepting, closes the idle connections and waits until the active ones are done,
  // or ctx ends (its error; the active requests go on until Close).
  base::Error Shutdown(const base::Context& ctx);
  // Close ends every request context and closes every connection once its handler has returned.
  void Close();

  // ActiveConnections counts the connections open now; for tests.
  size_t ActiveConnections() const;

 private:
  using clock = std::chrono::steady_clock;
  void pollLoop(Listener& l);
  void acceptAll(Listener& l);
  void onConnEvent(uint64_t id, uint32_t events);
  void expireIdle(clock::time_point now);
  int pollTimeoutMs(clock::time_point now);
  void enqueueLocked(const std::shared_ptr<conn>& c);
  void worker();
  void serveConn(const std::shared_ptr<conn>& c);
  bool serveOne(const std::shared_ptr<conn>& c);
  void closeConnLocked(const std::shared_ptr<conn>& c);
  void closeConn(const std::shared_ptr<conn>& c);
  void armIdle(const std::shared_ptr<conn>& c, clock::time_point deadline);
  void wakePoller();

  Handler handler_;
  ServerOptions opts_;
  int epfd_ = -1;
  int wakefd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable workReady_;  // a connection queued, or the workers are to stop
  std::condition_variable connsChanged_;
  std::map<uint64_t, std::shared_ptr<conn>> conns_;
  std::deque<std::shared_ptr<conn>> ready_;
  uint64_t nextConnID_ = 0;
  size_t idleWorkers_ = 0;
  bool serving_ = false;
  bool shuttingDown_ = false;
  bool closed_ = false;
  bool stopWorkers_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace quillo::internal::nativehost::httpserver
