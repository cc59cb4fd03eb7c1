// config/read and config/write: one value of the client's configuration file at a time.
#pragma once

#include <memory>

#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"

namespace quillo::core {
class ConfigManager;
}

namespace quillo::core::methods::config {

struct Services {
  // Manager keeps the client's own configuration file; null (a server whose configuration is not
  // the client's): both methods answer -32601.
  std::shared_ptr<core::ConfigManager> Manager;
};

// Register adds config/read and config/write to the table, in the configuration's scope; with a
// manager they are served before a login as well.
base::Error Register(dispatch::Table& table, Services svc);

}  // namespace quillo::core::methods::config
