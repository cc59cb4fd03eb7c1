// The connector tools: connector_exec lists the tools of one of the user's connectors or calls
// one, connector_manage adds, updates, removes, lists and reads the connectors the desktop client
// keeps. Neither talks to a connector itself: each call is one host operation, and the answer is
// the envelope {isError, content} the model reads; the user sees a result component.
//
// A write through the local connector needs the user's consent: the host refuses it with
// ConnectorWriteApprovalRequired, the tool shows an approval card and ends the turn, and once the
// user approved, the next turn resumes exactly that call:
//
//   auto [args, complete] = ParseConnectorExecArguments(recordedArgumentsJSON);
//   if (complete) out = tool.ResumeAfterAuthorization(ch, args, approvedRequest, toolCallID);
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/hostops/client_requests.h"
#include "adk/extagent/hostops/connectors.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "adk/runtime/desktop/glue.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::connectors {

namespace agents = rer_over::ollmagent::agents;

// Context is what the connector tools need of their host besides the operations they run:
// component ids. The connector calls run on the host's connectors, the client's connector list and
// the approval of a command are requests to the client.
using Context = cards::Identifier;

// ContextOf shows the execution-context adapter as the tools' Context (null for null).
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

// ---- the answer envelope

// SandboxEnvelope is a host answer read as {isError, content}: whether it failed, the failure's
// detail, the content as text, and whether that text is JSON.
struct SandboxEnvelope {
  bool Failed = false;
  std::string Detail;
  std::string Content;
  bool ContentIsJSON = false;
  friend bool operator==(const SandboxEnvelope&, const SandboxEnvelope&) = default;
};

namespace internal {
// parseSandboxEnvelope reads an answer: a text is the envelope's JSON, anything else is read
// through its JSON form; without both isError and content the answer's text is the content.
SandboxEnvelope parseSandboxEnvelope(const common::OpValue& raw);
// rawMessageToString is the text of one encoded JSON value: empty for none or null, a string's
// value, any other value's JSON as it came.
std::string rawMessageToString(std::string_view raw);
// innerFailure is the content of a text that is itself an envelope with isError true: a
// connector's own failure, which the host passes on inside a success.
std::optional<std::string> innerFailure(std::string_view content);
// formatResultAsYAML is a JSON text as YAML after "---\n" (keys sorted, four-space indent,
// non-ASCII text as is); a text that is no JSON, unchanged.
std::string formatResultAsYAML(std::string_view text);
// failedStepLine is the log line of a host operation that failed at a step, for the tool named:
// "<tool>: create operation failed: %v" and so on, the cause to be filled in.
std::string failedStepLine(std::string_view tool, common::OperationStep step);
}  // namespace internal

// ---- connector_exec

// ConnectorExecArguments are a connector_exec call's arguments.
struct ConnectorExecArguments {
  std::string Brief;
  std::string Action;
  std::string ID;
  std::string Tool;
  std::optional<std::string> Arguments;  // the arguments object, encoded; none when not given

  friend bool operator==(const ConnectorExecArguments&, const ConnectorExecArguments&) = default;
  static constexpr std::string_view kRecordName = "ConnectorExecArguments";
  static constexpr std::string_view kRecordPackage = "connectors";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
    v("action", s.Action);
    v("id", s.ID);
    v("tool", s.Tool, base::record::OmitEmpty);
    v("arguments", s.Arguments, base::record::AnyObject | base::record::OmitEmpty);
  }
};

// ParseConnectorExecArguments reads a recorded call's arguments as a call reads them; the flag is
// true only for a complete call of a tool ("call" with an id and a tool).
std::pair<ConnectorExecArguments, bool> ParseConnectorExecArguments(std::string_view raw);

class ConnectorExecTool final : public agents::Tool {
 public:
  std::shared_ptr<Context> CtxMgr;
  // Connectors runs the calls (connector_exec); null: no call runs.
  std::shared_ptr<common::ConnectorExecutor> Connectors;
  common::SharedState* State = nullptr;  // required

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
  // ResumeAfterAuthorization runs a call the user approved: the host runs it only when it is
  // exactly the approved request, whatever the permission mode.
  agents::ToolOutput ResumeAfterAuthorization(agents::Channel& ch, const ConnectorExecArguments& args,
                                              const runtime::desktop::ConnectorWriteRequest& request,
                                              const std::string& toolCallID);

 private:
  agents::ToolOutput call(agents::Channel& ch, const base::Context& ctx, const std::string& toolCallID,
                          const ConnectorExecArguments& args);
};

// ---- connector_manage

// ConnectorManageArguments are a connector_manage call's arguments: the brief shown for it, and the
// members the client's connector list is asked with.
struct ConnectorManageArguments : common::ConnectorManageParams {
  std::string Brief;

  static constexpr std::string_view kRecordName = "ConnectorManageArguments";
  static constexpr std::string_view kRecordPackage = "connectors";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("brief", s.Brief);
    common::ConnectorManageParams::Fields(s, v);
  }
};

// CommandRefusedText is the failure of an add or update whose command the user did not approve.
inline constexpr std::string_view CommandRefusedText = "用户未批准连接器的启动命令";

class ConnectorManageTool final : public agents::Tool {
 public:
  std::shared_ptr<Context> CtxMgr;
  // ClientRequests asks the client for the approval of a command (bash_auth) and acts on its
  // connector list (connector_manage); null: nothing is asked.
  std::shared_ptr<common::ClientRequestExecutor> ClientRequests;
  common::SharedState* State = nullptr;  // required

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

}  // namespace adk::extagent::toolpack::connectors
