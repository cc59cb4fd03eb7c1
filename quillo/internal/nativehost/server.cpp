#include "quillo/internal/nativehost/server.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/time.h"
#include "quillo/core/applog/plain_logger.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"

namespace quillo::internal::nativehost {

namespace {

constexpr base::Duration kHeartbeatInterval = std::chrono::seconds(15);
constexpr base::Duration kPongLimit = std::chrono::seconds(60);
constexpr base::Duration kDefaultCDPResponseTimeout = std::chrono::seconds(25);

}  // namespace

namespace internal {

int64_t UnixNanos(base::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void RemoveFirst(std::vector<std::string>& order, const std::string& id) {
  auto it = std::find(order.begin(), order.end(), id);
  if (it != order.end()) order.erase(it);
}

}  // namespace internal


struct Server::pendingEntry {
  // ready fires once resp holds the answer; only the side that took the entry out of pending_
  // writes it, so there is one writer and it never waits.
  base::Signal ready;
  CDPResponse resp;
  std::string sessionID;
};

Server::Server(ServerOptions opts) : opts_(std::move(opts)) {
  if (opts_.CDPResponseTimeout <= base::Duration::zero()) opts_.CDPResponseTimeout = kDefaultCDPResponseTimeout;
  lastPongAt_.store(internal::UnixNanos(clock().Now()));
}

Server::~Server() = default;

const base::Clock& Server::clock() const { return opts_.Clock ? *opts_.Clock : base::RealClock(); }

void Server::log(std::string_view line) const {
  if (opts_.Log) return opts_.Log(line);
  core::applog::StandardPlainLogger().Print(line);
}

base::Duration Server::sinceLastPong() const {
  return base::Duration(internal::UnixNanos(clock().Now()) - lastPongAt_.load());
}

void Server::MarkPluginConnected(bool connected) {
  if (connected) lastPongAt_.store(internal::UnixNanos(clock().Now()));
  pluginConnected_.store(connected);
}

bool Server::IsPluginConnected() const { return pluginConnected_.load() && sinceLastPong() <= kPongLimit; }

base::Error Server::writeMessage(const NMOutbound& msg, std::string_view what) {
  std::lock_guard l(mu_);
  auto body = base::record::Marshal(msg);
  if (!body) return base::Errorf("marshal %s: %w", what, body.error());
  if (!stdout_) return base::New("write header: no frame writer");
  return WriteNM(*stdout_, *body);
}

base::Error Server::SendConnect() { return writeMessage(NMOutbound{.Type = "connect"}, "connect"); }

base::Error Server::SendSessionStart(const std::string& sessionID, const std::string& groupID, const std::string& brief) {
  return writeMessage(NMOutbound{.Type = "session_start", .SessionID = sessionID, .GroupID = groupID, .Brief = brief},
                      "session_start");
}

void Server::StartHeartbeatWithContext(const base::Context& ctx) {
  for (;;) {
    if (clock().Sleep(ctx, kHeartbeatInterval)) return;
    if (ctx.Err()) return;
    if (!pluginConnected_.load()) continue;  // pings only while connected
    base::Error err;
    {
      std::unique_lock l(mu_);
      auto body = base::record::Marshal(NMOutbound{.Type = "ping"});
      if (!body) {
        l.unlock();
        logf("[NH-HB] ping marshal failed: %v", body.error());
        pluginConnected_.store(false);
        continue;
      }
      err = stdout_ ? WriteNM(*stdout_, *body) : base::New("write header: no frame writer");
    }
    if (err) {
      logf("[NH-HB] ping send failed: %v", err);
      pluginConnected_.store(false);
      continue;
    }
    base::Duration age = sinceLastPong();
    if (age > kPongLimit) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(age + std::chrono::milliseconds(500));
      logf("[NH-HB] plugin unresponsive (last pong %s ago), marking disconnected", base::FormatDuration(secs));
      pluginConnected_.store(false);
    }
  }
}

void Server::HandleMessage(const NMInbound& msg) {
  const std::string& t = msg.Type;
  if (t == "pong") {
    lastPongAt_.store(internal::UnixNanos(clock().Now()));
    if (!pluginConnected_.exchange(true)) log("[NH-HB] plugin reconnected (pong received after disconnect)");
  } else if (t == "status") {
    handleStatus(msg);
  } else if (t == "cdp.response") {
    logf("[NH-MSG] cdp.response: id=%v session=%s", msg.ID, msg.SessionID);
    handleCDPResponse(msg);
  } else if (t == "session_end") {
    handlePluginSessionEnd(msg);
  } else if (t == "cdp.event") {
    logf("[NH-MSG] cdp.event: method=%s session=%s", msg.Method, msg.SessionID);
  } else if (t == "error") {
    logf("[NH-MSG] Plugin error: code=%s message=%s session=%s fatal=%v", msg.Code,
         diagnosticlog::SafeText(msg.Message), msg.SessionID, msg.Fatal);
  } else {
    logf("[NH-MSG] Unknown message type: %s", t);
  }
}

bool Server::hasPendingSessionStart() const {
  std::lock_guard l(sessionsMu_);
  return std::any_of(sessions_.begin(), sessions_.end(), [](const auto& s) { return !s.second.Fired(); });
}

void Server::handleStatus(const NMInbound& msg) {
  if (msg.State != "accepted") {
    logf("[NH-MSG] Plugin status: state=%s", msg.State);
    return;
  }
  MarkPluginConnected(true);
  if (!msg.SessionID.empty()) {
    bool known = false;
    {
      std::lock_guard l(sessionsMu_);
      auto it = sessions_.find(msg.SessionID);
      if (it != sessions_.end()) {
        known = true;
        it->second.Fire();  // firing a fired signal changes nothing
        internal::RemoveFirst(sessionOrder_, msg.SessionID);
      }
    }
    if (known) logf("[NH-MSG] session ready: %s", msg.SessionID);
    return;
  }
  if (hasPendingSessionStart()) {
    std::string confirmed;
    {
      std::lock_guard l(sessionsMu_);
      for (auto it = sessionOrder_.begin(); it != sessionOrder_.end(); ++it) {
        auto s = sessions_.find(*it);
        if (s == sessions_.end() || s->second.Fired()) continue;
        s->second.Fire();
        confirmed = *it;
        sessionOrder_.erase(it);
        break;
      }
    }
    if (!confirmed.empty()) logf("[NH-MSG] session ready (legacy, no session_id): %s", confirmed);
    return;
  }
  log("[NH-MSG] Plugin connected (status: accepted)");
}

void Server::handleCDPResponse(const NMInbound& msg) {
  if (!msg.ID) return;
  const int64_t id = *msg.ID;
  std::shared_ptr<pendingEntry> entry;
  size_t left = 0;
  {
    std::lock_guard l(pendingMu_);
    auto it = pending_.find(id);
    if (it != pending_.end()) {
      entry = std::move(it->second);
      pending_.erase(it);
    } else {
      left = pending_.size();
    }
  }
  if (!entry) {
    logf("[NH-CDP] response for unknown id: %d (pending_count=%d)", id, left);
    return;
  }
  entry->resp = CDPResponse{.ID = id};
  if (!msg.Error.empty()) {
    entry->resp.Error = msg.ParseError();
  } else {
    entry->resp.Result = msg.Result;
  }
  entry->ready.Fire();
  logf("[NH-CDP] response dispatched: id=%d", id);
}

void Server::handlePluginSessionEnd(const NMInbound& msg) {
  const std::string& sid = msg.SessionID;
  logf("[NH-MSG] session_end from plugin: session=%s reason=%s", sid, diagnosticlog::SafeText(msg.Reason));
  std::vector<std::pair<int64_t, std::shared_ptr<pendingEntry>>> failed;
  {
    std::lock_guard l(pendingMu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second->sessionID == sid) {
        failed.emplace_back(it->first, std::move(it->second));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [id, entry] : failed) {
    entry->resp = CDPResponse{
        .ID = id,
        .Error = CDPError{.Code = CodeSessionEnded, .Message = base::Sprintf("session ended by plugin: %s", msg.Reason)}};
    entry->ready.Fire();
  }
  {
    std::lock_guard l(sessionsMu_);
    sessions_.erase(sid);
    internal::RemoveFirst(sessionOrder_, sid);
  }
  {
    std::lock_guard l(sessionsMu_);
    failedSessions_.erase(sid);
  }
  std::lock_guard l(endedSessionsMu_);
  endedSessions_[sid] = msg.Reason;
}

void Server::failSession(const std::string& sessionID, const base::Signal& ready, const std::string& reason) {
  std::lock_guard l(sessionsMu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end() || !(it->second == ready)) return;  // ended or started anew meanwhile
  failedSessions_[sessionID] = reason;
}

size_t Server::pendingCount() const {
  std::lock_guard l(pendingMu_);
  return pending_.size();
}

bool Server::sessionFailed(const std::string& sessionID) const {
  std::lock_guard l(sessionsMu_);
  return failedSessions_.contains(sessionID);
}

std::optional<std::string> Server::endedReason(const std::string& sessionID) const {
  std::lock_guard l(endedSessionsMu_);
  auto it = endedSessions_.find(sessionID);
  if (it == endedSessions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quillo::internal::nativehost
