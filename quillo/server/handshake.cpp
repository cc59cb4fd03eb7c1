// The initialize gate: a connection is served only after initialize was answered successfully
// and the client confirmed with initialized.
#include <chrono>

#include "base/clock.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "quillo/core/telemetry/outbound.h"
#include "quillo/core/telemetry/reporter.h"
#include "quillo/internal/errors/errors.h"
#include "quillo/protocol/codec.h"
#include "quillo/protocol/notifications.h"
#include "quillo/server/app_server.h"

namespace quillo::server {

namespace diag = internal::diagnosticlog;
using State = connectionHandshakeState;

std::string_view capabilityForServerRequest(std::string_view method) {
  if (method == "bash/auth") return "bash_approval";
  if (method == "timer/task") return "timer_task";
  if (method == "auth/refresh") return "auth_refresh";
  if (method == "skill/confirm" || method == "skill/list_context") return "skill_management";
  return {};
}

void AppServer::registerConnectionHandshake(const std::string& connID) {
  std::lock_guard g(handshakeMu_);
  handshakes_[connID] = connectionHandshake{};
}

bool AppServer::beginInitialize(const std::string& connID) {
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  if (it == handshakes_.end() || it->second.state != State::handshakeAwaitingInitialize) return false;
  it->second.state = State::handshakeInitializing;
  return true;
}

void AppServer::recordInitializeCapabilities(const std::string& connID, std::string_view params) {
  protocol::InitializeRequest req;
  if (protocol::Unmarshal(params, req)) return;
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  if (it == handshakes_.end() || it->second.state != State::handshakeInitializing) return;
  it->second.capabilities = req.Capabilities;
}

void AppServer::finishInitialize(const std::string& connID, bool success) {
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  if (it == handshakes_.end() || it->second.state != State::handshakeInitializing) return;
  if (success) {
    it->second.state = State::handshakeAwaitingInitialized;
  } else {
    it->second = connectionHandshake{};
  }
}

bool AppServer::completeInitialize(const std::string& connID) {
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  if (it == handshakes_.end() || it->second.state != State::handshakeAwaitingInitialized) return false;
  it->second.state = State::handshakeReady;
  return true;
}

bool AppServer::connectionReady(const std::string& connID) const {
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  return it != handshakes_.end() && it->second.state == State::handshakeReady;
}

bool AppServer::connectionSupportsServerRequest(const std::string& connID, std::string_view method) const {
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  if (it == handshakes_.end() || it->second.state != State::handshakeReady) return false;
  const auto& caps = it->second.capabilities;
  std::string_view cap = capabilityForServerRequest(method);
  if (cap == "bash_approval") return caps.BashApproval;
  if (cap == "timer_task") return caps.TimerTask;
  if (cap == "auth_refresh") return caps.AuthRefresh;
  if (cap == "skill_management") return caps.SkillManagement;
  return true;
}

std::optional<connectionHandshake> AppServer::handshakeOf(const std::string& connID) const {
  std::lock_guard g(handshakeMu_);
  auto it = handshakes_.find(connID);
  if (it == handshakes_.end()) return std::nullopt;
  return it->second;
}

void AppServer::removeConnectionHandshake(const std::string& connID) {
  std::lock_guard g(handshakeMu_);
  handshakes_.erase(connID);
}

bool AppServer::admitIncoming(const base::Context& ctx, transport::Connection& conn,
                              const protocol::JSONRPCMessage& msg) {
  const std::string id = conn.ID();
  if (msg.Method.empty()) return true;
  if (!msg.ID.empty()) {
    if (msg.Method == "initialize") {
      if (beginInitialize(id)) {
        recordInitializeCapabilities(id, msg.Params);
        return true;
      }
    } else if (connectionReady(id)) {
      return true;
    }
    sendHandshakeError(ctx, conn, msg.ID, msg.Method,
                       internal::errors::NewHandshakeErrorSpec(msg.Method == "initialize"
                                                                   ? internal::errors::HandshakeAlreadyInitialized
                                                                   : internal::errors::HandshakeNotInitialized));
    return false;
  }
  if (msg.Method == "initialize") return false;
  if (msg.Method == "initialized") {
    if (completeInitialize(id)) sendInitialAccountUpdated(ctx, id);
    return false;
  }
  return connectionReady(id);
}

void AppServer::sendHandshakeError(const base::Context& ctx, transport::Connection& conn,
                                   std::string_view rawID, std::string_view method,
                                   const internal::errors::RPCErrorSpec& spec) {
  protocol::JSONRPCMessage resp = protocol::NewErrorResponse(rawID.empty() ? std::string_view("null") : rawID,
                                                             internal::errors::NewRPCError(spec));
  const base::Time sending = clock().Now();
  base::Error err = conn.Send(resp);
  if (parts_.Metrics) {
    // A refused request is answered at once: it took no time before its answer.
    core::telemetry::RecordRPCResponse(parts_.Metrics.get(), method, TransportLabel(parts_.Transport.get()), {},
                                       clock().Now() - sending, &*resp.Error, static_cast<bool>(err));
  }
  if (err) {
    withContext(ctx)
        ->WithFields({"conn_id", conn.ID(), "err", diag::SafeError(err)})
        ->Error("app-server: send handshake error failed");
  }
}

void AppServer::sendInitialAccountUpdated(const base::Context& ctx, const std::string& connID) {
  auto state = parts_.Processor->CurrentAccountUpdatedNotification();
  if (!state) return;
  auto note = protocol::NewNotification("account/updated", *state);
  if (!note) {
    withContext(ctx)
        ->WithFields({"conn_id", connID, "err", diag::SafeError(note.error())})
        ->Error("app-server: marshal initial account state failed");
    return;
  }
  (void)protocol::AttachCreateTime(&*note, base::UnixMilli(clock().Now()));
  if (base::Error err = connMgr_.SendToConnection(connID, *note)) {
    withContext(ctx)
        ->WithFields({"conn_id", connID, "err", diag::SafeError(err)})
        ->Error("app-server: send initial account state failed");
  }
}

}  // namespace quillo::server
