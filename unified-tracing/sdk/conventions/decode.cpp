#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "unified-tracing/sdk/conventions/conventions.h"

namespace unified_tracing::sdk::conventions {
namespace {

using doc = nlohmann::json;

base::Error wrongKind(std::string_view field, std::string_view want, const doc& got) {
  return base::Errorf("decode %s: want %s, got %s", field, want, base::json::KindName(got));
}

// textField reads a text member; absent and null leave it empty.
base::Error textField(const doc& obj, std::string_view key, std::string_view field, std::string& out) {
  const doc* v = base::json::FindMember(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return wrongKind(field, "a string", *v);
  out = v->get<std::string>();
  return {};
}

bool onlyKeys(const doc& obj, std::initializer_list<std::string_view> keys) {
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto want : keys) known = known || k == want;
    if (!known) return false;
  }
  return true;
}

JSONValue freeValue(const doc* v) {
  if (!v || v->is_null()) return std::monostate{};
  if (v->is_string()) return v->get<std::string>();
  return RawJSON{base::json::Marshal(*v)};
}

// decodePart reads a part back into its record when it is one of the kinds whose text is masked
// and holds nothing else, so that masking still reaches it after a passage through JSON; any other
// part is kept as it was written, as raw JSON.
Part decodePart(const doc& v) {
  if (v.is_null()) return std::monostate{};
  const doc* type = v.is_object() ? base::json::FindMember(v, "type") : nullptr;
  if (type && type->is_string()) {
    const std::string t = type->get<std::string>();
    auto text = [&](std::string_view key) -> std::optional<std::string> {
      const doc* m = base::json::FindMember(v, key);
      if (!m) return std::string();
      if (!m->is_string()) return std::nullopt;
      return m->get<std::string>();
    };
    if (t == "text" && onlyKeys(v, {"type", "content"})) {
      if (auto c = text("content")) return TextPart{.Type = t, .Content = *c};
    }
    if (t == "reasoning" && onlyKeys(v, {"type", "content"})) {
      if (auto c = text("content")) return ReasoningPart{.Type = t, .Content = *c};
    }
    if (t == "tool_call" && onlyKeys(v, {"type", "id", "name", "arguments"})) {
      auto id = text("id");
      auto name = text("name");
      if (id && name) {
        return ToolCallRequestPart{
            .Type = t, .ID = *id, .Name = *name, .Arguments = freeValue(base::json::FindMember(v, "arguments"))};
      }
    }
    if (t == "tool_call_response" && onlyKeys(v, {"type", "id", "response"})) {
      if (auto id = text("id")) {
        return ToolCallResponsePart{.Type = t, .ID = *id, .Response = freeValue(base::json::FindMember(v, "response"))};
      }
    }
  }
  return GenericPart{base::json::Marshal(v)};
}

template <class M>
base::Result<M> decodeMessage(const doc& v, std::string_view record) {
  M m;
  if (v.is_null()) return m;
  if (!v.is_object()) return std::unexpected(wrongKind(record, "an object", v));
  const std::string rec(record);
  if (auto e = textField(v, "id", rec + ".id", m.ID)) return std::unexpected(e);
  if (auto e = textField(v, "role", rec + ".role", m.Role)) return std::unexpected(e);
  if (auto e = textField(v, "name", rec + ".name", m.Name)) return std::unexpected(e);
  if constexpr (std::is_same_v<M, OutputMessage>) {
    if (auto e = textField(v, "finish_reason", rec + ".finish_reason", m.FinishReason)) return std::unexpected(e);
  }
  if (const doc* parts = base::json::FindMember(v, "parts"); parts && !parts->is_null()) {
    if (!parts->is_array()) return std::unexpected(wrongKind(rec + ".parts", "an array", *parts));
    std::vector<Part> list;
    list.reserve(parts->size());
    for (const auto& p : *parts) list.push_back(decodePart(p));
    m.Parts = std::move(list);
  }
  return m;
}

template <class M>
base::Result<std::vector<M>> decodeList(std::string_view text, std::string_view record) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  std::vector<M> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return std::unexpected(wrongKind(std::string(record) + "s", "an array", *v));
  out.reserve(v->size());
  for (const auto& item : *v) {
    auto m = decodeMessage<M>(item, record);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace

base::Result<InputMessages> UnmarshalInputMessages(std::string_view text) {
  return decodeList<ChatMessage>(text, "ChatMessage");
}

base::Result<OutputMessages> UnmarshalOutputMessages(std::string_view text) {
  return decodeList<OutputMessage>(text, "OutputMessage");
}

base::Result<ChatMessage> UnmarshalChatMessage(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  return decodeMessage<ChatMessage>(*v, "ChatMessage");
}

base::Result<Part> UnmarshalPart(std::string_view text) {
  auto v = base::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  return decodePart(*v);
}

}  // namespace unified_tracing::sdk::conventions
