#include "quillo/core/history/decode.h"

#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/history/records.h"

namespace quillo::core::history {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
using decoded = base::Result<std::shared_ptr<const agui::Event>>;

base::Error unmarshalError(std::string_view eventType, const base::Error& err) {
  return base::Errorf("unmarshal event %s: %w", eventType, err);
}

// steerMembers reads the members of a steer record; agentInput is set only for steer.accepted.
base::Error steerMembers(std::string_view data, std::string& steerID, std::string& runID, std::string& groupID,
                         std::string* agentInput) {
  const std::string_view kind = base::json::KindName(data);
  if (kind == "null") return {};
  if (kind != "object") return base::New(base::Sprintf("json: cannot unmarshal %s into value of steer event", kind));
  auto members = base::json::Members(base::TrimSpace(data));
  if (!members) return members.error();
  for (const auto& m : *members) {
    std::string* text = m.key == "steer_id" ? &steerID : m.key == "run_id" ? &runID : m.key == "group_id" ? &groupID
                                                                                                          : nullptr;
    if (text) {
      const std::string_view k = base::json::KindName(m.value);
      if (k == "null") continue;
      if (k != "string")
        return base::New(base::Sprintf("json: cannot unmarshal %s into field %s of type string", k, m.key));
      auto v = base::json::Unquote(base::TrimSpace(m.value));
      if (!v) return v.error();
      *text = std::move(*v);
    } else if (agentInput && m.key == "agent_input") {
      const std::string_view raw = base::TrimSpace(m.value);
      *agentInput = raw == "null" ? std::string() : std::string(raw);
    }
  }
  return {};
}

decoded userInput(std::string_view data) {
  if (auto err = base::json::Valid(data)) return std::unexpected(unmarshalError("user.input", err));
  if (LegacyHostEnvironmentMarker("user.input", data).Marker) {
    return std::unexpected(
        base::New("unmarshal event user.input: legacy host environment record requires history adaptation"));
  }
  const std::string_view trimmed = base::TrimSpace(data);
  std::string value(trimmed);
  if (base::json::KindName(trimmed) == "object") {
    auto members = base::json::Members(trimmed);
    if (!members) return std::unexpected(unmarshalError("user.input", members.error()));
    std::optional<std::string_view> snake, camel;
    for (const auto& m : *members) {
      if (m.key == "agent_input") snake = m.value;
      if (m.key == "AgentInput") camel = m.value;
    }
    auto pick = snake ? snake : camel;
    if (pick && base::TrimSpace(*pick) != "null") value = std::string(base::TrimSpace(*pick));
  }
  return std::shared_ptr<const agui::Event>(std::make_shared<agui::UserInput>(std::move(value)));
}

}  // namespace

decoded DecodeEvent(std::string_view eventType, std::string_view data) {
  if (eventType == "user.input") return userInput(data);
  if (eventType == "steer.accepted" || eventType == "steer.consumed" || eventType == "steer.failed") {
    if (auto err = base::json::Valid(data)) return std::unexpected(unmarshalError(eventType, err));
    std::string steerID, runID, groupID, agentInput;
    const bool accepted = eventType == "steer.accepted";
    if (auto err = steerMembers(data, steerID, runID, groupID, accepted ? &agentInput : nullptr))
      return std::unexpected(unmarshalError(eventType, err));
    if (accepted) {
      auto ev = std::make_shared<agui::SteerAccepted>();
      ev->SteerID = std::move(steerID);
      ev->RunID = std::move(runID);
      ev->GroupID = std::move(groupID);
      ev->AgentInput = std::move(agentInput);
      return std::shared_ptr<const agui::Event>(std::move(ev));
    }
    if (eventType == "steer.consumed") {
      auto ev = std::make_shared<agui::SteerConsumed>();
      ev->SteerID = std::move(steerID);
      ev->RunID = std::move(runID);
      ev->GroupID = std::move(groupID);
      return std::shared_ptr<const agui::Event>(std::move(ev));
    }
    auto ev = std::make_shared<agui::SteerFailed>();
    ev->SteerID = std::move(steerID);
    ev->RunID = std::move(runID);
    ev->GroupID = std::move(groupID);
    return std::shared_ptr<const agui::Event>(std::move(ev));
  }
  return adk::quillo_harness::agents::quilloperch::sessionstore::DecodeEvent(eventType, data);
}

}  // namespace quillo::core::history
