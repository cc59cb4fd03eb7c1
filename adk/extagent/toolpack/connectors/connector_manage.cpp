#include "adk/extagent/payloads/desktop_payloads.h"
#include "adk/extagent/common/permission.h"
#include "adk/extagent/hostops/exec_context.h"
#include "adk/extagent/prompt/file_texts.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/extagent/toolpack/connectors/connectors.h"
#include "base/fmt.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agents/kept_signature.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::extagent::toolpack::connectors {

namespace {

namespace llm = rer_over::ollmagent::llm;
namespace logs = rer_over::pkg::logs;
namespace prompt = adk::extagent::prompt;
namespace v3 = rer_over::ollmagent::agui::v3;

// managed is what one call got: the model's text, whether it succeeded, and the failure's detail.
struct managed {
  std::string Content;
  bool OK = false;
  std::string Detail;
};

// validateArgs is the text of the first check the arguments fail, empty when they pass.
std::string validateArgs(const logs::LoggerPtr& log, const ConnectorManageArguments& a) {
  const std::string& action = a.Action;
  if (action.empty()) {
    log->Warn("connector_manage: missing action");
    return prompt::ConnectorManageMissingActionResp();
  }
  if (action == "add") {
    if (a.Mode.empty()) {
      log->Warn("connector_manage: add action missing mode");
      return prompt::ConnectorManageAddMissingModeResp();
    }
    if (a.Name.empty()) {
      log->Warn("connector_manage: add action missing name");
      return prompt::ConnectorManageAddMissingNameResp();
    }
    if (a.Mode == "http") {
      if (!a.Endpoint.empty()) return "";
      log->Warn("connector_manage: add/http missing endpoint");
      return prompt::ConnectorManageHTTPMissingEndpointResp();
    }
    if (a.Mode == "stdio") {
      if (!a.Command.empty()) return "";
      log->Warn("connector_manage: add/stdio missing command");
      return prompt::ConnectorManageStdioMissingCommandResp();
    }
    log->Warn(base::Sprintf("connector_manage: unsupported mode %q", a.Mode));
    return prompt::ConnectorManageUnsupportedModeResp(a.Mode);
  }
  if (action == "get" || action == "remove" || action == "update") {
    if (!a.ID.empty()) return "";
    log->Warn(base::Sprintf("connector_manage: %s missing id", action));
    return prompt::ConnectorManageActionMissingIDResp(action);
  }
  if (action == "list") return "";
  log->Warn(base::Sprintf("connector_manage: invalid action %q", action));
  return prompt::ConnectorManageInvalidActionResp(action);
}

managed operationFailed(const logs::LoggerPtr& log, std::string_view line, const base::Error& err) {
  log->WithError(err)->Error(base::Sprintf(line, err));
  return {.Content = prompt::ConnectorManageOperationFailedResp(err.Text())};
}

// approveCommand asks the user before a command the desktop will start is registered, unless the
// run may execute without asking; the failure's text when it is not approved.
std::optional<base::Error> approveCommand(const base::Context& ctx, common::ClientRequestExecutor& host,
                                          const common::SharedState* state,
                                          const ConnectorManageArguments& a) {
  if ((a.Action != "add" && a.Action != "update") || a.Command.empty() || common::HasExecutionApproval(state))
    return std::nullopt;
  auto got =
      common::Run<common::BashAuthOp>(host, ctx, {.Type = "execute", .Brief = a.Brief, .Command = a.Command});
  if (!got) return got.error();
  if (!got->Err.empty()) return base::New(got->Err);
  if (!got->Granted) return base::New(std::string(CommandRefusedText));
  return std::nullopt;
}

managed executeManage(const base::Context& ctx, const logs::LoggerPtr& log,
                      common::ClientRequestExecutor* host, const common::SharedState* state,
                      const ConnectorManageArguments& a) {
  if (std::string refusal = validateArgs(log, a); !refusal.empty()) return {.Content = std::move(refusal)};
  if (!host)
    return operationFailed(log, "connector_manage: create operation failed: %v",
                           base::New("connector host is not available"));
  if (auto refused = approveCommand(ctx, *host, state, a)) {
    return operationFailed(log, "connector_manage: command approval failed: %v", *refused);
  }
  auto got = common::Run<common::ConnectorManageOp>(*host, ctx, a);  // the brief is not sent
  if (!got) {
    auto [step, cause] = common::StepOf(got.error());
    return operationFailed(log, internal::failedStepLine("connector_manage", step), cause);
  }
  SandboxEnvelope env = internal::parseSandboxEnvelope(got->Answer);
  return {.Content = std::move(env.Content), .OK = !env.Failed, .Detail = std::move(env.Detail)};
}

}  // namespace

