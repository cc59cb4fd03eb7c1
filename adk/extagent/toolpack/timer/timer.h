// The timer_task tool: the model lists (and, later, creates, changes and deletes) the timed prompts
// the desktop client keeps. Each action is one host operation "timer_task"; the server hands its
// payload to the client as a timer/task request and the client's answer comes back as text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "adk/extagent/common/exec_context.h"
#include "adk/extagent/common/shared_state.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::timer {

namespace agents = rer_over::ollmagent::agents;

// Context is what the tool needs of its host: component ids and host operations.
class Context {
 public:
  virtual ~Context() = default;
  virtual std::string ID() = 0;
  virtual base::Result<std::unique_ptr<common::Operation>> NewOperation(const base::Context& ctx,
                                                                        const common::OperationType& kind) = 0;
};

// ContextOf shows the execution-context adapter as the tool's Context (null for null).
std::shared_ptr<Context> ContextOf(std::shared_ptr<common::ExecutionContextManager> m);

class TimerTaskTool final : public agents::Tool {
 public:
  std::shared_ptr<Context> CtxMgr;
  common::SharedState* State = nullptr;
  std::string ClientType;
  std::string ProjectID;  // the run's project, empty for none

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

namespace internal {
// sessionMetadata: the session type and project id the payload carries.
std::pair<std::string, std::string> sessionMetadata(const std::string& clientType, const std::string& projectID);
}  // namespace internal

}  // namespace adk::extagent::toolpack::timer
