// The form in which a run's agent-UI events travel from the run engine to the stored history and
// the clients, and the two forms derived from it: the stored one (carrying the run's ids) and the
// one clients receive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::sessions {

// RunUIEvent is one agent-UI event of a run: its type, its JSON body (one object; empty for none)
// and its create time in Unix milliseconds (0: not stamped).
struct RunUIEvent : rer_over::ollmagent::agui::v3::Event {
  std::string Type;
  std::string Body;
  int64_t CreateTime = 0;

  RunUIEvent() = default;
  RunUIEvent(std::string type, std::string body, int64_t createTime = 0)
      : Type(std::move(type)), Body(std::move(body)), CreateTime(createTime) {}
  RunUIEvent(const RunUIEvent&) = default;
  RunUIEvent& operator=(const RunUIEvent&) = default;
  // Declared, since the copies above would otherwise turn every move of an event (into a queue, out
  // of a result) into a copy of its body.
  RunUIEvent(RunUIEvent&&) noexcept = default;
  RunUIEvent& operator=(RunUIEvent&&) noexcept = default;
  std::string EventType() const override { return Type; }
  base::Result<std::string> MarshalJSON() const override;
  // Empty: no event.
  bool Empty() const { return Type.empty(); }
};

// validateRequiredJSONObject: raw JSON must be one object ({} included; null refused).
base::Error validateRequiredJSONObject(std::string_view raw);

// normalizeRunEvent is the stored form of an event: its body with run_id and group_id set to the
// run id (and id for run.start, run.end and force.stop).
base::Result<RunUIEvent> normalizeRunEvent(const std::string& runID, const RunUIEvent& ev);
// normalizeRunObject sets run_id and group_id (and id when setID) of a JSON object to the run id
// and writes it again, keys ascending, member values as they came (compacted).
base::Result<std::string> normalizeRunObject(const std::string& runID, bool setID, std::string_view payload);
// FoldReasoningEndForClient: the body of a "c_reasoning" component end with its full content
// replaced by the plain reasoning text (the encrypted part dropped); nullopt for any other body.
std::optional<std::string> FoldReasoningEndForClient(std::string_view body);
// wireRunEventForClient is what clients receive of a stored event: a user input's AgentInput
// member renamed agent_input and its group id set; every other event as it is.
base::Result<RunUIEvent> wireRunEventForClient(const std::string& runID, const RunUIEvent& ev);
// newSmartDeskUserInput is the stored record of a user's input: AgentInput (null when empty),
// request_id, client_type, open_position "app_server" and agent, in that order.
base::Result<std::string> newSmartDeskUserInput(std::string_view agentInput, std::string_view requestID,
                                                std::string_view clientType, std::string_view agent);
// wireUserInputEvent: a stored user input as clients receive it (a present AgentInput renamed
// agent_input, group_id set to the run id, keys ascending).
base::Result<std::string> wireUserInputEvent(const std::string& runID, std::string_view payload);
// RunUIEventFrom turns any agent-UI event (steer events, user input) into the pipeline's form.
base::Result<RunUIEvent> RunUIEventFrom(const rer_over::ollmagent::agui::v3::Event& ev,
                                        int64_t createTime = 0);
// EventCreateTimeOf is the event's create time in Unix milliseconds, 0 when it has none.
inline int64_t EventCreateTimeOf(const RunUIEvent& ev) { return ev.CreateTime; }
// carriesCreateTime: the event types that carry a create time (every agent-UI type but user.input).
bool carriesCreateTime(std::string_view type);
// StampEventCreateTime gives an event of those types the time when it has none; a time below 1
// is ignored.
void StampEventCreateTime(RunUIEvent& ev, int64_t createTime);

}  // namespace quillo::core::sessions
