#include "velocli/server/agent_config.h"

#include <atomic>

namespace velocli::server {

namespace {

class NotBuilt final : public AgentConfig {
 public:
  error::Result<void> install_config(const std::string&) override { return refuse(); }
  error::Result<void> uninstall_config(const std::string&) override { return refuse(); }
  error::Result<std::string> export_config(const std::optional<std::string>&) override { return refuse(); }

 private:
  static std::unexpected<error::VeloCliError> refuse() {
    return std::unexpected(error::VeloCliError::Config("agent configuration is not available in this build yet"));
  }
};

NotBuilt notBuilt;
std::atomic<AgentConfig*> current{nullptr};

}  // namespace

AgentConfig& agent_config() {
  AgentConfig* c = current.load();
  return c ? *c : notBuilt;
}

AgentConfig* set_agent_config(AgentConfig* c) { return current.exchange(c); }

}  // namespace velocli::server
