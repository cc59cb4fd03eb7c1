#include <nlohmann/json.hpp>

#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/file_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/connectors/connectors.h"
#include "adk/sandbox/accessmap/open_read.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::connectors {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;
using json = nlohmann::json;

// normalizeExec reads the arguments object: an arguments text is read as the object it holds.
// The error is the decoder's.
base::Result<ConnectorExecArguments> normalizeExec(std::string_view objectText) {
  auto doc = base::json::Parse(objectText);
  if (!doc) return std::unexpected(doc.error());
  if (json* a = base::json::FindMember(*doc, "arguments"); a && a->is_string()) {
    auto inner = base::json::Parse(a->get_ref<const std::string&>());
    if (!inner) return std::unexpected(inner.error());
    if (!inner->is_object() && !inner->is_null()) {
      return std::unexpected(base::Error(std::make_shared<base::record::TypeMismatch>(
          std::string(base::json::KindName(*inner)), "object")));
    }
    *a = std::move(*inner);
  }
  auto out = base::record::Decode<ConnectorExecArguments>(base::json::Marshal(*doc));
  if (!out) return out;
  out->Action = base::ToLower(base::TrimSpace(out->Action));
  out->ID = std::string(base::TrimSpace(out->ID));
  out->Tool = std::string(base::TrimSpace(out->Tool));
  out->Brief = std::string(base::TrimSpace(out->Brief));
  return out;
}

// executed is what one call got: the model's text, whether it is JSON, whether the call
// succeeded, and the request to approve when the host asks for it.
struct executed {
  std::string Content;
  bool ContentIsJSON = false;
  bool OK = false;
  std::optional<runtime::desktop::ConnectorWriteRequest> Approval;
  std::optional<std::string> Detail;  // what the user sees instead of the content
};

executed refused(std::string text) { return {.Content = std::move(text)}; }

executed executeCall(const base::Context& ctx, const logs::LoggerPtr& log, common::ConnectorExecutor* host,
                     const ConnectorExecArguments& a) {
  if (a.Action.empty()) {
    log->Warn("connector_exec: missing action");
    return refused(prompt::ConnectorExecMissingActionResp());
  }
  if (a.Action != "list" && a.Action != "call") {
    log->Warn(base::Sprintf("connector_exec: invalid action %q", a.Action));
    return refused(prompt::ConnectorExecInvalidActionResp(a.Action));
  }
  if (a.ID.empty()) {
    log->Warn("connector_exec: missing id");
    return refused(prompt::ConnectorExecMissingIDResp());
  }
  common::ConnectorExecParams p{.Action = a.Action, .ID = a.ID};
  if (a.Action == "call") {
    if (a.Tool.empty()) {
      log->Warn("connector_exec: call action missing tool");
      return refused(prompt::ConnectorExecCallMissingToolResp());
    }
    p.Tool = a.Tool;
    p.Arguments = a.Arguments;
  }
  auto got = host ? common::Run<common::ConnectorExecOp>(*host, ctx, p)
                  : base::Result<common::ConnectorExecResult>(
                        std::unexpected(base::New("connector host is not available")));
  if (!got) {
    if (const auto* required = base::As<runtime::desktop::ConnectorWriteApprovalRequired>(got.error())) {
      return {.Approval = required->Request};
    }
    auto [step, cause] = common::StepOf(got.error());
    log->WithError(cause)->Error(base::Sprintf(internal::failedStepLine("connector_exec", step), cause));
    return refused(prompt::ConnectorExecOperationFailedResp(cause.Text()));
  }
  SandboxEnvelope env = internal::parseSandboxEnvelope(got->Answer);
  executed out{.Content = std::move(env.Content), .ContentIsJSON = env.ContentIsJSON, .OK = !env.Failed};
  // The host wraps the connector's own answer once more: its failure arrives inside a success.
  if (out.OK && out.ContentIsJSON) {
    if (auto failure = internal::innerFailure(out.Content)) {
      out.OK = false;
      out.Detail = std::move(*failure);
    }
  }
  return out;
}

// compactArguments is the arguments object as compact JSON with sorted keys, "null" for none.
std::string compactArguments(const std::optional<std::string>& args) {
  if (!args) return "null";
  auto doc = base::json::Parse(*args);
  return doc ? base::json::Marshal(*doc) : *args;
}

}  // namespace

