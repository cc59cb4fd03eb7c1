// Expert input: the expert a user turn names with the member expert_id of its agent_input.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rer_over::ollmagent::agui::v3 {
class Event;
}

namespace quillo::core::processor {

// parseExpertID reads expert_id from an agent_input object: empty when the turn names no expert
// (member absent or blank), the trimmed id when it is a safe identifier, else an error.
base::Result<std::string> parseExpertID(std::string_view agentInput);

using EventHistory = std::vector<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>>;

// lastExpertRoleFromHistory: the expert id the newest user turn with an input named (empty for
// none); nothing when there is no such turn or its expert_id is invalid.
std::optional<std::string> lastExpertRoleFromHistory(const EventHistory& history);

// isSameExpertInteractionReply: the input only answers a question or an approval, and the
// session's latest expert is expertID, so the run does not announce the expert again.
bool isSameExpertInteractionReply(std::string_view agentInput, std::string_view expertID,
                                  const EventHistory& history);

}  // namespace quillo::core::processor
