// The shell runner of a session's local operator: the agent kit's shell executor behind the
// operator's interface.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillo/core/agent/local_operator.h"

namespace quillo::core::agent {

class ShellExecutor final : public BashExecutor {
 public:
  explicit ShellExecutor(std::shared_ptr<adk::sandbox::shell::BashExecutor> exec) : exec_(std::move(exec)) {}
  const std::shared_ptr<adk::sandbox::shell::BashExecutor>& Executor() const { return exec_; }

  base::Result<std::optional<BashResult>> ExecuteCommand(const base::Context& ctx, const std::string& command,
                                                         const BashCommandOptions& opts) override;
  adk::sandbox::shell::SandboxBashResult ExecuteSandboxed(const base::Context& ctx, const SandboxBashParams& params,
                                                          bool browserMode) override;
  std::vector<std::string> Environment(const base::Context& ctx) override;
  void Configure(const std::function<void(BashExecutorConfig&)>& change) override;
  BashExecutorConfig Config() override;
  base::Error Close() override { return exec_->Close(); }

 private:
  std::shared_ptr<adk::sandbox::shell::BashExecutor> exec_;
};

}  // namespace quillo::core::agent
