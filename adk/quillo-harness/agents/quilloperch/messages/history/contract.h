// What one compilation of a session's history needs besides the stored events (CompileDeps), and
// the request by which the current input asks the effects to carry out a call the user has just
// approved (ApprovalEffectIntent). Every member may be empty: the compaction of instant-messaging
// history compiles with none of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/extensionmanager/services.h"
#include "adk/extagent/hostops/files.h"
#include "adk/extagent/hostops/python.h"
#include "adk/extagent/pptxtemplate/pptx_template.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/extagent/toolpack/connectors/connectors.h"
#include "adk/runtime/desktop/glue.h"
#include "base/clock.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/qvoclients/credentials/credentials.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

namespace ec = adk::extagent::common;

// CacheExpireSnip is a run's cache-expire snip setting: idle for more than GapMinutes since
// LastUpdateUnix, all but the KeepRecent newest tool outcomes are compacted.
struct CacheExpireSnip {
  int64_t LastUpdateUnix = 0;
  int64_t GapMinutes = 0;
  int64_t KeepRecent = 0;
};

// ConnectorExecArguments are the arguments of a `connector_exec` call, as the tool reads them.
using ConnectorExecArguments = adk::extagent::toolpack::connectors::ConnectorExecArguments;
// ParseConnectorExecArguments reads stored arguments as the tool does; nullopt unless they are a
// complete call of a tool (connectors::ParseConnectorExecArguments).
std::optional<ConnectorExecArguments> ParseConnectorExecArguments(std::string_view text);

// ConnectorExecResumer is the connector tool's way back in after the user approved a write: the
// call runs with the approved request in its context, so it passes without a new card.
class ConnectorExecResumer {
 public:
  virtual ~ConnectorExecResumer() = default;
  virtual rer_over::ollmagent::agents::ToolOutput ResumeAfterAuthorization(
      rer_over::ollmagent::agents::Channel& ch, const std::string& toolCallID, const ConnectorExecArguments& args,
      const adk::runtime::desktop::ConnectorWriteRequest& approved) = 0;
};
// ConnectorExecFactory builds the connector tool over the run's host and state.
using ConnectorExecFactory = std::function<std::shared_ptr<ConnectorExecResumer>(
    std::shared_ptr<ec::ExecutionContextManager>, std::shared_ptr<ec::SharedState>)>;

// CloudDocResolver looks up the cloud documents of file ids (ResolveCloudDocMetas by default).
using CloudDocResolver = std::function<std::vector<ec::CloudDocMeta>(
    const base::Context&, const rer_over::qvoclients::credentials::CredentialPtr&, const std::vector<std::string>&)>;

struct CompileDeps {
  ec::UserInput Input;  // the turn the user sends now
  std::shared_ptr<ec::ExecutionContextManager> CtxMgr;
  std::shared_ptr<ec::SharedState> State;
  rer_over::qvoclients::credentials::CredentialPtr Cred;  // looks up the cloud documents turns refer to
  std::shared_ptr<const adk::extagent::toolpack::bash::ASTChecker> BashChecker;
  std::string WorkDir;
  bool GroupChat = false;
  std::shared_ptr<ec::FileExecutor> PlanFileReader;  // reads the plan files
  std::optional<CacheExpireSnip> CacheExpire;  // absent: no snip
  bool SupportMultimodal = false;
  const base::Clock* Now = nullptr;  // null: the wall clock
  std::vector<ec::SystemInjectMessage> SystemInjectMessages;
  std::shared_ptr<ec::PptxTemplateAssetsProvider> PptxTemplateAssets;
  std::shared_ptr<ec::FileExecutor> PptxTemplateFiles;         // null: no template is prepared
  std::shared_ptr<ec::PythonCodeExecutor> PptxTemplatePython;  // unpacks the template's source
  ConnectorExecFactory ConnectorExec;  // null: an approved connector write is not carried out
  CloudDocResolver ResolveCloudDocs;   // null: the drive's lookup
};

// ApprovalEffectIntent asks the effects to carry out the call the user has just granted.
struct ApprovalEffectIntent {
  std::optional<adk::runtime::desktop::ConnectorWriteRequest> ConnectorWrite;
  std::vector<std::string> ApprovedPaths;  // what the card named
  std::string ToolCallID;
  std::string ToolName;
  std::string Arguments;
  ec::BashApprovalAnswer Approval;
};

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
