// The local branch of connector/check: a check of one of the machine's built-in local connectors
// (calendar, reminders, notes, folders) is authorised by the desktop client that asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/protocol/methods.h"

namespace quillo::core::methods::serverrequests {
class ServerRequests;
}

namespace quillo::core::methods::connectors {

// LocalConnectorCatalog is the built-in catalogue of local connectors, parsed once at start.
class LocalConnectorCatalog {
 public:
  virtual ~LocalConnectorCatalog() = default;
  // LoadError is why the catalogue could not be parsed (none when it was).
  virtual base::Error LoadError() const = 0;
  virtual bool Contains(std::string_view name) const = 0;
};

// PlatformLocalConnectorCatalog is this platform's catalogue: empty here, as the local
// connectors are the Mac's system frameworks.
std::shared_ptr<LocalConnectorCatalog> PlatformLocalConnectorCatalog();

// LocalConnectorAuthorizeFailed is the err of a check whose authorisation failed, timed out or
// whose connection went away.
inline constexpr std::string_view LocalConnectorAuthorizeFailed = "Desktop 授权失败或连接已断开，请重试";

// LocalCheck answers one connector/check whose connector kind is "local".
using LocalCheck = std::function<void(const base::Context&, const dispatch::Request&,
                                      const protocol::ConnectorCheckRequest&, dispatch::Responder)>;

struct LocalCheckServices {
  // Enabled: the checks are served (else a known connector answers -32601).
  bool Enabled = false;
  // Catalog is the catalogue of local connectors; null: this platform's.
  std::shared_ptr<LocalConnectorCatalog> Catalog;
  // AuthorizeLimit bounds the wait for the client's answer; zero or less: 180 s.
  base::Duration AuthorizeLimit = std::chrono::seconds(180);
  // Requests sends connector/authorize to the asking connection; never null.
  std::shared_ptr<serverrequests::ServerRequests> Requests;
  const base::Clock* Clock = nullptr;  // null: the real clock
};

// NewLocalCheck is the local check over svc: a connector outside the catalogue (or not "official",
// or a catalogue that failed to load) answers -32602; then a check not served -32601, one without
// a connection -32600; otherwise the asking connection's answer to connector/authorize is the
// result, and every failure of it the result whose err is LocalConnectorAuthorizeFailed.
LocalCheck NewLocalCheck(LocalCheckServices svc);

}  // namespace quillo::core::methods::connectors
