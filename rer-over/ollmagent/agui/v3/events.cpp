#include "rer-over/ollmagent/agui/v3/events.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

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

// trimJSON drops the white space around an encoded value.
std::string_view trimJSON(std::string_view raw) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
  return raw;
}

void appendReasoningEnd(std::string& out, const ReasoningEndPayload& p) {
  out += R"({"content":)";
  base::json::AppendString(out, p.Content);
  if (!p.EncryptedContent.empty()) {
    out += R"(,"encrypted_content":)";
    base::json::AppendString(out, p.EncryptedContent);
  }
  out += '}';
}

// encodeValue writes a free-form member; absent is null.
base::Error encodeValue(std::string& out, const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) {
    out += "null";
  } else if (const auto* text = std::get_if<std::string>(&v)) {
    base::json::AppendString(out, *text);
  } else if (const auto* p = std::get_if<ReasoningEndPayload>(&v)) {
    appendReasoningEnd(out, *p);
  } else {
    const auto& raw = std::get<RawJSON>(v).Bytes;
    if (raw.empty()) {
      out += "null";
    } else if (base::Error err = base::json::AppendCompact(out, raw)) {
      return base::Errorf("json: error calling MarshalJSON for type json.RawMessage: %w", err);
    }
  }
  return {};
}

base::Error writeValue(base::json::Writer& w, std::string_view key, const Value& v) {
  std::string encoded;
  if (base::Error err = encodeValue(encoded, v)) return err;
  w.Key(key).RawValue(encoded);
  return {};
}

bool absent(const Value& v) { return std::holds_alternative<std::monostate>(v); }

void writeUsageSummary(base::json::Writer& w, const UsageSummary& u) {
  w.BeginObject();
  if (!u.Models.empty()) {
    w.Key("models").BeginObject();
    for (const auto& [model, t] : u.Models) {
      w.Key(model).BeginObject();
      w.Key("prompt_tokens").Int(t.PromptTokens);
      w.Key("cached_tokens").Int(t.CachedTokens);
      w.Key("completion_tokens").Int(t.CompletionTokens);
      w.EndObject();
    }
    w.EndObject();
  }
  if (!u.Tools.empty()) {
    w.Key("tools").BeginObject();
    for (const auto& [tool, n] : u.Tools) w.Key(tool).Int(n);
    w.EndObject();
  }
  w.EndObject();
}

void writeImageUsages(base::json::Writer& w, std::string_view key, const std::vector<ImageModelUsage>& list) {
  if (list.empty()) return;
  w.Key(key).BeginArray();
  for (const auto& u : list) {
    w.BeginObject().Key("model").String(u.Model);
    if (!u.Operation.empty()) w.Key("operation").String(u.Operation);
    w.Key("count").Int(u.Count).EndObject();
  }
  w.EndArray();
}

void writeCreditDetail(base::json::Writer& w, const CreditDetail& d) {
  w.BeginObject();
  w.Key("credits_issue").Int(d.CreditsIssue);
  w.Key("credits_cost").Int(d.CreditsCost);
  w.Key("credits_balance").Int(d.CreditsBalance);
  if (!d.CalcFormula.empty()) w.Key("calc_formula").String(d.CalcFormula);
  if (!d.TextUsages.empty()) {
    w.Key("text_usages").BeginArray();
    for (const auto& u : d.TextUsages) {
      w.BeginObject().Key("model").String(u.Model);
      w.Key("input_tokens").Int(u.InputTokens).Key("output_tokens").Int(u.OutputTokens);
      w.Key("cached_tokens").Int(u.CachedTokens).EndObject();
    }
    w.EndArray();
  }
  writeImageUsages(w, "image_usages", d.ImageUsages);
  if (!d.VideoUsages.empty()) {
    w.Key("video_usages").BeginArray();
    for (const auto& u : d.VideoUsages) {
      w.BeginObject().Key("model").String(u.Model);
      if (!u.Size.empty()) w.Key("size").String(u.Size);
      if (u.InputHasVideo) w.Key("input_has_video").Bool(true);
      w.Key("count").Int(u.Count);
      if (u.PromptTokens != 0) w.Key("prompt_tokens").Int(u.PromptTokens);
      if (u.CompletionTokens != 0) w.Key("completion_tokens").Int(u.CompletionTokens);
      w.Key("total_tokens").Int(u.TotalTokens).EndObject();
    }
    w.EndArray();
  }
  w.Key("search_count").Int(d.SearchCount);
  w.Key("image_count").Int(d.ImageCount);
  w.Key("video_count").Int(d.VideoCount);
  w.Key("video_tokens").Int(d.VideoTokens);
  writeImageUsages(w, "image_search_usages", d.ImageSearchUsages);
  if (d.ImageSearchCount != 0) w.Key("image_search_count").Int(d.ImageSearchCount);
  w.EndObject();
}

// writeElementHead writes the members every turn and component event starts with.
void writeElementHead(base::json::Writer& w, const std::string& type, bool omitEmptyType, const std::string& id,
                      const std::string& parentID, const std::string& groupID) {
  if (!type.empty() || !omitEmptyType) w.Key("type").String(type);
  w.Key("id").String(id);
  w.Key("parent_id").String(parentID);
  w.Key("group_id").String(groupID);
}

}  // namespace

base::Result<std::string> UserInputText::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("text").String(Text).EndObject();
  return w.Take();
}

