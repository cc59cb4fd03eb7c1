// The sandbox lifecycle of this platform: the sandbox account is always "ready" (installing and
// removing it do nothing); whether sandboxed execution is on is the enabled predicate's answer.
#pragma once

#include <functional>
#include <memory>

#include "quillo/core/methods/account/sandbox.h"

namespace quillo::core::agent {

// NewLocalSandboxLifecycle: SandboxEnabled is enabled(), no when enabled is empty.
std::shared_ptr<methods::account::SandboxLifecycle> NewLocalSandboxLifecycle(std::function<bool()> enabled);

}  // namespace quillo::core::agent
