// The session agent runner's process manager: the shell runner's manager of background shell
// tasks, seen by the runner (login-environment capture, shutdown, retry handles) and by the local
// operator (awaits) through their own interfaces.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo/core/agent/local_operator.h"
#include "quillo/core/toolruntime/runtime_parts.h"

namespace adk::sandbox::shell {
class ProcessManager;
}

namespace quillo::core::agent {

class ShellProcessManager final : public runs::ProcessManager, public ProcessManager {
 public:
  explicit ShellProcessManager(std::shared_ptr<adk::sandbox::shell::ProcessManager> manager);
  const std::shared_ptr<adk::sandbox::shell::ProcessManager>& Manager() const { return manager_; }

  void StartLoginEnvironmentCapture(const std::string& bashPath) override;
  base::Error Close() override;
  std::vector<runs::CleanupHandle> TerminationHandles() override;
  std::shared_ptr<adk::sandbox::shell::ProcessManager> ShellTasks() override { return manager_; }

  base::Result<std::optional<AwaitResult>> AwaitContextForSessionWithBudget(const base::Context& ctx,
                                                                            const std::string& sessionID,
                                                                            const std::string& taskID,
                                                                            base::Duration limit,
                                                                            AwaitBudget budget) override;

 private:
  std::shared_ptr<adk::sandbox::shell::ProcessManager> manager_;
};

// NewShellProcessManager builds the runner's manager with the runner's kill-wait and retention.
std::shared_ptr<runs::ProcessManager> NewShellProcessManager(const runs::ProcessManagerConfig& cfg);

}  // namespace quillo::core::agent
