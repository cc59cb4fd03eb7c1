// initialize: the handshake that opens a connection. It checks the protocol version and the
// business type the client expects, records the client device it names, and answers the server's
// identity and capabilities.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/protocol/message.h"

namespace quillo::core::methods::handshake {

// ProtocolVersion is the one protocol version the server speaks.
inline constexpr std::string_view ProtocolVersion = "2026-08-13";
// ServerName is the name initialize reports.
inline constexpr std::string_view ServerName = "quillo-app-server";

// ClientDevice is the client device the latest initialize named (white space trimmed); empty
// before any. initialize records it; the session methods, runs and the memory pipeline read it.
class ClientDevice {
 public:
  void Record(std::string id, std::string name);
  std::string ID() const;
  std::string Name() const;

 private:
  mutable std::shared_mutex mu_;
  std::string id_;
  std::string name_;
};

struct Services {
  // BusinessType is the process's business type; an initialize that names another is refused.
  protocol::BusinessType BusinessType;
  // SessionPersistence: whether the session methods wait for an account binding.
  std::function<bool()> SessionPersistence;
  // Connectors: a connector check is served; AuthRefresh: the client is asked for fresh
  // credentials.
  bool Connectors = false;
  bool AuthRefresh = false;
  // Device records the device each initialize names; never null.
  std::shared_ptr<ClientDevice> Device;
};

// Register adds initialize to the table: on the processor's loop, before a login.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::handshake
