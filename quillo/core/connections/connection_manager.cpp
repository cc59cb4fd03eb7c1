#include "quillo/core/connections/connection_manager.h"

#include <mutex>

#include "base/fmt.h"

namespace quillo::core::connections {

void ConnectionManager::Add(transport::ConnectionPtr conn) {
  if (!conn) return;
  std::unique_lock l(mu_);
  connections_[conn->ID()] = std::move(conn);
}

void ConnectionManager::Remove(const std::string& connID) {
  std::unique_lock l(mu_);
  connections_.erase(connID);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it->second.erase(connID);
    it = it->second.empty() ? sessions_.erase(it) : std::next(it);
  }
  std::erase_if(runOrigins_, [&](const auto& kv) { return kv.second == connID; });
}

transport::ConnectionPtr ConnectionManager::Get(const std::string& connID) const {
  std::shared_lock l(mu_);
  auto it = connections_.find(connID);
  return it == connections_.end() ? nullptr : it->second;
}

void ConnectionManager::BindSession(const std::string& connID, const std::string& sessionID) {
  std::unique_lock l(mu_);
  sessions_[sessionID].insert(connID);
}

void ConnectionManager::ClearSessionAssociations() {
  std::unique_lock l(mu_);
  sessions_.clear();
  runOrigins_.clear();
}

std::vector<std::string> ConnectionManager::SessionConnections(const std::string& sessionID) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(sessionID);
  if (it == sessions_.end()) return {};
  return {it->second.begin(), it->second.end()};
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

base::Error ConnectionManager::SendToConnection(const std::string& connID,
                                                const protocol::JSONRPCMessage& msg) const {
  transport::ConnectionPtr conn = Get(connID);
  if (!conn) return base::Errorf("connection not found: %s", connID);
  if (conn->IsClosed()) return base::Errorf("connection is closed: %s", connID);
  return conn->Send(msg);
}

DeliveryStats ConnectionManager::deliver(const std::vector<std::string>& ids,
                                         const protocol::JSONRPCMessage& msg) const {
  DeliveryStats st;
  st.Target = static_cast<int>(ids.size());
  for (const auto& id : ids) {
    transport::ConnectionPtr conn = Get(id);
    if (!conn || conn->IsClosed()) {
      st.Closed++;
      continue;
    }
    if (conn->Send(msg)) {
      st.Failed++;
    } else {
      st.Sent++;
    }
  }
  return st;
}

DeliveryStats ConnectionManager::SendToAllStats(const protocol::JSONRPCMessage& msg) const {
  std::vector<std::string> ids;
  {
    std::shared_lock l(mu_);
    for (const auto& [id, _] : connections_) ids.push_back(id);
  }
  return deliver(ids, msg);
}

DeliveryStats ConnectionManager::BroadcastToSessionStats(const std::string& sessionID,
                                                         const protocol::JSONRPCMessage& msg) const {
  return deliver(SessionConnections(sessionID), msg);
}

void ConnectionManager::CloseAll() {
  std::map<std::string, transport::ConnectionPtr> conns;
  {
    std::unique_lock l(mu_);
    conns.swap(connections_);
    sessions_.clear();
    runOrigins_.clear();
  }
  for (auto& [_, c] : conns) (void)c->Close();
}

size_t ConnectionManager::Count() const {
  std::shared_lock l(mu_);
  return connections_.size();
}

}  // namespace quillo::core::connections
