#include "quillo/core/connections/connection_manager.h"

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
  for (auto it = sessionConns_.begin(); it != sessionConns_.end();) {
    it->second.erase(connID);
    it = it->second.empty() ? sessionConns_.erase(it) : std::next(it);
  }
  std::erase_if(runOrigins_, [&](const auto& kv) { return kv.second == connID; });
}

void ConnectionManager::BindSession(const std::string& connID, const std::string& sessionID) {
  std::unique_lock l(mu_);
  sessionConns_[sessionID].insert(connID);
}

void ConnectionManager::UnbindSession(const std::string& connID, const std::string& sessionID) {
  std::unique_lock l(mu_);
  auto it = sessionConns_.find(sessionID);
  if (it == sessionConns_.end()) return;
  it->second.erase(connID);
  if (it->second.empty()) sessionConns_.erase(it);
}

void ConnectionManager::ClearSessionAssociations() {
  std::unique_lock l(mu_);
  sessionConns_.clear();
  runOrigins_.clear();
}

void ConnectionManager::SetRunOrigin(const std::string& sessionID, const std::string& connID) {
  std::unique_lock l(mu_);
  runOrigins_[sessionID] = connID;
}

std::optional<std::string> ConnectionManager::GetRunOrigin(const std::string& sessionID) const {
  std::shared_lock l(mu_);
  auto it = runOrigins_.find(sessionID);
  if (it == runOrigins_.end()) return std::nullopt;
  return it->second;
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
  auto it = sessionConns_.find(sessionID);
  return it == sessionConns_.end() ? 0 : it->second.size();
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
    auto it = sessionConns_.find(sessionID);
    if (it == sessionConns_.end()) return {};
    ids.assign(it->second.begin(), it->second.end());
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
    sessionConns_.clear();
    runOrigins_.clear();
  }
  // Errors are ignored: the connections are being given up either way.
  for (auto& [_, c] : conns) (void)c->Close();
}

}  // namespace quillo::core::connections
