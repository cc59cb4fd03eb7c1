// Display messages from stored events: each user input and each accepted steering message is a
// user message; the component events of one event group make one assistant message whose text
// joins its components' texts.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/json.h"
#include "base/strings.h"
#include "quillo/core/history/records.h"
#include "quillo/core/store/store.h"

namespace quillo::core::store {
namespace {

// payloadFields decodes the named members of a JSON object the way a typed decoding does: text
// that is not an object (null aside) fails, as does a wanted member of the wrong kind. Members not
// asked for are ignored; of duplicate keys the last one counts. Values are raw JSON.
std::optional<std::map<std::string, std::string_view, std::less<>>> payloadFields(
    std::string_view data, std::initializer_list<std::string_view> wanted) {
  std::map<std::string, std::string_view, std::less<>> out;
  const std::string_view trimmed = base::TrimSpace(data);
  if (trimmed == "null") return out;
  auto members = base::json::Members(trimmed);
  if (!members) return std::nullopt;
  for (const auto& m : *members) {
    for (auto w : wanted) {
      if (m.key == w) out[m.key] = m.value;
    }
  }
  return out;
}

// textField is a decoded text member: null or absent is empty; another kind fails.
std::optional<std::string> textField(const std::map<std::string, std::string_view, std::less<>>& fields,
                                     std::string_view key) {
  auto it = fields.find(key);
  if (it == fields.end() || it->second == "null") return std::string();
  if (base::json::KindName(it->second) != "string") return std::nullopt;
  auto s = base::json::Unquote(it->second);
  if (!s) return std::nullopt;
  return *s;
}

// present: a raw member that is there and not null.
bool present(const std::map<std::string, std::string_view, std::less<>>& fields, std::string_view key) {
  auto it = fields.find(key);
  return it != fields.end() && !it->second.empty() && it->second != "null";
}

std::optional<std::string> steerID(std::string_view data) {
  auto f = payloadFields(data, {"steer_id"});
  if (!f) return std::nullopt;
  auto id = textField(*f, "steer_id");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::string userText(std::string_view raw) {
  auto f = payloadFields(raw, {"text", "agent_input"});
  if (!f) return std::string(raw);
  auto text = textField(*f, "text");
  if (!text) return std::string(raw);
  std::string agentText;
  if (present(*f, "agent_input")) {
    auto inner = payloadFields(f->at("agent_input"), {"text"});
    if (!inner) return std::string(raw);
    auto t = textField(*inner, "text");
    if (!t) return std::string(raw);
    agentText = std::move(*t);
  }
  if (!agentText.empty()) return agentText;
  if (!text->empty()) return std::move(*text);
  return std::string(raw);
}

std::string contentText(std::string_view raw) {
  if (base::json::KindName(raw) == "string") {
    if (auto s = base::json::Unquote(base::TrimSpace(raw))) return *s;
  }
  return std::string(base::TrimSpace(raw));
}

std::string eventGroupID(const EventRecord& rec) {
  auto f = payloadFields(rec.Data, {"group_id"});
  if (!f) return rec.GroupID;
  auto id = textField(*f, "group_id");
  if (!id || id->empty()) return rec.GroupID;
  return std::move(*id);
}

// messageAccumulator gathers the text of one assistant message, per component in the order the
// components' first texts arrived.
struct messageAccumulator {
  size_t index = 0;
  std::unordered_map<std::string, std::string> components;
  std::vector<std::string> order;

  std::string& component(const std::string& id) {
    auto [it, created] = components.try_emplace(id);
    if (created) order.push_back(id);
    return it->second;
  }

  void add(const EventRecord& rec) {
    auto f = payloadFields(rec.Data, {"id", "delta", "full_content"});
    if (!f) return;
    auto id = textField(*f, "id");
    if (!id) return;
    if (rec.EventType == "component.end" && present(*f, "full_content")) {
      std::string& b = component(*id);
      b = contentText(f->at("full_content"));
    } else if (rec.EventType == "component.content" && present(*f, "delta")) {
      component(*id) += contentText(f->at("delta"));
    }
  }
};

}  // namespace

std::vector<Message> aggregateMessages(const std::vector<EventRecord>& records) {
  std::vector<Message> out;
  std::unordered_map<std::string, messageAccumulator> accumulators;
  std::vector<messageAccumulator*> accumulatorOrder;
  std::set<std::string, std::less<>> consumed;
  std::map<size_t, std::string> steerAt;  // output position -> steer id

  auto userMessage = [](const EventRecord& rec, std::string id) {
    return Message{std::move(id), rec.GroupID, std::string(RoleUser), userText(rec.Data), rec.MessageStatus,
                   rec.CreatedAt};
  };
  for (const auto& rec : records) {
    if (history::IsHiddenSystemInjectRecord(rec.EventType, rec.Data) ||
        history::IsExpertInfoRecord(rec.EventType, rec.Data)) {
      continue;
    }
    const std::string_view type = rec.EventType;
    if (type == "user.input") {
      out.push_back(userMessage(rec, rec.MessageID));
    } else if (type == "steer.accepted") {
      auto id = steerID(rec.Data);
      if (!id) continue;
      steerAt[out.size()] = *id;
      out.push_back(userMessage(rec, rec.MessageID.empty() ? *id : rec.MessageID));
    } else if (type == "steer.consumed") {
      if (auto id = steerID(rec.Data)) consumed.insert(std::move(*id));
    } else if (type == "component.start" || type == "component.content" || type == "component.end") {
      std::string key = eventGroupID(rec);
      auto it = accumulators.find(key);
      if (it == accumulators.end()) {
        out.push_back(Message{rec.MessageID, key, std::string(RoleAssistant), "", rec.MessageStatus,
                              rec.CreatedAt});
        it = accumulators.emplace(std::move(key), messageAccumulator{.index = out.size() - 1}).first;
        accumulatorOrder.push_back(&it->second);
      }
      it->second.add(rec);
    }
  }
  for (const messageAccumulator* acc : accumulatorOrder) {
    std::string content;
    for (const auto& id : acc->order) {
      const std::string& text = acc->components.at(id);
      if (text.empty()) continue;
      if (!content.empty()) content += '\n';
      content += text;
    }
    out[acc->index].Content = std::move(content);
  }
  if (steerAt.empty()) return out;
  std::vector<Message> kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    auto s = steerAt.find(i);
    if (s != steerAt.end() && !consumed.contains(s->second)) continue;
    kept.push_back(std::move(out[i]));
  }
  return kept;
}

}  // namespace quillo::core::store
