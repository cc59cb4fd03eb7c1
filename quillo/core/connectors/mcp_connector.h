// MCPConnector: a connector whose tools are those of one MCP client session. Listing and calling
// are bounded by 120 seconds when the caller's context has no deadline; a failure, and a call
// result marked as an error, carry the connector's error detail (the standard error of a stdio
// server) after a line "[connector-stderr]".
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "quillo/core/connectors/connector.h"
#include "quillo/core/connectors/mcp_client.h"

namespace quillo::core::connectors {

// MCPCallTimeout bounds a listing or a call whose context has no deadline.
inline constexpr std::chrono::seconds MCPCallTimeout{120};

class MCPConnector : public Connector {
 public:
  MCPConnector(std::string id, std::unique_ptr<MCPClientSession> session, std::shared_ptr<Logger> logger);
  ~MCPConnector() override;

  std::string ID() const override { return id_; }
  base::Result<std::vector<ToolInfo>> ListTools(const base::Context& ctx) override;
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const nlohmann::json& arguments) override;
  // Close closes the session once (the operations in flight then end with its error), then runs
  // the close hook; it returns the session's close error.
  base::Error Close() override;

  void SetErrorDetail(std::function<std::string()> fn);
  void SetOnClose(std::function<void()> fn);

 protected:
  const std::shared_ptr<Logger>& Log() const { return logger_; }

 private:
  std::string detail();

  const std::string id_;
  std::unique_ptr<MCPClientSession> session_;
  std::function<void()> onClose_;
  const std::shared_ptr<Logger> logger_;
  base::Error closedError();
  // mu_ guards closed_ and the two hooks; the session itself is set once and safe to share.
  std::shared_mutex mu_;
  bool closed_ = false;
  std::function<std::string()> errDetailFn_;
};

}  // namespace quillo::core::connectors
