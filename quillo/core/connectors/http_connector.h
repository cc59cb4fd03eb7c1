// MCP over streamable HTTP: the transport (each message a POST, answered with JSON or an event
// stream; the server's session id and cookies kept for the requests that follow) and the
// connector of a user's or an official MCP service reached that way.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quillo/core/connectors/mcp_connector.h"

namespace rer_over::pkg::httpclient {
class HTTPClient;
}

namespace quillo::core::connectors {

// MCPHTTPTimeout bounds each request of an HTTP connector.
inline constexpr std::chrono::seconds MCPHTTPTimeout{120};

struct MCPHTTPOptions {
  std::string Endpoint;
  std::map<std::string, std::string> Headers;  // on every request
  std::map<std::string, std::string> Query;    // on every URL, replacing a pair of the same name
  std::shared_ptr<rer_over::pkg::httpclient::HTTPClient> Client;
};

// NewMCPHTTPTransport talks to opts.Endpoint. life bounds what the transport sends on its own (the
// closing DELETE of the session).
std::unique_ptr<MCPTransport> NewMCPHTTPTransport(const base::Context& life, MCPHTTPOptions opts);

// EndpointForLog is an endpoint without its user information, query and fragment.
std::string EndpointForLog(std::string_view endpoint);

// NewHTTPConnector connects to cfg.Endpoint (with its Headers and Query) as client
// "quillo-app-server" 1.0.0, over a client of its own with a 120-second limit per request; a
// failure is an MCPInitializeError around "connect to http mcp server: %w".
base::Result<std::shared_ptr<MCPConnector>> NewHTTPConnector(const base::Context& ctx, std::string id,
                                                             const CustomConnectorConfig& cfg,
                                                             std::shared_ptr<Logger> logger = nullptr);

}  // namespace quillo::core::connectors
