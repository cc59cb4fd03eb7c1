// The run event forms: stored (with the run's ids) and as clients receive them. Member values are
// carried as their raw bytes (only compacted), so that a number such as 1.50 is stored as it came.
#include "quillo/core/sessions/run_event.h"

#include <algorithm>
#include <map>
#include <vector>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"

namespace quillo::core::sessions {

namespace {

// rawObject is a JSON object as raw member values, keys in ascending byte order; a repeated key
// keeps its last value.
using rawObject = std::map<std::string, std::string>;

// objectMembers splits one JSON object into its members; notObject is the error of valid JSON
// that is not one (null included). The split checks the whole text as it goes: only a text it
// refuses is read again, for the error that names what is wrong with it.
base::Result<std::vector<base::json::Member>> objectMembers(std::string_view body, std::string_view notObject) {
  auto members = base::json::Members(body);
  if (members) return members;
  if (auto err = base::json::Valid(body)) return std::unexpected(err);
  if (base::json::KindName(body) != "object") return std::unexpected(base::New(std::string(notObject)));
  return members;
}

rawObject rawObjectOf(std::vector<base::json::Member>& members) {
  rawObject out;
  for (auto& m : members) out.insert_or_assign(std::move(m.key), std::string(m.value));
  return out;
}

base::Result<rawObject> decodeRawObject(std::string_view body, std::string_view notObject) {
  auto members = objectMembers(body, notObject);
  if (!members) return std::unexpected(members.error());
  return rawObjectOf(*members);
}

// componentEndHead is what folding a component's end reads of it; its other members are kept as sent.
struct componentEndHead {
  std::string Type;
  std::string FullContent;  // raw
  static constexpr std::string_view kRecordName = "componentEndHead";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("type", s.Type);
    v("full_content", s.FullContent, base::record::Raw);
  }
};

// encodeRawObject writes the members in key order, each value compacted.
template <class Object>
base::Result<std::string> encodeRawObject(const Object& obj) {
  size_t size = 2;
  for (const auto& [key, value] : obj) size += key.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out += '{';
  bool first = true;
  for (const auto& [key, value] : obj) {
    if (!first) out += ',';
    first = false;
    base::json::AppendString(out, key);
    out += ':';
    if (auto err = base::json::AppendCompact(out, value)) return std::unexpected(err);
  }
  out += '}';
  return out;
}

bool rawAbsent(const std::string& raw) { return raw.empty() || raw == "null"; }

bool carriesRunID(std::string_view type) {
  return type == "run.start" || type == "run.end" || type == "force.stop";
}

// reasoningText is the plain reasoning text of a reasoning component's full content, read as the
// agent kit reads reasoning ends; unreadable content reads as empty.
std::string reasoningText(std::string_view raw) {
  auto parsed = rer_over::ollmagent::agui::v3::ParseReasoningEndBytes(raw);
  return parsed ? std::string(parsed->Content.str()) : std::string();
}

}  // namespace

base::Error validateRequiredJSONObject(std::string_view raw) {
  if (raw.empty()) return base::New("must be a required JSON object");
  if (auto err = base::json::Valid(raw)) return err;
  const std::string_view kind = base::json::KindName(raw);
  if (kind == "null") return base::New("must be a required JSON object");
  if (kind != "object") return base::Errorf("json: cannot unmarshal %s into a JSON object", kind);
  return {};
}

bool carriesCreateTime(std::string_view type) {
  for (std::string_view t :
       {"run.start", "run.end", "turn.start", "turn.end", "component.start", "component.content",
        "component.end", "steer.accepted", "steer.consumed", "steer.failed", "force.stop"})
    if (type == t) return true;
  return false;
}

void StampEventCreateTime(RunUIEvent& ev, int64_t createTime) {
  if (createTime < 1 || ev.Empty() || ev.CreateTime != 0 || !carriesCreateTime(ev.Type)) return;
  ev.CreateTime = createTime;
}

base::Result<std::string> RunUIEvent::MarshalJSON() const { return Body.empty() ? std::string("{}") : Body; }

base::Result<RunUIEvent> RunUIEventFrom(const rer_over::ollmagent::agui::v3::Event& ev, int64_t createTime) {
  if (const auto* own = dynamic_cast<const RunUIEvent*>(&ev)) return *own;
  auto body = ev.MarshalJSON();
  if (!body) return std::unexpected(body.error());
  return RunUIEvent(ev.EventType(), *body, createTime);
}

