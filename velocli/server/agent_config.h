// The server entry of velocli in AI agents' configuration files, as the install, uninstall and
// export-config commands manage it. This is its least form: one interface, whose default refuses
// with a Config error until the entry itself is built; tests put a fake of their own in its place.
#pragma once

#include <optional>
#include <string>

#include "velocli/error/error.h"

namespace velocli::server {

class AgentConfig {
 public:
  virtual ~AgentConfig() = default;
  // install_config sets velocli's entry in the agent's configuration file.
  virtual error::Result<void> install_config(const std::string& agent) = 0;
  // uninstall_config removes it (success when the file does not exist).
  virtual error::Result<void> uninstall_config(const std::string& agent) = 0;
  // export_config is the configuration with velocli's entry, as JSON text.
  virtual error::Result<std::string> export_config(const std::optional<std::string>& agent) = 0;
};

// agent_config is the configuration layer the commands use.
AgentConfig& agent_config();
// set_agent_config puts c in its place (nullptr: the default again) and gives the one it replaced.
AgentConfig* set_agent_config(AgentConfig* c);

}  // namespace velocli::server
