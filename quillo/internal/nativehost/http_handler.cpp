// The loopback HTTP interface of the native host: GET /status, POST /cdp (one CDP command relayed
// to the extension and its answer) and POST /session_end.
#include <algorithm>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "quillo/internal/nativehost/server.h"

namespace quillo::internal::nativehost {

namespace {

// MaxRequestBodyBytes bounds what is read of a request body (1 MiB).
constexpr size_t kMaxRequestBody = 1 << 20;
constexpr base::Duration kSessionReadyTimeout = std::chrono::seconds(10);

struct CDPRequest {
  std::string Method;
  std::string Params;  // an encoded object; empty when absent
  std::string SessionID;
  std::string GroupID;
  std::string Brief;
  static constexpr std::string_view kRecordName = "CDPRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("method", s.Method);
    v("params", s.Params, base::record::AnyObject);
    v("session_id", s.SessionID);
    v("group_id", s.GroupID);
    v("brief", s.Brief);
  }
};

struct sessionEndRequest {
  std::string SessionID;
  std::string GroupID;
  std::string Reason;
  static constexpr std::string_view kRecordName = "sessionEndRequest";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("group_id", s.GroupID);
    v("reason", s.Reason);
  }
};

struct StatusResponse {
  bool PluginConnected = false;
  static constexpr std::string_view kRecordName = "StatusResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("pluginConnected", s.PluginConnected);
  }
};

struct sessionEndResponse {
  bool OK = true;
  static constexpr std::string_view kRecordName = "sessionEndResponse";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("ok", s.OK);
  }
};

httpserver::Response methodNotAllowed() { return httpserver::PlainError(405, "method not allowed"); }

// decodeFirstValue decodes the first JSON value of a body into rec, as a streaming decoder reads
// it: nothing but white space is the end of input, a value cut short an unexpected end, and a
// value that runs past the read limit the limit's error.
template <class T>
base::Error decodeFirstValue(const httpserver::Request::Body& body, T& rec) {
  const std::string_view data = body.Data;
  if (data.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return body.Err ? (base::Is(body.Err, base::ErrUnexpectedEOF) ? base::ErrEOF : body.Err) : base::ErrEOF;
  }
  auto value = base::json::FirstValue(data);
  if (!value) {
    const auto* syn = base::As<base::json::SyntaxError>(value.error());
    const bool atEnd = syn && syn->Text() == "unexpected end of JSON input";
    if (atEnd && body.Err) return body.Err;
    if (atEnd) return base::ErrUnexpectedEOF;
    return value.error();
  }
  return base::record::Unmarshal(*value, rec);
}

template <class T>
base::Result<httpserver::Response> encodeReply(int status, const T& rec) {
  auto text = base::record::Marshal(rec);
  if (!text) return std::unexpected(text.error());
  return httpserver::JSONReply(status, *text);
}

}  // namespace

httpserver::Handler Server::HTTPHandler() {
  return [this](httpserver::Request& req) -> httpserver::Response {
    if (req.Path == "/status") return handleHTTPStatus(req);
    if (req.Path == "/cdp") return handleCDP(req);
    if (req.Path == "/session_end") return handleSessionEnd(req);
    return httpserver::PlainError(404, "404 page not found");
  };
}

httpserver::Handler LoopbackOnly(int port, httpserver::Handler next, LogFunc log) {
  const std::string a = base::Sprintf("127.0.0.1:%d", port);
  const std::string b = base::Sprintf("localhost:%d", port);
  return [a, b, next = std::move(next), log = std::move(log)](httpserver::Request& req) -> httpserver::Response {
    auto origin = req.Get("Origin");
    std::string host = base::ToLower(req.Get("Host").value_or(""));
    if (origin || (host != a && host != b)) {
      if (log) {
        log(base::Sprintf("[NH-HTTP] refused %s %s: origin=%q host=%q", req.Method, req.Path, origin.value_or(""),
                          req.Get("Host").value_or("")));
      }
      return httpserver::PlainError(403, "forbidden");
    }
    return next(req);
  };
}

httpserver::Response Server::handleHTTPStatus(httpserver::Request& req) {
  if (req.Method != "GET") return methodNotAllowed();
  auto reply = encodeReply(200, StatusResponse{.PluginConnected = IsPluginConnected()});
  if (!reply) {
    logf("[NH-HTTP] encode status response: %v", reply.error());
    return httpserver::Response{};
  }
  return *reply;
}

