#include "rer-over/ollmagent/agents/errors.h"

#include <memory>

#include "base/fmt.h"

namespace rer_over::ollmagent::agents {

const base::Error ErrMaxGenerationExceed = base::New("max generation exceed");
const base::Error ErrAgentTurnFinish = base::New("agent turn finish");
const base::Error ErrPanic = base::New("panic");
const base::Error ErrDynamicInputWithoutAppender = base::New("dynamic input received without an appender");
const base::Error ErrToolNotFound = base::New("tool not found");
const base::Error ErrToolInvalidArgument = base::New("tool invalid argument");

base::Error NewToolBlockedError(std::string reason, llm::ContentPtr content) {
  auto e = std::make_shared<ToolBlockedError>();
  e->Reason = std::move(reason);
  e->Content = std::move(content);
  return base::Error(std::move(e));
}

std::string InterruptError::TextOf(const InterruptError* e) {
  if (!e) return "agents: interrupt";
  if (!e->InterruptID.empty()) return base::Sprintf("agents: interrupt id=%s call=%s", e->InterruptID, e->ToolCallID);
  return base::Sprintf("agents: interrupt call=%s", e->ToolCallID);
}

base::Error NewInterruptError(InterruptError e) {
  return base::Error(std::make_shared<InterruptError>(std::move(e)));
}

}  // namespace rer_over::ollmagent::agents
