// The sandbox account methods (sandbox/account/status, install, uninstall) over the sandbox
// lifecycle the host wires in (quillo/core/sandbox).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"
#include "quillo/core/sandbox/lifecycle.h"

namespace quillo::core::telemetry {
class Recorder;
}

namespace quillo::core::methods::account {

// SandboxServices are what the sandbox account methods use.
struct SandboxServices {
  // Lifecycle is the wired lifecycle; null answers -32601 "NoImpl".
  std::function<std::shared_ptr<sandbox::SandboxLifecycle>()> Lifecycle;
  // Recorder counts install outcomes; absent or null records nothing.
  std::function<std::shared_ptr<telemetry::Recorder>()> Recorder;
};

// RegisterSandbox adds the sandbox account methods to table.
base::Error RegisterSandbox(dispatch::Table& table, SandboxServices svc);

}  // namespace quillo::core::methods::account
