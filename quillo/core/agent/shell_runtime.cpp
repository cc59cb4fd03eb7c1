#include "quillo/core/agent/shell_runtime.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "quillo/core/agent/local_operator_internal.h"

namespace quillo::core::agent {

namespace shell = adk::sandbox::shell;

base::Result<std::optional<BashResult>> ShellExecutor::ExecuteCommand(const base::Context& ctx,
                                                                      const std::string& command,
                                                                      const BashCommandOptions& opts) {
  auto r = exec_->ExecuteCommand(ctx, command, opts);
  if (!r) return std::unexpected(r.error());
  return std::optional<BashResult>(std::move(*r));
}

shell::SandboxBashResult ShellExecutor::ExecuteSandboxed(const base::Context& ctx, const SandboxBashParams& params,
                                                        bool browserMode) {
  return exec_->ExecuteSandboxed(ctx, params, browserMode);
}

std::vector<std::string> ShellExecutor::Environment(const base::Context& ctx) { return exec_->environment(ctx, nullptr); }

void ShellExecutor::Configure(const std::function<void(BashExecutorConfig&)>& change) { exec_->Configure(change); }

BashExecutorConfig ShellExecutor::Config() { return exec_->Config(); }

}  // namespace quillo::core::agent