llm::Function ConnectorManageTool::Signature() const {
  // Nothing but the shipped texts.
  return agents::KeptSignature(0, [] {
    llm::Function f;
    f.Name = "connector_manage";
    f.Description = prompt::ConnectorManageToolDesc();
    auto props = std::make_shared<llm::PropertyMap>();
    props->Set("brief",
               llm::ObjectProperty{
                   .Type = "string", .Description = prompt::ConnectorManageBriefArgDesc(), .Required = true});
    props->Set("action", llm::ObjectProperty{.Type = "string",
                                             .Description = prompt::ConnectorManageActionArgDesc(),
                                             .Required = true,
                                             .Enum = {"add", "remove", "list", "update", "get"}});
    props->Set("name",
               llm::ObjectProperty{.Type = "string", .Description = prompt::ConnectorManageNameArgDesc()});
    props->Set("id", llm::ObjectProperty{.Type = "string", .Description = prompt::ConnectorManageIDArgDesc()});
    props->Set("description", llm::ObjectProperty{.Type = "string",
                                                  .Description = prompt::ConnectorManageDescriptionArgDesc()});
    props->Set("mode", llm::ObjectProperty{.Type = "string",
                                           .Description = prompt::ConnectorManageModeArgDesc(),
                                           .Enum = {"stdio", "http"}});
    props->Set("command",
               llm::ObjectProperty{.Type = "string", .Description = prompt::ConnectorManageCommandArgDesc()});
    props->Set("endpoint",
               llm::ObjectProperty{.Type = "string", .Description = prompt::ConnectorManageEndpointArgDesc()});
    props->Set("headers",
               llm::ObjectProperty{.Type = "object", .Description = prompt::ConnectorManageHeadersArgDesc()});
    f.Parameters.Properties = props;
    f.Parameters.Required = std::vector<std::string>{"brief", "action"};
    return f;
  });
}

agents::ToolOutput ConnectorManageTool::Call(agents::Channel& ch, const agents::ToolArguments& args) {
  const base::Context ctx = ch.Context();
  auto log = logs::WithContext(ctx);
  auto decoded = cards::DecodeArguments<ConnectorManageArguments>(args);
  if (!decoded) {
    log->Debug(base::Sprintf("ConnectorManageTool: parse arguments failed: %v", decoded.error()));
    return cards::Text(prompt::ConnectorManageParseArgsFailedResp(decoded.error().Text()));
  }
  ConnectorManageArguments a = std::move(*decoded);
  a.Action = base::ToLower(base::TrimSpace(a.Action));
  a.Mode = base::ToLower(base::TrimSpace(a.Mode));
  for (std::string* s : {&a.ID, &a.Name, &a.Description, &a.Command, &a.Endpoint, &a.Brief})
    *s = std::string(base::TrimSpace(*s));
  log->Info(base::Sprintf("connector_manage: action=%q, id=%q, name=%q", a.Action, a.ID, a.Name));

  // Listing and reading change nothing: the user sees no component for them.
  const bool shown = a.Action != "list" && a.Action != "get";
  std::optional<v3::Component> comp;
  if (shown) {
    comp.emplace(CtxMgr ? CtxMgr->ID() : std::string(), cards::ParentOf(ctx, State),
                 "c_connector_manage_result");
    ch.Send(comp->Start(cards::Payload(common::ConnectorManageResultStartPayload{.Action = a.Action})));
  }
  managed r = executeManage(ctx, log, ClientRequests.get(), State, a);
  if (comp) {
    common::ConnectorManageItem item{.ID = a.ID, .Name = a.Name, .Action = a.Action};
    item.Status = r.OK ? "success" : "failed";
    if (!r.OK) item.Error = r.Detail;
    ch.Send(comp->End(cards::Payload(
        common::ConnectorManageResultEndPayload{.Action = a.Action, .Results = {std::move(item)}})));
  }
  return cards::Text(std::move(r.Content));
}

}  // namespace adk::extagent::toolpack::connectors
