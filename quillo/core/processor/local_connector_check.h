// The local branch of connector/check: a check of one of the machine's built-in local connectors
// (calendar, reminders, notes, folders) is authorised by the desktop client that asked.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"

namespace quillo::core::processor {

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

}  // namespace quillo::core::processor
