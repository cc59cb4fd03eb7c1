#include "adk/extagent/common/user_input.h"

#include "adk/extagent/common/record_json.h"
#include "base/strings.h"

namespace adk::extagent::common {

bool CanvasImageEdit::Complete() const {
  return !base::TrimSpace(Operation).empty() && !base::TrimSpace(Image.Ref).empty() && Image.Width > 0 &&
         Image.Height > 0;
}

bool Complete(const CanvasImageEdit* edit) { return edit != nullptr && edit->Complete(); }

AgentMode NormalizeAgentMode(std::string_view mode) {
  return mode == AgentModePlan ? AgentMode(AgentModePlan) : AgentMode(AgentModeAgent);
}

AgentMode UserInput::NormalizedCurrentMode() const { return NormalizeAgentMode(CurrentMode); }

void UserInput::AppendJSON(std::string& out) const { out += internal::MarshalRecord(*this); }

std::string UserInput::MarshalJSON() const {
  std::string out;
  AppendJSON(out);
  return out;
}

base::Error UserInput::DecodeJSON(std::string_view raw) {
  return internal::DecodeRecord(raw, "UserInput", *this);
}

}  // namespace adk::extagent::common
