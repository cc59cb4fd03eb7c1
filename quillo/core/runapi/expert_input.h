// Expert input: the expert a user turn names with the member expert_id of its agent_input.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "adk/runtime/desktop/agent_options.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/config_fwd.h"

namespace rer_over::ollmagent::agui::v3 {
class Event;
}

namespace quillo::core::runapi {

// expertIDOf reads expert_id of a turn: empty when the turn names no expert (member absent or
// blank), the trimmed id when it is a safe identifier, else an error (null included).
base::Result<std::string> expertIDOf(const adk::extagent::common::Turn& turn);
// parseExpertID is expertIDOf of an encoded agent_input object (a stored one).
base::Result<std::string> parseExpertID(std::string_view agentInput);

using EventHistory = std::vector<std::shared_ptr<const rer_over::ollmagent::agui::v3::Event>>;

// SharedEventHistory is an event history as one list its holders share, never changed while held,
// and read as an EventHistory. Lineage names the list's line of growth (0: none): two lists of one
// lineage hold the same events at their start, the later one followed by the events added since.
class SharedEventHistory {
 public:
  SharedEventHistory() : list_(none()) {}
  SharedEventHistory(EventHistory events)
      : list_(std::make_shared<const EventHistory>(std::move(events))) {}
  SharedEventHistory(std::initializer_list<EventHistory::value_type> events)
      : list_(std::make_shared<const EventHistory>(events)) {}
  SharedEventHistory(std::shared_ptr<const EventHistory> list, uint64_t lineage)
      : list_(list ? std::move(list) : none()), lineage_(lineage) {}

  operator const EventHistory&() const { return *list_; }
  const EventHistory& List() const { return *list_; }
  const std::shared_ptr<const EventHistory>& Shared() const { return list_; }
  uint64_t Lineage() const { return lineage_; }
  EventHistory::const_iterator begin() const { return list_->begin(); }
  EventHistory::const_iterator end() const { return list_->end(); }
  size_t size() const { return list_->size(); }
  bool empty() const { return list_->empty(); }
  const EventHistory::value_type& operator[](size_t i) const { return (*list_)[i]; }

 private:
  static const std::shared_ptr<const EventHistory>& none() {
    static const auto* none = new std::shared_ptr<const EventHistory>(std::make_shared<const EventHistory>());
    return *none;
  }
  std::shared_ptr<const EventHistory> list_;
  uint64_t lineage_ = 0;
};

// lastExpertRoleFromHistory: the expert id the newest user turn with an input named (empty for
// none); nothing when there is no such turn or its expert_id is invalid.
std::optional<std::string> lastExpertRoleFromHistory(const EventHistory& history);

// isSameExpertInteractionReply: the input only answers a question or an approval, and the
// session's latest expert is expertID, so the run does not announce the expert again.
bool isSameExpertInteractionReply(const adk::extagent::common::Turn& turn, std::string_view expertID,
                                  const EventHistory& history);
bool isSameExpertInteractionReply(std::string_view agentInput, std::string_view expertID,
                                  const EventHistory& history);

// ---- fault injection: a debugging aid that makes the agent's model calls fail with a chosen code

// faultInjectionSettings: the error code (trimmed, non-empty) and how many calls to intercept (> 0).
struct faultInjectionSettings {
  std::string ErrorCode;
  int64_t InterceptLimit = 0;
  friend bool operator==(const faultInjectionSettings&, const faultInjectionSettings&) = default;
};

// AgentFaultOptions: the agent's options, whose fault fields fault injection sets.
using AgentFaultOptions = adk::runtime::desktop::AgentOptions;
using AgentOption = adk::runtime::desktop::AgentOption;

// normalizeFaultInjectionConfig: none for no configuration, a blank error code or a limit below 1.
std::optional<faultInjectionSettings> normalizeFaultInjectionConfig(const core::FaultInjectionConfig* cfg);
// ApplyFaultInjectionGate stores the process's local gate (on when the configuration's debug
// fault_injection is enabled) and, when on, its settings. Called once while the server is built.
void ApplyFaultInjectionGate(const core::Config* cfg);
// LocalFaultInjectionGate: the stored gate; off before ApplyFaultInjectionGate.
bool LocalFaultInjectionGate();
// faultInjectionAgentOption: the option that sets the fault fields, or none when the gate is off
// or there are no settings.
AgentOption faultInjectionAgentOption(const base::Context& ctx);

}  // namespace quillo::core::runapi
