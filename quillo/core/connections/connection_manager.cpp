#include "quillo/core/connections/connection_manager.h"

#include <algorithm>
#include <mutex>

#include "base/fmt.h"

namespace quillo::core::connections {

void ConnectionManager::Add(transport::ConnectionPtr conn) {
  if (!conn) return;
  std::string id = conn->ID();
  std::unique_lock l(mu_);
  connections_[std::move(id)] = std::move(conn);
}

void ConnectionManager::Remove(const std::string& connID) {
  std::unique_lock l(mu_);
  connections_.erase(connID);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    std::erase(it->second.conns, connID);
    if (it->second.origin == connID) it->second.origin.reset();
    it = it->second.empty() ? sessions_.erase(it) : std::next(it);
  }
}

void ConnectionManager::BindSession(const std::string& connID, const std::string& sessionID) {
  std::unique_lock l(mu_);
  std::vector<std::string>& conns = sessions_[sessionID].conns;
  auto at = std::lower_bound(conns.begin(), conns.end(), connID);
  if (at == conns.end() || *at != connID) conns.insert(at, connID);
}

void ConnectionManager::UnbindSession(const std::string& connID, const std::string& sessionID) {
  std::unique_lock l(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return;
  std::erase(it->second.conns, connID);
  if (it->second.empty()) sessions_.erase(it);
}

void ConnectionManager::ClearSessionAssociations() {
  std::unique_lock l(mu_);
  sessions_.clear();
}

void ConnectionManager::SetRunOrigin(const std::string& sessionID, const std::string& connID) {
  std::unique_lock l(mu_);
  sessions_[sessionID].origin = connID;
}

std::optional<std::string> ConnectionManager::GetRunOrigin(const std::string& sessionID) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.origin;
}

transport::ConnectionPtr ConnectionManager::GetConnection(const std::string& connID) const {
  std::shared_lock l(mu_);
  auto it = connections_.find(connID);
  return it == connections_.end() ? nullptr : it->second;
}

size_t ConnectionManager::ActiveConnections() const {
  std::shared_lock l(mu_);
  return connections_.size();
}

size_t ConnectionManager::SessionConnectionCount(const std::string& sessionID) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(sessionID);
  return it == sessions_.end() ? 0 : it->second.conns.size();
}

base::Error ConnectionManager::SendToConnection(const std::string& connID,
                                                const protocol::JSONRPCMessage& msg) const {
  transport::ConnectionPtr conn = GetConnection(connID);
  if (!conn) return base::Errorf("connection not found: %s", connID);
  if (conn->IsClosed()) return base::Errorf("connection is closed: %s", connID);
  return conn->Send(msg);
}

base::Error ConnectionManager::SendToRunOrigin(const std::string& sessionID,
                                               const protocol::JSONRPCMessage& msg) const {
  std::optional<std::string> origin = GetRunOrigin(sessionID);
  if (!origin) return base::Errorf("no turn origin for session: %s", sessionID);
  return SendToConnection(*origin, msg);
}

DeliveryStats ConnectionManager::deliver(const std::vector<std::string>& ids,
                                         const protocol::JSONRPCMessage& msg) const {
  DeliveryStats st;
  st.TargetCount = static_cast<int64_t>(ids.size());
  for (const auto& id : ids) {
    transport::ConnectionPtr conn = GetConnection(id);
    if (!conn || conn->IsClosed()) {
      st.ClosedCount++;
      continue;
    }
    if (conn->Send(msg)) {
      st.FailedCount++;
    } else {
      st.SentCount++;
    }
  }
  return st;
}

DeliveryStats ConnectionManager::BroadcastToSessionStats(const std::string& sessionID,
                                                         const protocol::JSONRPCMessage& msg) const {
  std::vector<std::string> ids;
  {
    std::shared_lock l(mu_);
    auto it = sessions_.find(sessionID);
    if (it == sessions_.end()) return {};
    ids = it->second.conns;
  }
  return deliver(ids, msg);
}

int64_t ConnectionManager::BroadcastToSession(const std::string& sessionID,
                                              const protocol::JSONRPCMessage& msg) const {
  return BroadcastToSessionStats(sessionID, msg).SentCount;
}

DeliveryStats ConnectionManager::SendToAllStats(const protocol::JSONRPCMessage& msg) const {
  std::vector<std::string> ids;
  {
    std::shared_lock l(mu_);
    ids.reserve(connections_.size());
    for (const auto& [id, _] : connections_) ids.push_back(id);
  }
  return deliver(ids, msg);
}

int64_t ConnectionManager::SendToAll(const protocol::JSONRPCMessage& msg) const {
  return SendToAllStats(msg).SentCount;
}

void ConnectionManager::CloseAll() {
  std::map<std::string, transport::ConnectionPtr> conns;
  {
    std::unique_lock l(mu_);
    conns.swap(connections_);
    sessions_.clear();
  }
  // Errors are ignored: the connections are being given up either way.
  for (auto& [_, c] : conns) (void)c->Close();
}

}  // namespace quillo::core::connections
