// The shell runner and the browser sessions of a session's local operator: the agent kit's shell
// executor and browser manager behind the operator's interfaces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillo/core/agent/local_operator.h"

namespace adk::sandbox::browser {
class BrowserManager;
}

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

class BrowserSessions final : public BrowserManager {
 public:
  explicit BrowserSessions(std::shared_ptr<adk::sandbox::browser::BrowserManager> m) : m_(std::move(m)) {}
  const std::shared_ptr<adk::sandbox::browser::BrowserManager>& Manager() const { return m_; }

  void SetRequestContext(const std::string& sessionID, bool browserMode, const std::string& brief) override;
  void RegisterNativeHostSession(const std::string& sessionID) override;
  void SetGroupID(const std::string& id) override;
  int64_t NativeHostPort() override;
  int64_t InAppPort() override;
  int64_t RunSequence() override;
  bool CloseRun(const base::Context& ctx) override;
  void Close(const base::Context& ctx) override;

 private:
  std::shared_ptr<adk::sandbox::browser::BrowserManager> m_;
};

}  // namespace quillo::core::agent
