#include "quillo/core/agent/shell_processes.h"

#include "adk/sandbox/shell/environment.h"
#include "adk/sandbox/shell/process_manager.h"
#include "rer-over/pkg/diagnosticlog/diagnosticlog.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::agent {

namespace shell = adk::sandbox::shell;

namespace {

AwaitResult fromShell(shell::AwaitResult r) {
  return AwaitResult{.TaskID = std::move(r.TaskID),
                     .Status = std::move(r.Status),
                     .ExitCode = r.ExitCode,
                     .Output = std::move(r.Output),
                     .Error = std::move(r.Error),
                     .PersistedFilePath = std::move(r.PersistedFilePath),
                     .PersistedFileSize = r.PersistedFileSize};
}

}  // namespace

ShellProcessManager::ShellProcessManager(std::shared_ptr<shell::ProcessManager> manager)
    : manager_(std::move(manager)) {}

void ShellProcessManager::StartLoginEnvironmentCapture(const std::string& bashPath) {
  manager_->StartLoginEnvironmentCapture(bashPath);
}

base::Error ShellProcessManager::Close() {
  base::Error err = manager_->Close();
  rer_over::pkg::logs::WithFields({"component", "exec", "operation", "process.shutdown", "confirmed", !err, "err",
                                   rer_over::pkg::diagnosticlog::SafeError(err)})
      ->Info("managed processes closed");
  return err;
}

std::vector<runs::CleanupHandle> ShellProcessManager::TerminationHandles() {
  std::vector<runs::CleanupHandle> out;
  for (auto& h : manager_->TerminationHandles()) out.push_back(std::move(h));
  return out;
}

base::Result<std::optional<AwaitResult>> ShellProcessManager::AwaitContextForSessionWithBudget(
    const base::Context& ctx, const std::string& sessionID, const std::string& taskID, base::Duration limit,
    AwaitBudget budget) {
  return fromShell(manager_->AwaitContextForSessionWithBudget(
      ctx, sessionID, taskID, limit, {.MaxTokens = budget.MaxTokens, .Terminate = budget.Terminate}));
}

std::shared_ptr<runs::ProcessManager> NewShellProcessManager(const runs::ProcessManagerConfig& cfg) {
  return std::make_shared<ShellProcessManager>(
      shell::NewProcessManager({.KillTree = shell::KillProcessTree,
                                .KillWaitTimeout = cfg.KillWaitTimeout,
                                .CompletedRetention = cfg.CompletedRetention,
                                .CaptureLoginEnvironment = shell::CaptureLoginEnvironment,
                                .Lifetime = cfg.Lifetime,
                                .Sandboxes = {.NamespaceNetwork = cfg.NamespaceNetwork}}));
}

}  // namespace quillo::core::agent