base::Result<std::string> RunStart::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("id").String(ID).Key("group_id").String(GroupID);
  if (Payload) w.Key("payload").BeginObject().Key("model").String(Payload->Model).EndObject();
  if (!RequestID.empty()) w.Key("request_id").String(RequestID);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> RunEnd::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("id").String(ID).Key("group_id").String(GroupID);
  w.Key("agent_time").Int(AgentTime);
  w.Key("credit_consumed").Int(CreditConsumed);
  w.Key("session_credit_consumed").Int(SessionCreditConsumed);
  if (CreditDetail) {
    w.Key("credit_detail");
    writeCreditDetail(w, *CreditDetail);
  }
  if (!CreditError.empty()) w.Key("credit_error").String(CreditError);
  if (Usages) {
    w.Key("usages");
    writeUsageSummary(w, *Usages);
  }
  w.EndObject();
  return w.Take();
}

base::Result<std::string> ForceStop::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject().Key("id").String(ID).Key("group_id").String(GroupID).Key("reason").String(Reason);
  if (!ErrorCode.empty()) w.Key("error_code").String(ErrorCode);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> TurnStart::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, Type, true, ID, ParentID, GroupID);
  if (!absent(Payload))
    if (base::Error err = writeValue(w, "payload", Payload)) return std::unexpected(err);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> TurnEnd::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, Type, false, ID, ParentID, GroupID);
  w.Key("agent_time").Int(AgentTime);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> ComponentStart::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, Type, false, ID, ParentID, GroupID);
  if (!absent(Payload))
    if (base::Error err = writeValue(w, "payload", Payload)) return std::unexpected(err);
  if (!PreviousResponseID.empty()) w.Key("previous_response_id").String(PreviousResponseID);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> ComponentContent::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, Type, false, ID, ParentID, GroupID);
  if (base::Error err = writeValue(w, "delta", Delta)) return std::unexpected(err);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> ComponentEnd::MarshalJSON() const {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, Type, false, ID, ParentID, GroupID);
  if (!absent(FullContent))
    if (base::Error err = writeValue(w, "full_content", FullContent)) return std::unexpected(err);
  if (!PreviousResponseID.empty()) w.Key("previous_response_id").String(PreviousResponseID);
  if (Usages) {
    w.Key("usages");
    writeUsageSummary(w, *Usages);
  }
  w.EndObject();
  return w.Take();
}

std::shared_ptr<const Event> Component::Start(Value payload) {
  payload_ = std::move(payload);
  auto ev = std::make_shared<ComponentStart>();
  ev->Type = typ_;
  ev->ID = id_;
  ev->ParentID = pid_;
  ev->Payload = payload_;
  ev->PreviousResponseID = previousResponseID_;
  return ev;
}

std::shared_ptr<const Event> Component::Content(Value delta) const {
  auto ev = std::make_shared<ComponentContent>();
  ev->Type = typ_;
  ev->ID = id_;
  ev->ParentID = pid_;
  ev->Delta = std::move(delta);
  return ev;
}

std::shared_ptr<const Event> Component::End(Value fullContent) {
  fullContent_ = std::move(fullContent);
  auto ev = std::make_shared<ComponentEnd>();
  ev->Type = typ_;
  ev->ID = id_;
  ev->ParentID = pid_;
  ev->FullContent = fullContent_;
  ev->PreviousResponseID = previousResponseID_;
  return ev;
}

std::optional<ReasoningEndPayload> ParseReasoningEndBytes(std::string_view raw) {
  raw = trimJSON(raw);
  if (raw.empty() || base::json::Valid(raw)) return std::nullopt;
  const std::string_view kind = base::json::KindName(raw);
  if (kind == "string") {
    auto text = base::json::Unquote(raw);
    if (!text) return std::nullopt;
    return ReasoningEndPayload{.Content = std::move(*text)};
  }
  // Decoded as the record: null leaves it empty, keys match case-insensitively and the last one
  // wins, other keys are ignored, a non-string value of a known key makes it unreadable.
  if (kind == "null") return ReasoningEndPayload{};
  if (kind != "object") return std::nullopt;
  auto members = base::json::Members(raw);
  if (!members) return std::nullopt;
  ReasoningEndPayload out;
  for (const auto& m : *members) {
    std::string* field = base::EqualFold(m.key, "content")             ? &out.Content
                         : base::EqualFold(m.key, "encrypted_content") ? &out.EncryptedContent
                                                                       : nullptr;
    if (!field) continue;
    const std::string_view valueKind = base::json::KindName(m.value);
    if (valueKind == "null") continue;
    if (valueKind != "string") return std::nullopt;
    auto text = base::json::Unquote(trimJSON(m.value));
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  return out;
}

std::optional<ReasoningEndPayload> ParseReasoningEndPayload(const Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (const auto* p = std::get_if<ReasoningEndPayload>(&v)) return *p;
  if (const auto* text = std::get_if<std::string>(&v)) return ReasoningEndPayload{.Content = *text};
  return ParseReasoningEndBytes(std::get<RawJSON>(v).Bytes);
}

ComponentEnd FoldReasoningEndForClient(const ComponentEnd& end) {
  ComponentEnd out = end;
  if (out.Type != ReasoningComponentType) return out;
  auto parsed = ParseReasoningEndPayload(end.FullContent);
  out.FullContent = parsed ? std::move(parsed->Content) : std::string();
  return out;
}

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