std::optional<httpserver::Response> Server::rejectFailedSession(const std::string& sessionID) {
  std::string reason;
  {
    std::lock_guard l(sessionsMu_);
    auto it = failedSessions_.find(sessionID);
    if (it == failedSessions_.end()) return std::nullopt;
    reason = it->second;
  }
  logf("[NH-CDP] rejected unhealthy session: session=%s reason=%q", sessionID, reason);
  auto reply = encodeReply(
      409, CDPResponse{.Error = CDPError{.Code = CodeSessionUnhealthy,
                                         .Message = "session_unhealthy: " + reason +
                                                    "; stop browser operations for this run and restore the "
                                                    "browser connection before continuing"}});
  return reply ? *reply : httpserver::Response{.Status = 409};
}

void Server::dropPending(int64_t id) {
  std::lock_guard l(pendingMu_);
  pending_.erase(id);
}

namespace {

enum class waitOutcome { fired, timedOut, callerGone };

// waitSignal waits for the first of: s fires, d passes on clock, ctx ends.
waitOutcome waitSignal(const base::Clock& clock, const base::Signal& s, base::Duration d, const base::Context& ctx) {
  base::Signal wake;
  base::Timer timer = clock.AfterFunc(d, [wake] { wake.Fire(); });
  {
    base::Subscription a = s.OnFire([wake] { wake.Fire(); });
    base::Subscription b = ctx.Done().OnFire([wake] { wake.Fire(); });
    wake.Wait();
  }
  (void)timer.Stop();
  if (s.Fired()) return waitOutcome::fired;
  if (ctx.Err()) return waitOutcome::callerGone;
  return waitOutcome::timedOut;
}

}  // namespace

// cdpCall is one command on its way: the request, its session and id, when it started, the entry
// its answer arrives in and the signal of its session's readiness.
struct Server::cdpCall {
  std::string method, params, groupID, brief;  // the request's
  std::string sid;
  int64_t id = 0;
  base::Time start;
  std::shared_ptr<pendingEntry> entry;
  base::Signal ready;
};

httpserver::Response Server::handleCDP(httpserver::Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  CDPRequest in;
  base::Error err = decodeFirstValue(req.ReadBody(kMaxRequestBody), in);
  if (!err) {
    auto params = GenericObject(in.Params);
    if (params) {
      in.Params = std::move(*params);
    } else {
      err = params.error();
    }
  }
  if (err) return httpserver::PlainError(400, base::Sprintf("bad request: %v", err));
  if (in.Method.empty()) return httpserver::PlainError(400, "method is required");

  if (!IsPluginConnected()) {
    log("[NH-CDP] rejected: plugin not connected");
    return cdpReply(
        503, CDPResponse{.Error = CDPError{.Code = CodeNotConnected, .Message = "plugin not connected"}},
        "disconnected response");
  }

  cdpCall c{.method = std::move(in.Method),
            .params = std::move(in.Params),
            .groupID = std::move(in.GroupID),
            .brief = std::move(in.Brief),
            .sid = !in.SessionID.empty() ? std::move(in.SessionID)
                                         : base::Sprintf("session-%d", internal::UnixNanos(clock().Now()))};
  if (auto refused = rejectFailedSession(c.sid)) return *refused;
  if (auto ended = endedSessionReply(c.sid)) return *ended;

  c.id = nextID_.fetch_add(1) + 1;
  c.start = clock().Now();
  openSession(c);
  if (auto notReady = awaitSessionReady(c, req.Context())) return *notReady;
  if (auto failed = sendCommand(c)) return *failed;
  return awaitAnswer(c, req.Context());
}

httpserver::Response Server::cdpReply(int status, const CDPResponse& r, std::string_view what) const {
  auto out = encodeReply(status, r);
  if (!out) {
    logf("[NH-CDP] encode %s: %v", what, out.error());
    return httpserver::Response{.Status = status};
  }
  return *out;
}

// endedSessionReply refuses a command for a session the plugin ended.
std::optional<httpserver::Response> Server::endedSessionReply(const std::string& sessionID) {
  std::optional<std::string> ended;
  {
    std::lock_guard l(endedSessionsMu_);
    auto it = endedSessions_.find(sessionID);
    if (it != endedSessions_.end()) ended = it->second;
  }
  if (!ended) return std::nullopt;
  logf("[NH-CDP] rejected: session ended by plugin: %s reason=%s", sessionID, *ended);
  return cdpReply(
      200,
      CDPResponse{.Error = CDPError{.Code = CodeSessionEnded,
                                    .Message = base::Sprintf("session ended by plugin: %s", *ended)}},
      "ended-session response");
}

