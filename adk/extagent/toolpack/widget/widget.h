// The render_widget tool: the model shows the user a small inline HTML fragment (a chart, a
// diagram) in a "c_widget" card. The live preview usually opened the card while the arguments
// streamed; the tool closes it with the final name and code, or opens and closes one itself.
#pragma once

#include <memory>
#include <string>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::widget {

namespace agents = rer_over::ollmagent::agents;

class RenderWidgetTool final : public agents::Tool {
 public:
  std::shared_ptr<cards::Identifier> CtxMgr;  // may be null
  common::SharedState* State = nullptr;       // may be null

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

namespace internal {
struct ParsedWidget {
  std::string Name;
  std::string Code;
  std::string Problem;  // the model-facing text when the arguments are not valid
};
// parseArguments decodes name and code and refuses a blank name, then a blank code; the values
// stay untrimmed.
ParsedWidget parseArguments(const agents::ToolArguments& args);
}  // namespace internal

}  // namespace adk::extagent::toolpack::widget
