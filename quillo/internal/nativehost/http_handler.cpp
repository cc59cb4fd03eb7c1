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

  auto reply = [&](int status, const CDPResponse& r, std::string_view what) {
    auto out = encodeReply(status, r);
    if (!out) {
      logf("[NH-CDP] encode %s: %v", what, out.error());
      return httpserver::Response{.Status = status};
    }
    return *out;
  };

  if (!IsPluginConnected()) {
    log("[NH-CDP] rejected: plugin not connected");
    return reply(503, CDPResponse{.Error = CDPError{.Code = CodeNotConnected, .Message = "plugin not connected"}},
                 "disconnected response");
  }

  const std::string sid =
      !in.SessionID.empty() ? in.SessionID : base::Sprintf("session-%d", internal::UnixNanos(clock().Now()));
  if (auto refused = rejectFailedSession(sid)) return *refused;
  {
    std::optional<std::string> ended;
    {
      std::lock_guard l(endedSessionsMu_);
      auto it = endedSessions_.find(sid);
      if (it != endedSessions_.end()) ended = it->second;
    }
    if (ended) {
      logf("[NH-CDP] rejected: session ended by plugin: %s reason=%s", sid, *ended);
      return reply(200,
                   CDPResponse{.Error = CDPError{.Code = CodeSessionEnded,
                                                 .Message = base::Sprintf("session ended by plugin: %s", *ended)}},
                   "ended-session response");
    }
  }

  const int64_t id = nextID_.fetch_add(1) + 1;
  const base::Time start = clock().Now();
  auto elapsed = [&] { return base::FormatDuration(clock().Now() - start); };
  auto entry = std::make_shared<pendingEntry>();
  entry->sessionID = sid;
  {
    std::lock_guard l(pendingMu_);
    pending_[id] = entry;
  }

  base::Signal ready;
  bool created = false;
  {
    std::lock_guard l(sessionsMu_);
    auto it = sessions_.find(sid);
    if (it != sessions_.end()) {
      ready = it->second;
    } else {
      {
        std::lock_guard e(endedSessionsMu_);
        endedSessions_.erase(sid);
      }
      sessions_.emplace(sid, ready);
      sessionOrder_.push_back(sid);
      created = true;
    }
  }
  if (created) {
    const std::string brief = in.Brief.empty() ? std::string(DefaultBrief) : in.Brief;
    if (base::Error sendErr = SendSessionStart(sid, in.GroupID, brief)) {
      logf("[quillo-nmhost] WARN: failed to send session_start: %v", sendErr);
      ready.Fire();  // the command is tried all the same
    } else {
      logf("[quillo-nmhost] session_start sent: %s group=%s brief=%s", sid, in.GroupID, brief);
    }
  }

  switch (waitSignal(clock(), ready, kSessionReadyTimeout, req.Context())) {
    case waitOutcome::callerGone:
      dropPending(id);
      return httpserver::Response{.Abandon = true};
    case waitOutcome::timedOut: {
      logf("[NH-CDP] TIMEOUT waiting for session_ready: id=%d method=%s session=%s elapsed=%s", id, in.Method, sid,
           elapsed());
      dropPending(id);
      {
        std::lock_guard l(sessionsMu_);
        sessions_.erase(sid);
        internal::RemoveFirst(sessionOrder_, sid);
      }
      return reply(504,
                   CDPResponse{.ID = id,
                               .Error = CDPError{.Code = CodeSessionReadyTimeout,
                                                 .Message = "quillo-nmhost: timeout waiting for session ready"}},
                   "session-ready timeout response");
    }
    case waitOutcome::fired:
      break;
  }
  if (req.Context().Err()) {
    dropPending(id);
    return httpserver::Response{.Abandon = true};
  }
  if (auto refused = rejectFailedSession(sid)) {
    dropPending(id);
    return *refused;
  }

  NMOutbound cmd{.Type = "cdp.command",
                 .SessionID = sid,
                 .GroupID = in.GroupID,
                 .ID = id,
                 .Method = in.Method,
                 .Params = in.Params,
                 .Brief = in.Brief};
  logf("[NH-CDP] sending cdp.command: id=%d method=%s session=%s brief=%s", id, in.Method, sid, in.Brief);
  {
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
    if (writeErr) {
      logf(marshalFailed ? "[NH-CDP] cdp.command marshal failed: id=%d err=%v" : "[NH-CDP] cdp.command write failed: id=%d err=%v",
           id, writeErr);
      dropPending(id);
      return httpserver::PlainError(500, base::Sprintf("write error: %v", writeErr));
    }
  }

  logf("[NH-CDP] waiting for cdp.response: id=%d method=%s", id, in.Method);
  switch (waitSignal(clock(), entry->ready, opts_.CDPResponseTimeout, req.Context())) {
    case waitOutcome::callerGone:
      dropPending(id);
      logf("[NH-CDP] caller disconnected: id=%d method=%s session=%s", id, in.Method, sid);
      return httpserver::Response{.Abandon = true};
    case waitOutcome::timedOut:
      logf("[NH-CDP] TIMEOUT waiting for cdp.response: id=%d method=%s elapsed=%s", id, in.Method, elapsed());
      failSession(sid, ready, base::Sprintf("response timeout: id=%d method=%s", id, in.Method));
      dropPending(id);
      return reply(
          504,
          CDPResponse{.ID = id,
                      .Error = CDPError{.Code = CodePluginTimeout,
                                        .Message = base::Sprintf("quillo-nmhost: timeout waiting for plugin response: "
                                                                 "id=%d method=%s; underlying command may still be running",
                                                                 id, in.Method)}},
          "plugin timeout response");
    case waitOutcome::fired:
      break;
  }
  const CDPResponse& got = entry->resp;
  logf("[NH-CDP] got cdp.response: id=%d method=%s elapsed=%s", id, in.Method, elapsed());
  if (got.Error) {
    logf("[NH-CDP] command error: id=%d method=%s session=%s code=%d message=%q", id, in.Method, sid, got.Error->Code,
         got.Error->Message);
    if (in.Method == "Browser.getVersion" && got.Error->Code != CodeSessionEnded && got.Error->Message != "user_stop") {
      failSession(sid, ready,
                  base::Sprintf("health check failed: id=%d method=%s code=%d message=%s", id, in.Method,
                                got.Error->Code, got.Error->Message));
    }
    return reply(200, CDPResponse{.ID = id, .Error = got.Error}, "error response");
  }
  return reply(200, CDPResponse{.ID = id, .Result = got.Result}, "success response");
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