// openSession registers the command's pending answer and finds its session's readiness, starting
// the session (and asking the plugin for it) when it is new.
void Server::openSession(cdpCall& c) {
  c.entry = std::make_shared<pendingEntry>();
  c.entry->sessionID = c.sid;
  {
    std::lock_guard l(pendingMu_);
    pending_[c.id] = c.entry;
  }
  bool created = false;
  {
    std::lock_guard l(sessionsMu_);
    auto it = sessions_.find(c.sid);
    if (it != sessions_.end()) {
      c.ready = it->second;
    } else {
      {
        std::lock_guard e(endedSessionsMu_);
        endedSessions_.erase(c.sid);
      }
      sessions_.emplace(c.sid, c.ready);
      sessionOrder_.push_back(c.sid);
      created = true;
    }
  }
  if (!created) return;
  const std::string brief = c.brief.empty() ? std::string(DefaultBrief) : c.brief;
  if (base::Error sendErr = SendSessionStart(c.sid, c.groupID, brief)) {
    logf("[quillo-nmhost] WARN: failed to send session_start: %v", sendErr);
    c.ready.Fire();  // the command is tried all the same
  } else {
    logf("[quillo-nmhost] session_start sent: %s group=%s brief=%s", c.sid, c.groupID, brief);
  }
}

// awaitSessionReady waits for the command's session to be ready; the reply when the caller left,
// the session did not get ready in time or failed meanwhile.
std::optional<httpserver::Response> Server::awaitSessionReady(cdpCall& c, const base::Context& caller) {
  switch (waitSignal(clock(), c.ready, kSessionReadyTimeout, caller)) {
    case waitOutcome::callerGone:
      dropPending(c.id);
      return httpserver::Response{.Abandon = true};
    case waitOutcome::timedOut: {
      logf("[NH-CDP] TIMEOUT waiting for session_ready: id=%d method=%s session=%s elapsed=%s", c.id,
           c.method, c.sid, base::FormatDuration(clock().Now() - c.start));
      dropPending(c.id);
      {
        std::lock_guard l(sessionsMu_);
        sessions_.erase(c.sid);
        internal::RemoveFirst(sessionOrder_, c.sid);
      }
      return cdpReply(
          504,
          CDPResponse{.ID = c.id,
                      .Error = CDPError{.Code = CodeSessionReadyTimeout,
                                        .Message = "quillo-nmhost: timeout waiting for session ready"}},
          "session-ready timeout response");
    }
    case waitOutcome::fired:
      break;
  }
  if (caller.Err()) {
    dropPending(c.id);
    return httpserver::Response{.Abandon = true};
  }
  if (auto refused = rejectFailedSession(c.sid)) {
    dropPending(c.id);
    return *refused;
  }
  return std::nullopt;
}

// sendCommand writes the command to the plugin; the reply when it could not.
std::optional<httpserver::Response> Server::sendCommand(const cdpCall& c) {
  NMOutbound cmd{.Type = "cdp.command",
                 .SessionID = c.sid,
                 .GroupID = c.groupID,
                 .ID = c.id,
                 .Method = c.method,
                 .Params = c.params,
                 .Brief = c.brief};
  logf("[NH-CDP] sending cdp.command: id=%d method=%s session=%s brief=%s", c.id, c.method, c.sid, c.brief);
  base::Error writeErr;
  bool marshalFailed = false;
  {
    std::lock_guard l(mu_);
    auto body = base::record::Marshal(cmd);
    if (!body) {
      writeErr = body.error();
      marshalFailed = true;
    } else {
      writeErr = stdout_ ? WriteNM(*stdout_, *body) : base::New("write header: no frame writer");
    }
  }
  if (!writeErr) return std::nullopt;
  logf(marshalFailed ? "[NH-CDP] cdp.command marshal failed: id=%d err=%v"
                     : "[NH-CDP] cdp.command write failed: id=%d err=%v",
       c.id, writeErr);
  dropPending(c.id);
  return httpserver::PlainError(500, base::Sprintf("write error: %v", writeErr));
}

