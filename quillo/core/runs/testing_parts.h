// Test doubles of the runtime's parts, for the runner's tests.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "quillo/core/runs/runtime_parts.h"

namespace quillo::core::runs::testing {

// FuncParts builds each runtime with a function and hands out a given process manager.
class FuncParts final : public SessionRuntimeParts {
 public:
  using Build = std::function<std::shared_ptr<SessionContextManager>(const SessionRuntimeSetup&)>;
  explicit FuncParts(Build build, std::shared_ptr<ProcessManager> processes = nullptr)
      : build_(std::move(build)), processes_(std::move(processes)) {}
  std::shared_ptr<ProcessManager> NewProcessManager(const ProcessManagerConfig&) override {
    return processes_;
  }
  std::shared_ptr<SessionContextManager> NewSessionRuntime(const SessionRuntimeSetup& setup) override {
    return build_(setup);
  }

 private:
  Build build_;
  std::shared_ptr<ProcessManager> processes_;
};

}  // namespace quillo::core::runs::testing
