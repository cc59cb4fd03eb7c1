// The official connectors: thirteen MCP services over HTTP, each with its credential from the
// connector's configuration, and the two financial-data connectors (Wind, iFinD), each a set of
// MCP servers by server type. Their addresses are build settings, empty unless a build names them.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "quillo/core/connectors/connector.h"

namespace quillo::core::connectors {

// OfficialEndpoints are the addresses of the official services: Services by connector name
// ("amap", ...), Wind and Ifind by server type ("stock_data", "stock", ...).
struct OfficialEndpoints {
  std::map<std::string, std::string> Services;
  std::map<std::string, std::string> Wind;
  std::map<std::string, std::string> Ifind;
};

// DefaultOfficialEndpoints are the build's settings (QUILLO_CONNECTOR_ENDPOINTS,
// QUILLO_WIND_SERVERS, QUILLO_IFIND_SERVERS: "name=url;name=url").
OfficialEndpoints DefaultOfficialEndpoints();
// ParseEndpointTable reads "name=url;name=url" (blanks around the parts ignored).
std::map<std::string, std::string> ParseEndpointTable(std::string_view text);

// IsOfficialMCPService reports whether name is one of the thirteen HTTP services.
bool IsOfficialMCPService(std::string_view name);
// NewOfficialMCPConnector builds the HTTP service name (IsOfficialMCPService) from its
// configuration: "%s connector: config is required" without a configuration, "%s connector: %s
// is required" without its credential, "%s connector: %w" around a failure to connect.
base::Result<std::shared_ptr<Connector>> NewOfficialMCPConnector(const base::Context& ctx,
                                                                 std::string_view name, std::string id,
                                                                 const nlohmann::json& config,
                                                                 const std::string& endpoint,
                                                                 std::shared_ptr<Logger> logger);

// requireConfig is the trimmed text of key in config, or the error naming label and key.
base::Result<std::string> requireConfig(const nlohmann::json& config, std::string_view label,
                                        std::string_view key);

// NewWindConnector and NewIfindConnector build the financial-data connectors from their
// configuration (wind_api_key, auth_token) over their server tables; they connect to nothing
// until they are used. Their check initialises the "stock_data" (Wind) or "stock" (iFinD) server.
base::Result<std::shared_ptr<Connector>> NewWindConnector(std::string id, const nlohmann::json& config,
                                                          std::shared_ptr<Logger> logger,
                                                          const std::map<std::string, std::string>& servers);
base::Result<std::shared_ptr<Connector>> NewIfindConnector(std::string id, const nlohmann::json& config,
                                                           std::shared_ptr<Logger> logger,
                                                           const std::map<std::string, std::string>& servers);

}  // namespace quillo::core::connectors