base::Result<std::string> normalizeRunObject(const std::string& runID, bool setID, std::string_view payload) {
  if (runID.empty()) return std::unexpected(base::New("empty run ID"));
  auto members = objectMembers(payload, "payload must be a JSON object");
  if (!members) return std::unexpected(members.error());
  // The values stay where they are, in payload, until they are written: the members in key
  // order, a repeated key with its last value, the run's ids in place of any sent.
  const std::string id = base::json::Quote(runID);
  auto ours = [setID](std::string_view key) {
    return key == "run_id" || key == "group_id" || (setID && key == "id");
  };
  std::vector<std::pair<std::string, std::string_view>> obj;
  obj.reserve(members->size() + 3);
  for (auto& m : *members) {
    if (!ours(m.key)) obj.emplace_back(std::move(m.key), m.value);
  }
  obj.emplace_back("run_id", id);
  obj.emplace_back("group_id", id);
  if (setID) obj.emplace_back("id", id);
  std::stable_sort(obj.begin(), obj.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of a run of one key, the last (the one sent last) stays.
  size_t kept = 0;
  for (size_t i = 0; i < obj.size(); ++i) {
    if (i + 1 < obj.size() && obj[i + 1].first == obj[i].first) continue;
    if (kept != i) obj[kept] = std::move(obj[i]);
    ++kept;
  }
  obj.resize(kept);
  return encodeRawObject(obj);
}

base::Result<RunUIEvent> normalizeRunEvent(const std::string& runID, const RunUIEvent& ev) {
  if (runID.empty()) return std::unexpected(base::New("normalize run event: empty run ID"));
  if (ev.Empty()) return std::unexpected(base::New("normalize run event: nil event"));
  if (ev.Type == "user.input") {
    // The user's input is stored byte for byte.
    if (auto err = validateRequiredJSONObject(ev.Body))
      return std::unexpected(base::Errorf("normalize run event %s: %w", ev.Type, err));
    return RunUIEvent(ev.Type, ev.Body, 0);
  }
  auto body = ev.MarshalJSON();
  if (!body)
    return std::unexpected(base::Errorf("normalize run event %s: marshal: %w", ev.Type, body.error()));
  std::string payload = std::move(*body);
  if (ev.Type == "component.end") {
    if (auto folded = FoldReasoningEndForClient(payload)) payload = std::move(*folded);
  }
  auto normalized = normalizeRunObject(runID, carriesRunID(ev.Type), payload);
  if (!normalized)
    return std::unexpected(base::Errorf("normalize run event %s: %w", ev.Type, normalized.error()));
  return RunUIEvent(ev.Type, std::move(*normalized), ev.CreateTime);
}

std::optional<std::string> FoldReasoningEndForClient(std::string_view body) {
  auto members = objectMembers(body, "payload must be a JSON object");
  if (!members) return std::nullopt;
  componentEndHead head;
  (void)base::record::UnmarshalMembers(*members, head);  // a type that is no text is no reasoning
  if (rer_over::ollmagent::agui::v3::ComponentKindOf(head.Type) != rer_over::ollmagent::agui::v3::ComponentKind::Reasoning) return std::nullopt;
  rawObject obj = rawObjectOf(*members);
  obj["full_content"] = base::json::Quote(reasoningText(head.FullContent));
  auto out = encodeRawObject(obj);
  if (!out) return std::nullopt;
  return *out;
}

// withoutMember writes an object's members in order, leaving out the member key.
std::string withoutMember(const std::vector<base::json::Member>& members, std::string_view key) {
  std::string out = "{";
  for (const auto& m : members) {
    if (m.key == key) continue;
    if (out.size() > 1) out += ',';
    base::json::AppendString(out, m.key);
    out += ':';
    out += m.value;
  }
  return out + "}";
}

// storedAgentInput is the input as it is stored and synced: a custom model's API key is left out
// (the agent gets the input as sent); anything else stays byte for byte.
std::string storedAgentInput(std::string_view agentInput) {
  auto members = base::json::Members(agentInput);
  if (!members) return std::string(agentInput);
  bool stripped = false;
  std::string out = "{";
  for (const auto& m : *members) {
    if (out.size() > 1) out += ',';
    base::json::AppendString(out, m.key);
    out += ':';
    auto model = m.key == "custom_model" ? base::json::Members(m.value) : base::Result<std::vector<base::json::Member>>();
    bool keyed = false;
    if (m.key == "custom_model" && model)
      for (const auto& f : *model) keyed = keyed || f.key == "api_key";
    if (keyed) {
      out += withoutMember(*model, "api_key");
      stripped = true;
    } else {
      out += m.value;
    }
  }
  return stripped ? out + "}" : std::string(agentInput);
}

base::Result<std::string> newSmartDeskUserInput(std::string_view givenInput, std::string_view requestID,
                                                std::string_view clientType, std::string_view agent) {
  const std::string agentInput = storedAgentInput(givenInput);
  std::string out = R"({"AgentInput":)";
  if (agentInput.empty()) {
    out += "null";
  } else if (auto err = base::json::AppendCompact(out, agentInput)) {
    return std::unexpected(base::Errorf("marshal Smart Desk user input: %w", err));
  }
  out += R"(,"request_id":)";
  base::json::AppendString(out, requestID);
  out += R"(,"client_type":)";
  base::json::AppendString(out, clientType);
  out += R"(,"open_position":"app_server","agent":)";
  base::json::AppendString(out, agent);
  out += '}';
  return out;
}

base::Result<std::string> wireUserInputEvent(const std::string& runID, std::string_view payload) {
  auto obj = decodeRawObject(payload, "user input must be a JSON object");
  if (!obj) {
    if (obj.error().Text() == "user input must be a JSON object") return std::unexpected(obj.error());
    return std::unexpected(base::Errorf("decode user input: %w", obj.error()));
  }
  // The stored envelope's AgentInput goes out as agent_input, byte for byte.
  if (auto input = obj->extract("AgentInput"); input && !rawAbsent(input.mapped())) {
    (*obj)["agent_input"] = std::move(input.mapped());
  } else if (input) {
    obj->insert(std::move(input));
  }
  (*obj)["group_id"] = base::json::Quote(runID);
  auto out = encodeRawObject(*obj);
  if (!out) return std::unexpected(base::Errorf("encode user input wire envelope: %w", out.error()));
  return *out;
}

base::Result<RunUIEvent> wireRunEventForClient(const std::string& runID, const RunUIEvent& ev) {
  if (ev.Type != "user.input") return ev;
  auto body = ev.MarshalJSON();
  if (!body) return std::unexpected(base::Errorf("encode user input event: %w", body.error()));
  auto wire = wireUserInputEvent(runID, *body);
  if (!wire) return std::unexpected(wire.error());
  return RunUIEvent(ev.Type, std::move(*wire), ev.CreateTime);
}

}  // namespace quillo::core::sessions
