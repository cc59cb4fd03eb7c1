// The mail connector: the in-process connector of the official mail services, its accounts'
// read, search and send tools over their own IMAP and SMTP servers, and its account check.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/connectors/connector.h"
#include "quillo/core/connectors/logger.h"
#include "quillo/core/connectors/mail/mcp_tools/tools.h"
#include "quillo/core/connectors/router.h"

namespace quillo::core::connectors::mail {

struct MailOptions {
  // Protected is the server's policy of the files send never attaches (its configuration,
  // credential and key files), checked on the opened file.
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
  // ImplicitTLSPort is the SMTP port of TLS from the first byte (and of addresses without one).
  int ImplicitTLSPort = 465;
};

class MailConnector final : public Connector, public HealthChecker {
 public:
  MailConnector(std::string id, std::shared_ptr<Logger> logger, mcp_tools::ToolEnv env);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json& arguments) override;
  base::Error Close() override { return native_.Close(); }
  std::string ID() const override { return native_.ID(); }
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx) override;
  HealthChecker* Health() override { return this; }
  base::Error Check(const base::Context& ctx) override;
  void OnClose(std::function<void()> fn) { native_.OnClose(std::move(fn)); }

 private:
  NativeConnector native_;
  NativeToolRegistry registry_;
  const mcp_tools::ToolEnv env_;
};

// NewMailConnector builds the connector of one entry: its accounts from config ({"accounts":
// [...]}), its private folder "mail" in the connectors' folder.
base::Result<std::shared_ptr<Connector>> NewMailConnector(const std::string& id, const nlohmann::json& config,
                                                          std::shared_ptr<Logger> logger,
                                                          const MailOptions& opts = {});
// NewMailConnectorFunc is NewMailConnector as the router builds in-process connectors.
NewConnectorFunc NewMailConnectorFunc(MailOptions opts);

namespace internal {
base::Result<std::vector<mcp_tools::MailAccount>> ParseConfig(const nlohmann::json& config);
}  // namespace internal

}  // namespace quillo::core::connectors::mail