std::pair<ConnectorExecArguments, bool> ParseConnectorExecArguments(std::string_view raw) {
  auto doc = base::json::Parse(raw);
  if (!doc || !doc->is_object()) return {{}, false};
  auto a = normalizeExec(raw);
  if (!a) return {{}, false};
  const bool complete = !a->ID.empty() && a->Action == "call" && !a->Tool.empty();
  return {std::move(*a), complete};
}

llm::Function ConnectorExecTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "connector_exec";
    f.Description = prompt::ConnectorExecToolDesc();
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("brief",
               llm::ObjectProperty{
                   .Type = "string", .Description = prompt::ConnectorExecBriefArgDesc(), .Required = true});
    props->Set("action", llm::ObjectProperty{.Type = "string",
                                             .Description = prompt::ConnectorExecActionArgDesc(),
                                             .Required = true,
                                             .Enum = {"list", "call"}});
    props->Set("id", llm::ObjectProperty{
                         .Type = "string", .Description = prompt::ConnectorExecIDArgDesc(), .Required = true});
    props->Set("tool",
               llm::ObjectProperty{.Type = "string", .Description = prompt::ConnectorExecToolArgDesc()});
    props->Set("arguments",
               llm::ObjectProperty{.Type = "object", .Description = prompt::ConnectorExecArgumentsArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"brief", "action", "id"};
    return f;
  });
}

agents::ToolOutput ConnectorExecTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  auto text = args.MarshalJSON();
  auto parsed =
      text ? normalizeExec(*text) : base::Result<ConnectorExecArguments>(std::unexpected(text.error()));
  if (!parsed) return cards::Text(prompt::ConnectorExecParseArgsFailedResp(parsed.error().Text()));
  base::Context ctx = ch.Context();
  // Full access or a turn grant approves every connector write of this call, and its reads act on
  // the host, as the commands approved so do.
  if (common::HasExecutionApproval(State))
    ctx = sandbox::accessmap::WithHostView(runtime::desktop::WithConnectorWriteApproval(ctx, std::nullopt));
  return call(ch, ctx, "", *parsed);
}

agents::ToolOutput ConnectorExecTool::ResumeAfterAuthorization(
    agents::Channel& ch, const ConnectorExecArguments& args,
    const runtime::desktop::ConnectorWriteRequest& request, const std::string& toolCallID) {
  return call(ch, runtime::desktop::WithConnectorWriteApproval(ch.Context(), request), toolCallID, args);
}

agents::ToolOutput ConnectorExecTool::call(agents::Channel& ch, const base::Context& ctx,
                                           const std::string& toolCallID, const ConnectorExecArguments& a) {
  auto log = logs::WithContext(ctx);
  log->Info(base::Sprintf("connector_exec: action=%q, id=%q, tool=%q", a.Action, a.ID, a.Tool));
  executed r = executeCall(ctx, log, Connectors.get(), a);
  const std::string id = CtxMgr ? CtxMgr->ID() : std::string();
  const std::string parent = cards::ParentOf(ctx, State);
  if (r.Approval) {
    const std::string card =
        a.Brief + "\n" + r.Approval->Name + " / " + a.Tool + "\n" + compactArguments(a.Arguments);
    v3::Component comp(id, parent, "c_bash_auth");
    ch.Send(comp.Start(cards::Payload(common::BashAuthStartPayload{
        .ConnectorWrite = std::move(r.Approval), .Type = "write", .Brief = card})));
    ch.Send(comp.End(std::monostate{}));
    return {llm::MakeContent<llm::TextContent>(std::string(common::AuthPendingText)),
            agents::ErrAgentTurnFinish};
  }
  v3::Component comp(id, parent, "c_connector_tool_result");
  ch.Send(comp.Start(cards::Payload(
      common::ConnectorToolResultStartPayload{.ConnectorID = a.ID, .ToolName = a.Tool, .Brief = a.Brief})));
  std::string detail = r.Content;
  if (r.Detail) {
    detail = std::move(*r.Detail);
  } else if (r.ContentIsJSON && !r.Content.empty()) {
    detail = internal::formatResultAsYAML(r.Content);
  }
  ch.Send(comp.End(cards::Payload(
      common::ConnectorToolResultEndPayload{.ToolCallID = toolCallID,
                                            .ToolResponse = toolCallID.empty() ? std::string() : r.Content,
                                            .OK = r.OK,
                                            .Detail = std::move(detail)})));
  return cards::Text(std::move(r.Content));
}

}  // namespace adk::extagent::toolpack::connectors
