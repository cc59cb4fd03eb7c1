// The connectors family of the local operator: a connector's tools listed or called, a write
// through a local connector held for the user's approval.
#include <nlohmann/json.hpp>
#include <set>

#include "adk/sandbox/accessmap/open_read.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"
#include "rer-over/ollmagent/tracing/tracing.h"

namespace quillo::core::agent {

namespace {

struct opConnector {
  std::string ID, Action, Tool;
  Json Arguments;
  static constexpr std::string_view kRecordName = "opConnector";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("action", s.Action);
    v("tool", s.Tool);
    v("arguments", s.Arguments);
  }
};

const std::set<std::string_view>& macWriteTools() {
  static const std::set<std::string_view> tools = {
      "write_file",      "create_note",     "delete_note",     "update_note",     "create_event",
      "delete_event",    "update_event",    "create_reminder", "delete_reminder", "update_reminder"};
  return tools;
}

Json connectorFailure(const std::string& text) { return Json{{"isError", true}, {"content", text}}; }

// wrappedConnectorResult is the connector's own answer as the model sees it: a JSON object with
// content then isError, as the content of a successful outer answer.
Json wrappedConnectorResult(bool isError, const std::string& content) {
  base::json::Writer w;
  w.BeginObject().Key("content").String(content).Key("isError").Bool(isError).EndObject();
  return Json{{"isError", false}, {"content", w.Take()}};
}

}  // namespace

template <>
void LocalOperator::serve(op<adk::extagent::common::ConnectorExecOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  auto m = internal::MapPayload<opConnector>(payload);
  if (!m) {
    return f.resolveMap(
        connectorFailure(base::Sprintf("connector_exec payload must be map[string]any, got %s", internal::TypeOf(payload))));
  }
  adk::extagent::common::ConnectorExecParams p{.Action = m->Action, .ID = m->ID, .Tool = m->Tool};
  if (m->Arguments.is_object()) p.Arguments = base::json::Marshal(m->Arguments);
  base::Error metricErr;
  auto answer = connectorExec(ctx, p, metricErr);
  if (!answer) return f.resolve(OpValue(), answer.error());
  f.resolveMap(std::move(*answer), metricErr);
}

template <>
base::Result<adk::extagent::common::ConnectorExecResult> LocalOperator::typed<adk::extagent::common::ConnectorExecOp>(
    const base::Context& ctx, const adk::extagent::common::ConnectorExecParams& p) {
  return runTask<adk::extagent::common::ConnectorExecResult>(
      ctx, adk::extagent::common::ConnectorExecOp::Kind,
      [this, p](const base::Context& ctx,
                base::Error& metricErr) -> base::Result<adk::extagent::common::ConnectorExecResult> {
        auto answer = connectorExec(ctx, p, metricErr);
        if (!answer) return std::unexpected(answer.error());
        return internal::Relayed(std::move(*answer));
      });
}

base::Result<Json> LocalOperator::connectorExec(const base::Context& ctx,
                                                const adk::extagent::common::ConnectorExecParams& p,
                                                base::Error& metricErr) {
  const std::string& id = p.ID;
  const std::string& action = p.Action;
  if (id.empty() || (action != "list" && action != "call")) {
    return connectorFailure("connector_exec requires id and action=list|call");
  }
  const std::string& tool = p.Tool;
  Json args;
  if (p.Arguments) {
    if (auto doc = base::json::Parse(*p.Arguments); doc && doc->is_object()) args = std::move(*doc);
  }
  const ConnectorResolveProvider& resolve = connectorResolveProvider_;
  const std::shared_ptr<ConnectorRouter>& router = connectorRouter_;
  const std::string& sid = sessionID_;
  if (!resolve) return connectorFailure("Desktop 连接器配置解析器未配置");
  if (!router) return connectorFailure("连接器运行时未配置");
  auto conn = resolve(ctx, sid, id);
  if (!conn) return connectorFailure(conn.error().Text());
  if (conn->ID.empty() || conn->Config.empty() || conn->Config == "null") {
    return connectorFailure("Desktop 连接器配置无效");
  }
  const auto approval = ConnectorWriteApproval(ctx);
  if (approval && approval->Request) {
    auto built = adk::runtime::desktop::NewConnectorWriteRequest(conn->ID, conn->Name, tool, args);
    if (!built || conn->Kind != "local" || action != "call" || !(*built == *approval->Request)) {
      return connectorFailure(std::string(adk::runtime::desktop::ConnectorWriteChangedText));
    }
  }
  if (conn->Kind == "local") {
    if (!macConnectors_ || !macConnectors_->Loaded() || !macConnectors_->IsLocalConnector(conn->Name)) {
      return connectorFailure("不支持的 Mac 本地连接器");
    }
    if (action == "call") {
      if (auto err = macConnectors_->Validate(conn->Name, tool, args)) return connectorFailure(err.Text());
      if (macWriteTools().contains(tool) && !approval) {
        auto built = adk::runtime::desktop::NewConnectorWriteRequest(conn->ID, conn->Name, tool, args);
        if (!built) return connectorFailure(built.error().Text());
        return std::unexpected(base::Error(std::make_shared<ConnectorWriteApprovalRequired>(*built)));
      }
    }
  }
  if (std::string category = router->MetricCategory(conn->Name); !category.empty()) {
    if (auto span = rer_over::ollmagent::tracing::SpanFromContext(ctx)) span->SetAttribute("tool.category", category);
  }
  RouteInput in{.ID = conn->ID,
                .Name = conn->Name,
                .Type = conn->Type,
                .Kind = conn->Kind,
                .SessionID = sid,
                .Config = conn->Config,
                .Action = action,
                .Tool = tool,
                .Arguments = args.is_null() ? std::string() : base::json::Marshal(args)};
  // What a call saves for the model (a mail's body and attachments, a connector's images, a result
  // too long to show) goes to the session's own folder of command output, which its sandbox and its
  // file roads read: the connectors' own folder lies hidden in the private temporary folder.
  std::string outputDir;
  if (bash_) {
    const auto shell = bash_->Config();
    in.StdioBashConfig.BashPath = shell.BashPath;
    in.StdioBashConfig.BashEnv = bash_->Environment(ctx);
    outputDir = shell.OutputDir;
  }
  // The connectors serve every session: the call carries this one's access map to judge by.
  const base::Context callCtx = connectors::WithOutputDir(ctx, outputDir);
  auto routed = router->Route(road_ ? adk::sandbox::confined::WithRoad(callCtx, road_()) : callCtx, in);
  if (!routed) {
    const std::string text = "连接器调用失败: " + routed.error().Text();
    if (base::As<MCPInitializeError>(routed.error())) {
      metricErr = base::New(text);
      return wrappedConnectorResult(true, text);
    }
    return connectorFailure(text);
  }
  auto text = router->ProcessResult(outputDir, *routed, action);
  if (!text) return connectorFailure("处理连接器结果时出错: " + text.error().Text());
  // The connector's own failure stays inside the answer; the log line and metrics still count it.
  if (routed->IsError) metricErr = base::New(*text);
  return wrappedConnectorResult(routed->IsError, *text);
}

}  // namespace quillo::core::agent
