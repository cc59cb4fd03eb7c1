// The server's table of client connections: connections by id, the connections bound to each
// session, and the connection that started each session's latest run.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillo/protocol/message.h"
#include "quillo/transport/transport.h"

namespace quillo::core::connections {

// DeliveryStats counts one broadcast: connections considered, written without error, gone or
// closed when their turn came (not attempted), and writes that failed.
struct DeliveryStats {
  int Target = 0;
  int Sent = 0;
  int Closed = 0;
  int Failed = 0;
  friend bool operator==(const DeliveryStats&, const DeliveryStats&) = default;
};

class ConnectionManager {
 public:
  // Add registers conn under its ID, replacing a connection with the same id.
  void Add(transport::ConnectionPtr conn);
  // Remove drops the connection, its session bindings (empty sets go) and every run origin that
  // names it.
  void Remove(const std::string& connID);
  transport::ConnectionPtr Get(const std::string& connID) const;

  void BindSession(const std::string& connID, const std::string& sessionID);
  // ClearSessionAssociations drops all session bindings and run origins; connections stay.
  void ClearSessionAssociations();
  std::vector<std::string> SessionConnections(const std::string& sessionID) const;

  void SetRunOrigin(const std::string& sessionID, const std::string& connID);
  std::optional<std::string> GetRunOrigin(const std::string& sessionID) const;

  // SendToConnection fails with "connection not found: %s" or "connection is closed: %s", or
  // returns the connection's write error.
  base::Error SendToConnection(const std::string& connID, const protocol::JSONRPCMessage& msg) const;
  DeliveryStats SendToAllStats(const protocol::JSONRPCMessage& msg) const;
  DeliveryStats BroadcastToSessionStats(const std::string& sessionID,
                                        const protocol::JSONRPCMessage& msg) const;

  // CloseAll closes every connection and empties all three tables.
  void CloseAll();
  size_t Count() const;

 private:
  // deliver sends to each id in turn; the lock is not held while writing.
  DeliveryStats deliver(const std::vector<std::string>& ids, const protocol::JSONRPCMessage& msg) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, transport::ConnectionPtr> connections_;
  std::map<std::string, std::set<std::string>> sessions_;
  std::map<std::string, std::string> runOrigins_;
};

}  // namespace quillo::core::connections
