#include "quillo/core/agent/shell_runtime.h"

#include <nlohmann/json.hpp>

#include "adk/sandbox/browser/browser.h"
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

void BrowserSessions::SetRequestContext(const std::string& sessionID, bool browserMode, const std::string& brief) {
  m_->SetRequestContext(sessionID, browserMode, brief);
}
void BrowserSessions::RegisterNativeHostSession(const std::string& sessionID) { m_->RegisterNativeHostSession(sessionID); }
void BrowserSessions::SetGroupID(const std::string& id) { m_->SetGroupID(id); }
int64_t BrowserSessions::NativeHostPort() { return m_->NativeHostPort(); }
int64_t BrowserSessions::InAppPort() { return m_->InAppPort(); }
int64_t BrowserSessions::RunSequence() { return m_->RunSequence(); }
bool BrowserSessions::CloseRun(const base::Context& ctx) { return m_->CloseRun(ctx); }
void BrowserSessions::Close(const base::Context& ctx) { m_->Close(ctx); }

}  // namespace quillo::core::agent
