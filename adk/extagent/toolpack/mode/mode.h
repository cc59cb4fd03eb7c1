// The switch_mode tool: the model asks to move the conversation between "plan" (read-only
// designing) and "agent" (full use of the tools). The tool switches nothing: it shows the user a
// "c_switch_mode" card and ends the turn; the next turn runs in whatever mode the client sends.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/toolpack/cards/cards.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::extagent::toolpack::mode {

namespace agents = rer_over::ollmagent::agents;

struct SwitchModeArguments {
  std::string TargetMode;
  std::string Reason;
  static constexpr std::string_view kRecordName = "SwitchModeArguments";
  static constexpr std::string_view kRecordPackage = "mode";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("target_mode", s.TargetMode);
    v("reason", s.Reason);
  }
};

class SwitchModeTool final : public agents::Tool {
 public:
  std::shared_ptr<cards::Identifier> CtxMgr;  // required unless ProviderOwnsEvents
  std::string WorkDir;
  common::SharedState* State = nullptr;  // required unless ProviderOwnsEvents
  // CurrentMode is the mode of the turn the tool was made for: "plan" means plan, anything else
  // agent.
  std::string CurrentMode;
  // OnSwitch, when set, is called before the card is sent; its error ends the call.
  std::function<base::Error(const base::Context&, const SwitchModeArguments&)> OnSwitch;
  // ProviderOwnsEvents: the hook's provider sends its own events; the tool sends no card.
  bool ProviderOwnsEvents = false;

  agents::ToolOutput Call(agents::Channel& ch, const agents::ToolArguments& args) override;
  rer_over::ollmagent::llm::Function Signature() const override;
};

}  // namespace adk::extagent::toolpack::mode