// awaitAnswer waits for the plugin's answer to the command and replies with it; a plugin that does
// not answer in time fails its session, and a failed health check too.
httpserver::Response Server::awaitAnswer(cdpCall& c, const base::Context& caller) {
  logf("[NH-CDP] waiting for cdp.response: id=%d method=%s", c.id, c.method);
  switch (waitSignal(clock(), c.entry->ready, opts_.CDPResponseTimeout, caller)) {
    case waitOutcome::callerGone:
      dropPending(c.id);
      logf("[NH-CDP] caller disconnected: id=%d method=%s session=%s", c.id, c.method, c.sid);
      return httpserver::Response{.Abandon = true};
    case waitOutcome::timedOut:
      logf("[NH-CDP] TIMEOUT waiting for cdp.response: id=%d method=%s elapsed=%s", c.id, c.method,
           base::FormatDuration(clock().Now() - c.start));
      failSession(c.sid, c.ready, base::Sprintf("response timeout: id=%d method=%s", c.id, c.method));
      dropPending(c.id);
      return cdpReply(
          504,
          CDPResponse{.ID = c.id,
                      .Error = CDPError{.Code = CodePluginTimeout,
                                        .Message = base::Sprintf(
                                            "quillo-nmhost: timeout waiting for plugin response: "
                                            "id=%d method=%s; underlying command may still be running",
                                            c.id, c.method)}},
          "plugin timeout response");
    case waitOutcome::fired:
      break;
  }
  const CDPResponse& got = c.entry->resp;
  logf("[NH-CDP] got cdp.response: id=%d method=%s elapsed=%s", c.id, c.method,
       base::FormatDuration(clock().Now() - c.start));
  if (got.Error) {
    logf("[NH-CDP] command error: id=%d method=%s session=%s code=%d message=%q", c.id, c.method, c.sid,
         got.Error->Code, got.Error->Message);
    if (c.method == "Browser.getVersion" && got.Error->Code != CodeSessionEnded &&
        got.Error->Message != "user_stop") {
      failSession(c.sid, c.ready,
                  base::Sprintf("health check failed: id=%d method=%s code=%d message=%s", c.id, c.method,
                                got.Error->Code, got.Error->Message));
    }
    return cdpReply(200, CDPResponse{.ID = c.id, .Error = got.Error}, "error response");
  }
  return cdpReply(200, CDPResponse{.ID = c.id, .Result = got.Result}, "success response");
}

httpserver::Response Server::handleSessionEnd(httpserver::Request& req) {
  if (req.Method != "POST") return methodNotAllowed();
  sessionEndRequest in;
  if (base::Error err = decodeFirstValue(req.ReadBody(kMaxRequestBody), in)) {
    return httpserver::PlainError(400, base::Sprintf("bad request: %v", err));
  }
  if (in.SessionID.empty()) return httpserver::PlainError(400, "session_id is required");
  const std::string reason = in.Reason.empty() ? "session_complete" : in.Reason;
  logf("[NH-CDP] session_end: session=%s group=%s reason=%s", in.SessionID, in.GroupID, reason);
  {
    base::Error err, marshalErr;
    {
      std::lock_guard l(mu_);
      auto body = base::record::Marshal(
          NMOutbound{.Type = "session_end", .SessionID = in.SessionID, .GroupID = in.GroupID, .Reason = reason});
      if (!body) {
        marshalErr = body.error();
      } else {
        err = stdout_ ? WriteNM(*stdout_, *body) : base::New("write header: no frame writer");
      }
    }
    if (marshalErr) {
      logf("[NH-CDP] session_end marshal failed: %v", marshalErr);
      return httpserver::PlainError(500, base::Sprintf("marshal error: %v", marshalErr));
    }
    if (err) logf("[NH-CDP] session_end send failed: %v", err);
  }
  {
    std::lock_guard l(sessionsMu_);
    sessions_.erase(in.SessionID);
    failedSessions_.erase(in.SessionID);
    internal::RemoveFirst(sessionOrder_, in.SessionID);
  }
  {
    std::lock_guard l(endedSessionsMu_);
    endedSessions_.erase(in.SessionID);
  }
  auto out = encodeReply(200, sessionEndResponse{});
  if (!out) {
    logf("[NH-HTTP] encode session_end response: %v", out.error());
    return httpserver::Response{};
  }
  return *out;
}

}  // namespace quillo::internal::nativehost
