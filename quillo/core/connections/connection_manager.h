// The server's table of client connections: connections by id, the connections bound to each
// session, and the connection that started each session's current turn (its run origin). The host
// fills it as clients come, go and start runs, and its outgoing router delivers through it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "quillo/protocol/message.h"
#include "quillo/transport/transport.h"

namespace quillo::core::connections {

// DeliveryStats counts one fan-out. Every target is counted exactly once: sent without error, gone
// or closed when its turn came (not attempted), or failed to write.
struct DeliveryStats {
  int64_t TargetCount = 0;
  int64_t SentCount = 0;
  int64_t ClosedCount = 0;
  int64_t FailedCount = 0;

  // PartiallyDelivered: some target did not get the message. An empty fan-out is not partial.
  bool PartiallyDelivered() const { return SentCount < TargetCount; }
  friend bool operator==(const DeliveryStats&, const DeliveryStats&) = default;
};

// ConnectionManager may be used from any thread. Its lock guards the tables only: it is never held
// while a connection is asked to send or to close, so a slow client holds up only its own sender.
class ConnectionManager {
 public:
  // Add registers conn under its ID, replacing a connection stored under the same id (the old one
  // is not closed). A null connection is ignored.
  void Add(transport::ConnectionPtr conn);
  // Remove drops the connection, its session bindings (a set left empty goes) and every run
  // origin that names it. It does not close the connection.
  void Remove(const std::string& connID);

  // BindSession and SetRunOrigin do not require the connection to be registered.
  void BindSession(const std::string& connID, const std::string& sessionID);
  // UnbindSession drops one binding; the session's entry goes with its last one.
  void UnbindSession(const std::string& connID, const std::string& sessionID);
  // ClearSessionAssociations drops all session bindings and run origins; connections stay.
  void ClearSessionAssociations();

  void SetRunOrigin(const std::string& sessionID, const std::string& connID);
  std::optional<std::string> GetRunOrigin(const std::string& sessionID) const;

  // GetConnection is the connection registered under connID, null when there is none.
  transport::ConnectionPtr GetConnection(const std::string& connID) const;
  size_t ActiveConnections() const;
  size_t SessionConnectionCount(const std::string& sessionID) const;

  // SendToConnection fails with "connection not found: %s" or "connection is closed: %s", or
  // returns the connection's own write error unchanged.
  base::Error SendToConnection(const std::string& connID, const protocol::JSONRPCMessage& msg) const;
  // SendToRunOrigin fails with "no turn origin for session: %s" when the session has no origin,
  // and otherwise sends as SendToConnection does to the origin.
  base::Error SendToRunOrigin(const std::string& sessionID, const protocol::JSONRPCMessage& msg) const;

  // The fan-outs aim at the ids present when they start: a connection added later does not get
  // the message, one removed before its turn counts as closed. One failure never stops the rest.
  DeliveryStats BroadcastToSessionStats(const std::string& sessionID,
                                        const protocol::JSONRPCMessage& msg) const;
  // BroadcastToSession is the number of connections the message was written to.
  int64_t BroadcastToSession(const std::string& sessionID, const protocol::JSONRPCMessage& msg) const;
  DeliveryStats SendToAllStats(const protocol::JSONRPCMessage& msg) const;
  // SendToAll is the number of connections the message was written to.
  int64_t SendToAll(const protocol::JSONRPCMessage& msg) const;

  // CloseAll empties all three tables and then closes every connection that was registered
  // (errors ignored). The closes run after the lock is released: a connection's close may call
  // back into the manager (its owner removing it), which must not wait on a lock held for it.
  void CloseAll();

 private:
  // deliver sends to each id in turn, looking each up again when its turn comes.
  DeliveryStats deliver(const std::vector<std::string>& ids, const protocol::JSONRPCMessage& msg) const;

  // sessionEntry is what the manager knows of one session: its bound connections and its run
  // origin, in one entry (two tables of them kept five blocks a session, for as long as the
  // connection lived).
  struct sessionEntry {
    std::vector<std::string> conns;  // in id order, each once
    std::optional<std::string> origin;
    bool empty() const { return conns.empty() && !origin; }
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, transport::ConnectionPtr> connections_;
  // A session has an entry only while it has a binding or a run origin.
  std::map<std::string, sessionEntry> sessions_;
};

}  // namespace quillo::core::connections
