// The session environment of session/start: what a new session stores and what a resumed
// session takes back.
#pragma once

#include <optional>
#include <string>

#include "quillo/protocol/methods.h"

namespace quillo::core::methods::sessions {

protocol::SessionEnvironment tandemEnvForSessionStart(
    const std::string& deviceID, const std::string& deviceName,
    const std::optional<protocol::SessionEnvironment>& reqEnv, const std::string& workspaceDir);
void applyPersistedSessionEnvironment(std::optional<protocol::SessionEnvironment>& env,
                                      std::string& workspaceDir, const std::string& stored,
                                      const std::string& thisDeviceID);

}  // namespace quillo::core::methods::sessions
