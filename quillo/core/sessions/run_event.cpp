// The run event forms: stored (with the run's ids) and as clients receive them.
#include "quillo/core/sessions/run_event.h"

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"

namespace quillo::core::sessions {

namespace {

using json = nlohmann::json;

base::Result<json> decodeRunEventObject(const std::string& body) {
  if (body.empty()) return json::object();
  auto j = base::json::Parse(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(base::New("payload must be a JSON object"));
  return j;
}

bool carriesRunID(std::string_view type) {
  return type == "run.start" || type == "run.end" || type == "force.stop";
}

}  // namespace

base::Result<std::string> RunUIEvent::MarshalJSON() const { return Body.empty() ? std::string("{}") : Body; }

base::Result<RunUIEvent> RunUIEventFrom(const rer_over::ollmagent::agui::v3::Event& ev, int64_t createTime) {
  if (const auto* own = dynamic_cast<const RunUIEvent*>(&ev)) return *own;
  auto body = ev.MarshalJSON();
  if (!body) return std::unexpected(body.error());
  return RunUIEvent(ev.EventType(), *body, createTime);
}

base::Result<RunUIEvent> normalizeRunEvent(const std::string& runID, const RunUIEvent& ev) {
  if (runID.empty()) return std::unexpected(base::New("normalize run event: empty run ID"));
  if (ev.Empty()) return std::unexpected(base::New("normalize run event: nil event"));
  auto j = decodeRunEventObject(ev.Body);
  if (!j) return std::unexpected(base::Errorf("normalize run event %s: %w", ev.Type, j.error()));
  (*j)["run_id"] = runID;
  (*j)["group_id"] = runID;
  if (carriesRunID(ev.Type)) (*j)["id"] = runID;
  return RunUIEvent(ev.Type, base::json::Marshal(*j), ev.CreateTime);
}

base::Result<RunUIEvent> wireRunEventForClient(const std::string& runID, const RunUIEvent& ev) {
  if (ev.Type != "user.input") return ev;
  auto j = decodeRunEventObject(ev.Body);
  if (!j) return std::unexpected(base::Errorf("encode user input event: %w", j.error()));
  if (j->contains("AgentInput")) {
    json input = (*j)["AgentInput"];
    j->erase("AgentInput");
    if (!input.is_null()) (*j)["agent_input"] = std::move(input);
  }
  (*j)["group_id"] = runID;
  return RunUIEvent(ev.Type, base::json::Marshal(*j), ev.CreateTime);
}

}  // namespace quillo::core::sessions
