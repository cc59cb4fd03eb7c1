#include "rer-over/ollmagent/agui/v3/events.h"

#include "base/fmt.h"
#include "base/json.h"

namespace rer_over::ollmagent::agui::v3 {
namespace {

base::Result<std::string> steerBody(const std::string& steer_id, const std::string& run_id,
                                    const std::string& group_id, const std::string* agent_input) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("steer_id").String(steer_id);
  w.Key("run_id").String(run_id);
  w.Key("group_id").String(group_id);
  if (agent_input) {
    w.Key("agent_input");
    if (agent_input->empty()) {
      w.Null();
    } else if (base::Error err = base::json::Valid(*agent_input)) {
      return std::unexpected(
          base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", err));
    } else {
      w.RawValue(*agent_input);
    }
  }
  w.EndObject();
  return w.Take();
}

}  // namespace

base::Result<std::string> UserInput::MarshalJSON() const {
  if (base::Error err = base::json::Valid(JSON)) {
    return std::unexpected(base::Errorf("json: error calling MarshalJSON for type v3.UserInput: %w", err));
  }
  return JSON;
}

base::Result<std::string> SteerAccepted::MarshalJSON() const {
  return steerBody(SteerID, RunID, GroupID, &AgentInput);
}

base::Result<std::string> SteerConsumed::MarshalJSON() const {
  return steerBody(SteerID, RunID, GroupID, nullptr);
}

base::Result<std::string> SteerFailed::MarshalJSON() const {
  return steerBody(SteerID, RunID, GroupID, nullptr);
}

}  // namespace rer_over::ollmagent::agui::v3
