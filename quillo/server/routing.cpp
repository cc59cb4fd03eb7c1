// Outgoing routing and the table of pending client requests.
#include "base/fmt.h"
#include "base/json.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/reporter.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/server/app_server.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"

namespace quillo::server {

namespace diag = internal::diagnosticlog;

namespace {

// sessionIDOfResult reads the text member session_id of an encoded result object.
std::string sessionIDOfResult(std::string_view raw) {
  auto members = base::json::Members(raw);
  if (!members) return {};
  std::string out;
  for (const auto& m : *members) {
    if (m.key != "session_id" || m.value.empty() || m.value.front() != '"') continue;
    if (auto text = base::json::Unquote(m.value)) out = std::move(*text);
  }
  return out;
}

// cut keeps a logged identifier short.
std::string cut(std::string_view s) { return rer_over::pkg::diagnosticlog::truncate(s, 128); }

const base::Error& errOriginUnavailable() {
  static const base::Error e = base::New("server request origin unavailable");
  return e;
}
const base::Error& errCapabilityUnavailable() {
  static const base::Error e = base::New("server request client capability unavailable");
  return e;
}

}  // namespace

const base::Error& errOriginDisconnected() {
  static const base::Error e = base::New("server request origin disconnected");
  return e;
}

void AppServer::trackIncoming(const std::string& connID, const protocol::JSONRPCMessage& msg) {
  // The identity was read when the line was parsed.
  std::string session = protocol::IdentityOf(msg).SessionID;
  if (!msg.Method.empty() && !msg.ID.empty()) {
    std::lock_guard g(requestMu_);
    requests_[msg.ID].push_back(pendingClientRequest{connID, msg.Method, clock().Now(),
                                                     msg.Method == "run/start" ? session : std::string()});
  }
  // The sender of run/start becomes the run origin only when its run has started, that is when
  // the successful response passes back (routeResponse): a refused run/start must not take the
  // session's server requests away from the connection whose run is active.
  if (!session.empty()) connMgr_.BindSession(connID, session);
}

std::optional<pendingClientRequest> AppServer::takePendingRequest(std::string_view rawID,
                                                                  std::string_view connID) {
  std::lock_guard g(requestMu_);
  auto it = requests_.find(rawID);
  if (it == requests_.end()) return std::nullopt;
  auto& list = it->second;
  auto pick = list.begin();
  if (!connID.empty()) {
    pick = std::find_if(list.begin(), list.end(),
                        [&](const pendingClientRequest& r) { return r.connID == connID; });
    if (pick == list.end()) return std::nullopt;
  }
  pendingClientRequest rec = std::move(*pick);
  list.erase(pick);
  if (list.empty()) requests_.erase(it);
  ++answersBeingWritten_;  // until answerWritten: its connection must stay open for it
  return rec;
}

void AppServer::forgetConnectionRequests(const std::string& connID) {
  std::lock_guard g(requestMu_);
  for (auto it = requests_.begin(); it != requests_.end();) {
    std::erase_if(it->second, [&](const pendingClientRequest& r) { return r.connID == connID; });
    it = it->second.empty() ? requests_.erase(it) : std::next(it);
  }
  requestsChanged_.notify_all();
}

void AppServer::answerWritten() {
  std::lock_guard g(requestMu_);
  --answersBeingWritten_;
  requestsChanged_.notify_all();
}

size_t AppServer::pendingRequestCount() const {
  std::lock_guard g(requestMu_);
  size_t n = 0;
  for (const auto& [_, l] : requests_) n += l.size();
  return n;
}

void AppServer::bindSessionFromStartResponse(const std::string& connID,
                                             const protocol::JSONRPCMessage& response) {
  std::string session = sessionIDOfResult(response.Result);
  if (!session.empty()) connMgr_.BindSession(connID, session);
}

void AppServer::routeOutgoing(const base::Context& ctx, protocol::JSONRPCMessage msg) {
  if (msg.Method.empty() && !msg.ID.empty()) {
    routeResponse(ctx, msg);
  } else {
    routeRequestOrNotification(ctx, msg);
  }
}

void AppServer::routeResponse(const base::Context&, const protocol::JSONRPCMessage& msg) {
  // A response that names its connection is matched on (connection, id), so that two connections
  // using the same id each get their own answer.
  std::string_view conn = !msg.RouteConnectionID.empty() ? std::string_view(msg.RouteConnectionID)
                                                         : std::string_view(msg.OriginConnectionID);
  auto rec = takePendingRequest(msg.ID, conn);
  if (!rec) {
    withFields({"component", "rpc", "operation", "response.send", "stage", "find_origin", "rpc_request_id",
                diag::SafeRequestID(msg.ID)})
        ->Warn("RPC response has no pending request origin");
    return;
  }
  const bool failed = msg.Error.has_value();
  if (rec->method == "initialize") finishInitialize(rec->connID, !failed);
  if (rec->method == "session/start") bindSessionFromStartResponse(rec->connID, msg);
  if (rec->method == "run/start" && !failed && !rec->sessionID.empty()) {
    connMgr_.SetRunOrigin(rec->sessionID, rec->connID);
  }
  const base::Time sending = clock().Now();
  base::Error err = connMgr_.SendToConnection(rec->connID, msg);
  if (parts_.Metrics) {
    const base::Time sent = clock().Now();
    core::telemetry::RecordRPCResponse(parts_.Metrics.get(), rec->method, TransportLabel(parts_.Transport.get()),
                                       sending - rec->startedAt, sent - sending,
                                       msg.Error ? &*msg.Error : nullptr, static_cast<bool>(err));
  }
  answerWritten();
  // A peer that closed its output was logged once by its transport.
  if (err && !base::Is(err, transport::ErrOutputClosed)) {
    withFields({"component", "rpc", "operation", "response.send", "stage", "write_response", "connection_id",
                rec->connID, "rpc_method", rec->method, "rpc_request_id", diag::SafeRequestID(msg.ID),
                "error_kind", diag::ErrorKind(err), "err", diag::SafeError(err)})
        ->Error("RPC response delivery failed");
  }
}

void AppServer::routeRequestOrNotification(const base::Context& ctx, const protocol::JSONRPCMessage& msg) {
  // A server request is written under the delivery step of the server requests' table, which keeps
  // its correlation.
  if (!msg.Method.empty() && !msg.ID.empty()) {
    parts_.Processor->DeliverServerRequest(
        msg.ID, [&](const core::methods::serverrequests::Bind& bind) { return routeMessage(ctx, msg, bind); });
    return;
  }
  (void)routeMessage(ctx, msg, nullptr);
}

base::Error AppServer::routeMessage(const base::Context& ctx, const protocol::JSONRPCMessage& msg,
                                    const core::methods::serverrequests::Bind& bind) {
  if (!msg.RouteConnectionID.empty()) {
    if (bind) bind(msg.RouteConnectionID);
    if (base::Error err = connMgr_.SendToConnection(msg.RouteConnectionID, msg)) {
      if (base::Is(err, transport::ErrOutputClosed)) return errOriginDisconnected();
      withFields({"component", "rpc", "operation", "message.send", "stage", "write_targeted_message",
                  "connection_id", msg.RouteConnectionID, "rpc_method", msg.Method, "rpc_request_id",
                  diag::SafeRequestID(msg.ID), "error_kind", diag::ErrorKind(err), "err",
                  diag::SafeError(err)})
          ->Error("targeted message delivery failed");
      return errOriginDisconnected();
    }
    return {};
  }
  if (msg.RouteSessionID.empty()) {
    logPartialBroadcast(ctx, "all", msg, connMgr_.SendToAllStats(msg));
    return {};
  }
  if (msg.RouteToRunOrigin) {
    auto origin = connMgr_.GetRunOrigin(msg.RouteSessionID);
    if (!origin) {
      withContext(ctx)
          ->WithFields({"session_id", cut(msg.RouteSessionID)})
          ->Error("app-server: route server request to run origin: no turn origin");
      return errOriginUnavailable();
    }
    std::string_view cap = capabilityForServerRequest(msg.Method);
    if (!cap.empty() && !connectionSupportsServerRequest(*origin, msg.Method)) {
      withContext(ctx)
          ->WithFields(
              {"session_id", cut(msg.RouteSessionID), "conn_id", *origin, "capability", std::string(cap)})
          ->Error(base::Sprintf("app-server: route %s to run origin: client did not advertise capability",
                                msg.Method));
      return errCapabilityUnavailable();
    }
    if (bind) bind(*origin);
    if (base::Error err = connMgr_.SendToConnection(*origin, msg)) {
      if (base::Is(err, transport::ErrOutputClosed)) return errOriginDisconnected();
      withFields({"session_id", cut(msg.RouteSessionID), "conn_id", *origin, "err", diag::SafeError(err)})
          ->Error("app-server: route server request to run origin: send failed");
      return errOriginDisconnected();
    }
    return {};
  }
  logPartialBroadcast(ctx, "session", msg, connMgr_.BroadcastToSessionStats(msg.RouteSessionID, msg));
  return {};
}

void AppServer::logPartialBroadcast(const base::Context& ctx, std::string_view scope,
                                    const protocol::JSONRPCMessage& msg,
                                    const core::connections::DeliveryStats& st) {
  if (!st.PartiallyDelivered()) {
    broadcastFailureCount_.store(0);
    return;
  }
  const uint64_t n = broadcastFailureCount_.fetch_add(1) + 1;
  if ((n & (n - 1)) != 0) return;
  withContext(ctx)
      ->WithFields({"component", "rpc", "operation", "message.broadcast", "scope", std::string(scope),
                    "rpc_method", cut(msg.Method), "target_count", st.TargetCount, "sent_count", st.SentCount,
                    "closed_count", st.ClosedCount, "send_failed_count", st.FailedCount,
                    "consecutive_failures", static_cast<int64_t>(n)})
      ->Warn("message broadcast partially delivered");
}

}  // namespace quillo::server
