// The native host's shared state: the link to the browser extension (frames written to it, every
// frame it sends handled here), the relayed CDP commands waiting for its answers, the browser
// sessions started through this host (starting, ready, failed, ended) and the heartbeat that
// decides whether the extension counts as connected. The loopback HTTP interface (http_handler.cpp)
// is the other side: local callers relay commands and session ends through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/io.h"
#include "base/signal.h"
#include "quillo/internal/nativehost/frames.h"
#include "quillo/internal/nativehost/httpserver/httpserver.h"

namespace quillo::internal::nativehost {

// CDPResponse is the body of every JSON reply of /cdp: the request id (0 before one was given),
// the extension's result (an encoded object, left out when empty) or the failure.
struct CDPResponse {
  int64_t ID = 0;
  std::string Result;
  std::optional<CDPError> Error;
  static constexpr std::string_view kRecordName = "CDPResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    using namespace base::record;
    v("id", s.ID);
    v("result", s.Result, OmitEmpty | AnyObject | EscapeHTML);
    v("error", s.Error, OmitEmpty);
  }
};

// The error codes of relayed commands.
inline constexpr int64_t CodePluginTimeout = -32001;
inline constexpr int64_t CodeSessionReadyTimeout = -32002;
inline constexpr int64_t CodeSessionEnded = -32003;
inline constexpr int64_t CodeNotConnected = -32004;
inline constexpr int64_t CodeSessionUnhealthy = -32005;

// DefaultBrief is the tab-group title of a session whose first command names none.
inline constexpr std::string_view DefaultBrief = "AI 浏览器操作";

// LogFunc writes one line to the host's log.
using LogFunc = std::function<void(std::string_view)>;

struct ServerOptions {
  // Clock gives the time of every wait, tick and stamp; null: the real clock. It must outlive the
  // server.
  const base::Clock* Clock = nullptr;
  // Log receives the host's lines; none: the process's plain logger.
  LogFunc Log;
  // CDPResponseTimeout bounds the wait for the extension's answer; 0: 25 s.
  base::Duration CDPResponseTimeout{};
};

// LoopbackOnly answers 403 "forbidden", before anything is read or relayed, to a request that
// carries an Origin header (a web page's) or whose Host is not 127.0.0.1:<port> or
// localhost:<port> (a name rebound to the loopback address); others go to next.
httpserver::Handler LoopbackOnly(int port, httpserver::Handler next, LogFunc log);

namespace internal {
int64_t UnixNanos(base::Time t);
// RemoveFirst drops the first occurrence of id from order.
void RemoveFirst(std::vector<std::string>& order, const std::string& id);
}  // namespace internal

class Server {
 public:
  explicit Server(ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // SetStdout replaces the frame writer; only before the server is in use.
  void SetStdout(std::shared_ptr<base::Writer> w) { stdout_ = std::move(w); }

  void MarkPluginConnected(bool connected);
  // IsPluginConnected: the link flag is set and the last sign of life is at most 60 s old.
  bool IsPluginConnected() const;

  // StartHeartbeatWithContext pings the extension every 15 s while it counts as connected and
  // marks it disconnected when the last sign of life is more than 60 s old; it returns when ctx
  // ends. The caller runs it as a task of its own.
  void StartHeartbeatWithContext(const base::Context& ctx);

  // HandleMessage handles one message from the extension; the read loop calls it one at a time.
  void HandleMessage(const NMInbound& msg);

  // SendConnect writes the "connect" message; SendSessionStart the "session_start" one.
  base::Error SendConnect();
  base::Error SendSessionStart(const std::string& sessionID, const std::string& groupID, const std::string& brief);

  // HTTPHandler serves /status, /cdp and /session_end for callers on the loopback address.
  httpserver::Handler HTTPHandler();

  // ---- for this package and its tests
  struct pendingEntry;
  size_t pendingCount() const;
  bool sessionFailed(const std::string& sessionID) const;
  std::optional<std::string> endedReason(const std::string& sessionID) const;

 private:
  base::Error writeMessage(const NMOutbound& msg, std::string_view what);
  void log(std::string_view line) const;
  template <class... A>
  void logf(std::string_view format, const A&... args) const {
    log(base::Sprintf(format, args...));
  }
  const base::Clock& clock() const;
  base::Duration sinceLastPong() const;

  void handleStatus(const NMInbound& msg);
  void handleCDPResponse(const NMInbound& msg);
  void handlePluginSessionEnd(const NMInbound& msg);
  bool hasPendingSessionStart() const;
  void failSession(const std::string& sessionID, const base::Signal& ready, const std::string& reason);

  httpserver::Response handleHTTPStatus(httpserver::Request& req);
  httpserver::Response handleCDP(httpserver::Request& req);
  // The steps of handleCDP (http_handler.cpp): one command, from its session's start to its answer.
  struct cdpCall;
  httpserver::Response cdpReply(int status, const CDPResponse& r, std::string_view what) const;
  std::optional<httpserver::Response> endedSessionReply(const std::string& sessionID);
  void openSession(cdpCall& c);
  std::optional<httpserver::Response> awaitSessionReady(cdpCall& c, const base::Context& caller);
  std::optional<httpserver::Response> sendCommand(const cdpCall& c);
  httpserver::Response awaitAnswer(cdpCall& c, const base::Context& caller);
  httpserver::Response handleSessionEnd(httpserver::Request& req);
  std::optional<httpserver::Response> rejectFailedSession(const std::string& sessionID);
  void dropPending(int64_t id);

  ServerOptions opts_;
  std::mutex mu_;  // one frame at a time, around encoding and writing it
  std::atomic<bool> pluginConnected_{false};
  std::shared_ptr<base::Writer> stdout_;

  mutable std::mutex pendingMu_;
  std::map<int64_t, std::shared_ptr<pendingEntry>> pending_;
  std::atomic<int32_t> nextID_{0};

  mutable std::mutex sessionsMu_;
  std::map<std::string, base::Signal, std::less<>> sessions_;
  std::vector<std::string> sessionOrder_;
  std::map<std::string, std::string, std::less<>> failedSessions_;

  mutable std::mutex endedSessionsMu_;
  std::map<std::string, std::string, std::less<>> endedSessions_;

  std::atomic<int64_t> lastPongAt_{0};  // Unix nanoseconds
};

}  // namespace quillo::internal::nativehost
