#include "quillo/core/methods/sessions/history_pages.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "quillo/protocol/methods.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace quillo::core::methods::sessions {

namespace {

using json = nlohmann::json;

const std::set<std::string, std::less<>> toolResultComponents = {
    "c_tool_call",       "c_execute_code",   "c_bash",
    "c_bash_auth",       "c_read_file",      "c_write_file",
    "c_edit_file",       "c_list_files",     "c_install_package",
    "c_websearch",       "c_urlfetch",       "c_imagesearch",
    "c_academic_search", "c_macro_search",   "c_connector_tool_result",
    "c_share_file",      "c_deliver_result", "c_speech_to_text"};
const std::set<std::string, std::less<>> skeletonEvents = {
    "user.input", "steer.accepted", "steer.consumed", "steer.failed", "run.start",
    "run.end",    "turn.start",     "turn.end",       "force.stop",   "error"};
const std::set<std::string, std::less<>> skeletonComponents = {"c_text", "c_image_container", "c_image_item",
                                                               "c_image_edit_result"};

bool isComponent(std::string_view t) {
  return t == "component.start" || t == "component.content" || t == "component.end";
}

// componentType: the data's "type" member; false when it cannot be read.
bool componentType(const std::string& data, std::string& out) {
  auto members = base::json::Members(data);
  if (!members) return false;
  // A repeated key counts as its last value, as the decoder reads it.
  const base::json::Member* type = nullptr;
  for (const auto& m : *members)
    if (m.key == "type") type = &m;
  if (!type || type->value.empty() || type->value.front() != '"') return false;
  auto text = base::json::Unquote(type->value);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

int64_t recordBytes(const store::EventRecord& r) {
  return static_cast<int64_t>(r.EventType.size() + r.Data.size() + r.CommentStatus.size()) +
         historyRecordOverhead();
}

}  // namespace

int64_t historyRecordOverhead() {
  static const int64_t overhead = [] {
    auto enc = protocol::Marshal(protocol::StoredEvent{"x", "{}", "y", 0});
    return enc ? static_cast<int64_t>(enc->size()) - 4 : int64_t{64};
  }();
  return overhead;
}

int64_t estimateHistoryBytes(const std::vector<store::EventRecord>& recs) {
  int64_t n = 0;
  for (const auto& r : recs) n += recordBytes(r);
  return n;
}

degradedHistory degradeHistoryRecords(std::vector<store::EventRecord> recs, int64_t budget) {
  if (budget < 1) budget = DefaultHistoryResponseBudget;
  degradedHistory out;
  int64_t estimate = estimateHistoryBytes(recs);
  auto over = [&] { return estimate + historyBudgetMargin > budget; };
  if (!over()) {
    out.records = std::move(recs);
    return out;
  }
  auto pass = [&](auto drop, int64_t& counter) {
    if (!over()) return;
    std::vector<store::EventRecord> kept;
    for (auto& r : recs) {
      if (drop(r)) {
        estimate -= recordBytes(r);
        ++counter;
        out.degraded = true;
      } else {
        kept.push_back(std::move(r));
      }
    }
    recs = std::move(kept);
  };
  pass(
      [](const store::EventRecord& r) {
        std::string t;
        return isComponent(r.EventType) && componentType(r.Data, t) && toolResultComponents.contains(t);
      },
      out.droppedToolResults);
  pass(
      [](const store::EventRecord& r) {
        if (!isComponent(r.EventType) || r.Data.size() <= 262144) return false;
        std::string t;
        return !componentType(r.Data, t) || rer_over::ollmagent::agui::v3::ComponentKindOf(t) != rer_over::ollmagent::agui::v3::ComponentKind::Text;
      },
      out.droppedOversized);
  pass(
      [](const store::EventRecord& r) {
        if (isComponent(r.EventType)) {
          std::string t;
          return !(componentType(r.Data, t) && skeletonComponents.contains(t));
        }
        return !skeletonEvents.contains(r.EventType);
      },
      out.droppedOther);
  if (recs.empty() || over()) {
    out.err = base::New("history response exceeds byte budget");
    return out;
  }
  out.records = std::move(recs);
  return out;
}

base::Result<std::string> displayUserInputEvent(const std::string& data, const std::string& messageID,
                                                const std::string& groupID) {
  auto parsed = base::json::Parse(data);
  if (!parsed) return std::unexpected(base::Errorf("decode user input: %v", base::New("invalid JSON")));
  const json& payload = *parsed;
  if (!payload.is_object())
    return std::unexpected(base::New("decode user input: payload must be a JSON object"));
  auto member = [&](const char* key) -> std::string {
    auto it = payload.find(key);
    if (it == payload.end()) return std::string();
    if (it->is_string()) return it->get<std::string>();
    return base::json::Marshal(*it);
  };
  std::string sid = !messageID.empty() ? messageID : member("id");
  std::string gid(base::TrimSpace(groupID));
  if (gid.empty()) gid = member("group_id");
  json input = payload;
  for (const char* key : {"AgentInput", "agent_input"}) {
    if (payload.contains(key) && !payload[key].is_null() &&
        !(payload[key].is_string() && payload[key].get<std::string>().empty())) {
      input = payload[key];
      break;
    }
  }
  base::json::Writer shell;
  shell.BeginObject().Key("id").String(sid).Key("parent_id").String("").Key("group_id").String(gid);
  shell.Key("agent_input").Value(input).EndObject();
  return shell.Take();
}

}  // namespace quillo::core::methods::sessions
