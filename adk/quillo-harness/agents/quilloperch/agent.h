// NewLocalPerchAgent: the main assistant agent of one run, assembled from the run parameters, the
// host and the user's turn: model chain with its guards, shared state, system prompt, tool list,
// history compiler and the extension wiring that makes the agent.
//
//   auto agent = quilloperch::NewLocalPerchAgent(ctx, host, params, payload, opts);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/internal/tokenusage/collector.h"
#include "adk/quillo-harness/agents/quilloperch/messages/history/contract.h"
#include "adk/quillo-harness/agents/quilloperch/params.h"
#include "adk/quillo-harness/agents/quilloperch/toolset.h"
#include "adk/runtime/desktop/agent_options.h"
#include "base/clock.h"
#include "rer-over/ollmagent/agents/agent.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

// The execution-context adapter and the host it wraps (exec_context.h), held by pointer here.
namespace adk::extagent::common {
class ExecutionContextManager;
class LocalExecutionContextManager;
}  // namespace adk::extagent::common

namespace adk::quillo_harness::agents::quilloperch {

namespace agents = rer_over::ollmagent::agents;
namespace llm = rer_over::ollmagent::llm;

using AgentPtr = std::shared_ptr<agents::Agent>;

// CallbackInput is what the agent's stream callback is bound to.
struct CallbackInput {
  std::shared_ptr<extagent::common::ExecutionContextManager> CtxMgr;
  extagent::common::SharedState* State = nullptr;
  std::string WorkDir;
};

// PerchAgentDeps are the parts the assembly is built from; empty members take the defaults.
struct PerchAgentDeps {
  // NewCallback makes the stream callback; null: the main agent's DefaultCallback.
  std::function<std::shared_ptr<agents::Callback>(const CallbackInput&)> NewCallback;
  // NewChatModel makes the model of a configuration (or of the turn's custom model); null: the
  // model kit's, under the image policy.
  std::function<llm::ChatModelPtr(const std::optional<rer_over::ollmagent::modelkit::CustomModel>&,
                                  const llm::ModelConfig&)>
      NewChatModel;
  // Tools makes the run's tools by name; empty: DefaultToolConstructors.
  ToolConstructors Tools;
  const base::Clock* Clock = nullptr;
  // ConnectorExec builds the connector tool that carries out an approved connector write; null:
  // the connector tool of this kit (connector_exec).
  messages::history::ConnectorExecFactory ConnectorExec;
  // Protected is the policy of the files no tool hands out (the credential, the configuration,
  // key files); null: none.
  std::shared_ptr<const adk::sandbox::protectedfiles::Policy> Protected;
  // Python reads the inline Python programs of every run's command policy: the server's one
  // worker (toolpack::bash::PythonAstWorker); null: the policy's own reader.
  extagent::toolpack::bash::PythonReaderPtr Python;
};

base::Result<AgentPtr> NewLocalPerchAgent(const base::Context& ctx,
                                          std::shared_ptr<extagent::common::LocalExecutionContextManager> host,
                                          PerchAgentParams params, const std::string& payload,
                                          const std::vector<runtime::desktop::AgentOption>& opts);

// PerchAgentConstructor builds the main agent of one run.
using PerchAgentConstructor = std::function<base::Result<AgentPtr>(
    const base::Context&, std::shared_ptr<extagent::common::LocalExecutionContextManager>, PerchAgentParams,
    const std::string& payload, const std::vector<runtime::desktop::AgentOption>&)>;

// NewLocalPerchAgentWith is NewLocalPerchAgent over the given parts.
PerchAgentConstructor NewLocalPerchAgentWith(PerchAgentDeps deps);

namespace internal {

// assemblyConfig is what the assembly hands to the extension wiring.
struct assemblyConfig {
  std::shared_ptr<extagent::common::ExecutionContextManager> Identifier;
  runtime::desktop::AgentOptions Options;
  llm::ChatModelPtr Model;
  llm::Parameters Params;
  std::string Prompt;
  std::vector<llm::Message> History;
  std::vector<agents::ToolPtr> Tools;
  ToolNames ToolNamesByTool;  // the names Tools were made under (a tool not here: its signature's)
  std::vector<agents::ToolPtr> HostTools;
  std::shared_ptr<agents::Callback> Callback;
  agents::CacheControllerPtr Cache;
  agents::InitialMessageReducerPtr Initial;
  agents::DynamicInputAppenderPtr Dynamic;
  int64_t MaxTurns = 0;
  // AskOnStepLimit: a run that used up its steps asks the user whether to go on.
  bool AskOnStepLimit = true;
  std::string ParentID;
  std::map<std::string, bool> Parallel;
  agents::RetrierPtr Retrier;
  // Offloader is the reducer chain before every model call; Usage the run's token-usage collector
  // (null without a usage configuration).
  agents::OffloaderPtr Offloader;
  adk::internal::tokenusage::CollectorPtr Usage;
};

// assembly is a build before the extension wiring: the configuration and the run's state.
struct assembly {
  assemblyConfig Config;
  std::shared_ptr<extagent::common::SharedState> State;
  std::string Scene;
  std::vector<extagent::common::SystemInjectMessage> ResolvedInjects;
  // Builtin is the agent a built-in profile runs instead of the main agent; the rest is then empty.
  AgentPtr Builtin;
};

base::Result<assembly> buildAssembly(const base::Context& ctx,
                                     std::shared_ptr<extagent::common::LocalExecutionContextManager> host,
                                     PerchAgentParams params, const std::string& payload,
                                     const std::vector<runtime::desktop::AgentOption>& opts,
                                     const PerchAgentDeps& deps);

base::Result<AgentPtr> newExtensionAgent(const base::Context& ctx, assemblyConfig cfg,
                                         std::shared_ptr<extagent::common::SharedState> state);

}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch
