#include "quillo/core/connectors/mcp_connector.h"

#include <nlohmann/json.hpp>

namespace quillo::core::connectors {

namespace {

// boundedContext is ctx with MCPCallTimeout when it has no deadline of its own.
std::pair<base::Context, base::CancelFunc> boundedContext(const base::Context& ctx) {
  if (ctx.Deadline()) return {ctx, [] {}};
  return base::WithTimeout(ctx, MCPCallTimeout);
}

std::vector<std::string> argumentKeys(const nlohmann::json& args) {
  std::vector<std::string> keys;
  if (args.is_object()) {
    for (auto it = args.begin(); it != args.end(); ++it) keys.push_back(it.key());
  }
  return keys;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

MCPConnector::MCPConnector(std::string id, std::unique_ptr<MCPClientSession> session,
                           std::shared_ptr<Logger> logger)
    : id_(std::move(id)),
      session_(std::move(session)),
      logger_(logger ? std::move(logger) : NewTextLogger()) {}

MCPConnector::~MCPConnector() { (void)Close(); }  // a destructor cannot report it

void MCPConnector::SetErrorDetail(std::function<std::string()> fn) {
  std::unique_lock g(mu_);
  errDetailFn_ = std::move(fn);
}

void MCPConnector::SetOnClose(std::function<void()> fn) {
  std::unique_lock g(mu_);
  onClose_ = std::move(fn);
}

std::string MCPConnector::detail() {
  std::function<std::string()> fn;
  {
    std::shared_lock g(mu_);
    fn = errDetailFn_;
  }
  return fn ? fn() : std::string();
}

base::Error MCPConnector::closedError() {
  std::shared_lock g(mu_);
  if (closed_) return base::Errorf("connector %s is closed", id_);
  return {};
}

base::Result<std::vector<ToolInfo>> MCPConnector::ListTools(const base::Context& ctx) {
  // No lock over the call: a Close meanwhile closes the session, which ends the call.
  if (auto err = closedError()) return std::unexpected(err);
  auto [cctx, cancel] = boundedContext(ctx);
  auto tools = session_->ListTools(cctx);
  cancel();
  if (!tools) {
    base::Error err = tools.error();
    if (std::string d = detail(); !d.empty()) err = base::Errorf("%w\n[connector-stderr]\n%s", err, d);
    logger_->Debug("list tools failed", {{"err", err}});
    return std::unexpected(err);
  }
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.Name);
  logger_->Debug("list tools completed", {{"count", int64_t(tools->size())}, {"tools", joined(names)}});
  return tools;
}

base::Result<CallToolResult> MCPConnector::CallTool(const base::Context& ctx, const std::string& name,
                                                    const nlohmann::json& arguments) {
  if (auto err = closedError()) return std::unexpected(err);
  auto [cctx, cancel] = boundedContext(ctx);
  auto got = session_->CallTool(cctx, name, arguments);
  cancel();
  const std::string keys = joined(argumentKeys(arguments));
  if (!got) {
    base::Error err = got.error();
    if (std::string d = detail(); !d.empty()) err = base::Errorf("%w\n[connector-stderr]\n%s", err, d);
    logger_->Warn("call tool failed", {{"tool", name}, {"argument_keys", keys}, {"err", err}});
    return std::unexpected(err);
  }
  if (got->IsError) {
    if (std::string d = detail(); !d.empty()) {
      const std::string tail = "\n[connector-stderr]\n" + d;
      bool added = false;
      for (auto& item : got->Content) {
        if (item.Type == "text") {
          item.Text += tail;
          added = true;
          break;
        }
      }
      if (!added) got->Content.push_back(ContentItem{.Type = "text", .Text = tail});
    }
  }
  logger_->Debug("call tool completed", {{"tool", name},
                                         {"argument_keys", keys},
                                         {"content_count", int64_t(got->Content.size())},
                                         {"is_error", got->IsError}});
  return got;
}

base::Error MCPConnector::Close() {
  std::function<void()> onClose;
  {
    std::unique_lock g(mu_);
    if (closed_) return {};
    closed_ = true;
    onClose = std::move(onClose_);
  }
  // The session's close and the owner's hook run unlocked: they end calls that read the lock.
  logger_->Debug("closing mcp connector session");
  base::Error err = session_ ? session_->Close() : base::Error();
  if (onClose) onClose();
  if (err) {
    logger_->Warn("mcp connector session close error", {{"err", err}});
  } else {
    logger_->Debug("mcp connector closed");
  }
  return err;
}

}  // namespace quillo::core::connectors
