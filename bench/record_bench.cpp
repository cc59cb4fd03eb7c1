// The record codec on the paths it serves most: a 1 MiB user turn on its way from run/start to the
// agent, and the agent-UI events of a run written and read back. Each has a twin measuring what the
// tree did before the codec (kept here only to compare): the run path scanned the turn's text once
// for every member it needed, and the events had hand-written writers and readers.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adk/extagent/common/user_input.h"
#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace {

namespace agui = rer_over::ollmagent::agui::v3;
namespace common = adk::extagent::common;
using json = nlohmann::json;

// ---- the data

// turnText is a client's turn of about 1 MiB: a long text with markup and characters beyond ASCII,
// files, references and the nested records a turn carries.
std::string turnText() {
  std::string text;
  while (text.size() < (1 << 20)) text += "Plan the <quarterly> review & draft 季度回顾 \"notes\"\n";
  std::string out = R"({"text":)" + base::json::Quote(text) + R"(,"refs":["a/b.docx","c.pdf"],)";
  out += R"("files":[{"file_name":"plan.xlsx","name":"plan"},{"file_name":"deck.pptx"}],"expert_id":"writer",)";
  out += R"("deprecated_group_id":"","appid":"app","browser_plugin_enabled":true,"current_mode":"agent",)";
  out += R"("doc_context":{"name":"doc","selections":[{"selector":"#p","text":"x"}]},)";
  out += R"("canvas_image_edit":{"operation":"inpaint","image":{"ref":"r","width":10,"height":20}},)";
  out += R"("ask_question":{"skipped":false,"header":"h","questions":[{"question":"q","selected":["a"],"multiSelect":false}]},)";
  out += R"("bash_approval":{"skipped":false,"granted":true},"reasoning_effort":"high"})";
  return out;
}

// runEvents is the event stream of a run: its start, a turn of 40 components with 20 deltas each,
// and its end with usage and credit detail.
std::vector<std::shared_ptr<agui::Event>> runEvents() {
  std::vector<std::shared_ptr<agui::Event>> out;
  auto start = std::make_shared<agui::RunStart>();
  start->ID = start->GroupID = "7301942856123456790";
  start->Payload = agui::RunPayload{.Model = "pro"};
  out.push_back(start);
  auto turn = std::make_shared<agui::TurnStart>();
  turn->Type = "t_answer";
  turn->ID = "t1";
  turn->ParentID = turn->GroupID = start->ID;
  out.push_back(turn);
  for (int c = 0; c < 40; ++c) {
    const std::string id = "c" + std::to_string(c);
    auto cs = std::make_shared<agui::ComponentStart>();
    cs->Type = c % 4 == 0 ? "c_tool_call" : "c_text";
    cs->ID = id;
    cs->ParentID = "t1";
    cs->GroupID = start->ID;
    cs->Payload = agui::RawJSON{R"({"name":"read_file","arguments":{"path":"a/b.txt","start_line":1}})"};
    out.push_back(cs);
    for (int d = 0; d < 20; ++d) {
      auto cc = std::make_shared<agui::ComponentContent>();
      cc->Type = cs->Type;
      cc->ID = id;
      cc->ParentID = "t1";
      cc->GroupID = start->ID;
      cc->Delta = std::string("a chunk of the answer <b> & more 回答 ") + std::to_string(d);
      out.push_back(cc);
    }
    auto ce = std::make_shared<agui::ComponentEnd>();
    ce->Type = cs->Type;
    ce->ID = id;
    ce->ParentID = "t1";
    ce->GroupID = start->ID;
    ce->FullContent = std::string(600, 'x');
    out.push_back(ce);
  }
  auto end = std::make_shared<agui::RunEnd>();
  end->ID = end->GroupID = start->ID;
  end->AgentTime = 12345;
  end->CreditDetail = agui::CreditDetail{.CreditsIssue = 1,
                                         .CreditsCost = 2,
                                         .CreditsBalance = 3,
                                         .CalcFormula = "",
                                         .TextUsages = {{"pro", 100, 20, 5}},
                                         .ImageUsages = {},
                                         .VideoUsages = {},
                                         .SearchCount = 1,
                                         .ImageCount = 0,
                                         .VideoCount = 0,
                                         .VideoTokens = 0,
                                         .ImageSearchUsages = {},
                                         .ImageSearchCount = 0};
  end->Usages = agui::UsageSummary{.Models = {{"pro", {100, 5, 20}}}, .Tools = {{"read_file", 10}}};
  out.push_back(end);
  return out;
}

struct storedEvent {
  std::string type, body;
};

std::vector<storedEvent> storedRun() {
  std::vector<storedEvent> out;
  for (const auto& ev : runEvents()) out.push_back({ev->EventType(), ev->MarshalJSON().value()});
  return out;
}

}  // namespace

// ---- before the codec

namespace prev {

using namespace rer_over::ollmagent::agui::v3;  // NOLINT: the code below is the package's own, as it was
namespace agui = rer_over::ollmagent::agui::v3;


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

base::Result<std::string> marshal(const RunStart& e) {
  base::json::Writer w;
  w.BeginObject().Key("id").String(e.ID).Key("group_id").String(e.GroupID);
  if (e.Payload) w.Key("payload").BeginObject().Key("model").String(e.Payload->Model).EndObject();
  if (!e.RequestID.empty()) w.Key("request_id").String(e.RequestID);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> marshal(const RunEnd& e) {
  base::json::Writer w;
  w.BeginObject().Key("id").String(e.ID).Key("group_id").String(e.GroupID);
  w.Key("agent_time").Int(e.AgentTime);
  w.Key("credit_consumed").Int(e.CreditConsumed);
  w.Key("session_credit_consumed").Int(e.SessionCreditConsumed);
  if (e.CreditDetail) {
    w.Key("credit_detail");
    writeCreditDetail(w, *e.CreditDetail);
  }
  if (!e.CreditError.empty()) w.Key("credit_error").String(e.CreditError);
  if (e.Usages) {
    w.Key("usages");
    writeUsageSummary(w, *e.Usages);
  }
  w.EndObject();
  return w.Take();
}

base::Result<std::string> marshal(const TurnStart& e) {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, e.Type, true, e.ID, e.ParentID, e.GroupID);
  if (!absent(e.Payload))
    if (base::Error err = writeValue(w, "payload", e.Payload)) return std::unexpected(err);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> marshal(const TurnEnd& e) {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, e.Type, false, e.ID, e.ParentID, e.GroupID);
  w.Key("agent_time").Int(e.AgentTime);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> marshal(const ComponentStart& e) {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, e.Type, false, e.ID, e.ParentID, e.GroupID);
  if (!absent(e.Payload))
    if (base::Error err = writeValue(w, "payload", e.Payload)) return std::unexpected(err);
  if (!e.PreviousResponseID.empty()) w.Key("previous_response_id").String(e.PreviousResponseID);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> marshal(const ComponentContent& e) {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, e.Type, false, e.ID, e.ParentID, e.GroupID);
  if (base::Error err = writeValue(w, "delta", e.Delta)) return std::unexpected(err);
  w.EndObject();
  return w.Take();
}

base::Result<std::string> marshal(const ComponentEnd& e) {
  base::json::Writer w;
  w.BeginObject();
  writeElementHead(w, e.Type, false, e.ID, e.ParentID, e.GroupID);
  if (!absent(e.FullContent))
    if (base::Error err = writeValue(w, "full_content", e.FullContent)) return std::unexpected(err);
  if (!e.PreviousResponseID.empty()) w.Key("previous_response_id").String(e.PreviousResponseID);
  if (e.Usages) {
    w.Key("usages");
    writeUsageSummary(w, *e.Usages);
  }
  w.EndObject();
  return w.Take();
}


namespace {


std::string_view trimSpace(std::string_view raw) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!raw.empty() && space(raw.front())) raw.remove_prefix(1);
  while (!raw.empty() && space(raw.back())) raw.remove_suffix(1);
  return raw;
}

// fields reads the members of one JSON object into a record, as a JSON decoder does: keys match
// case-insensitively (the last one wins), null leaves a field as it is, unknown keys are ignored,
// and the first member of the wrong kind is the error.
class fields {
 public:
  fields(std::string record, std::string_view raw) : record_(std::move(record)) {
    raw = trimSpace(raw);
    const std::string_view kind = base::json::KindName(raw);
    if (kind == "null") return;
    if (kind != "object") {
      err_ = base::New(base::Sprintf("json: cannot unmarshal %s into value of type %s", kind, record_));
      return;
    }
    auto members = base::json::Members(raw);
    if (!members) {
      err_ = members.error();
      return;
    }
    members_ = std::move(*members);
  }

  void text(std::string_view key, std::string& out) {
    auto raw = find(key);
    if (!raw) return;
    if (base::json::KindName(*raw) != "string") return mismatch(key, *raw, "string");
    auto v = base::json::Unquote(trimSpace(*raw));
    if (!v) return fail(v.error());
    out = std::move(*v);
  }
  // An event's id is read as a text, and held shared as the event holds it.
  void text(std::string_view key, base::SharedText& out) {
    std::string read = out.str();
    text(key, read);
    out = std::move(read);
  }
  void integer(std::string_view key, int64_t& out) {
    auto raw = find(key);
    if (!raw) return;
    if (base::json::KindName(*raw) != "number") return mismatch(key, *raw, "int64");
    auto v = base::ParseInt(trimSpace(*raw));
    if (!v) return mismatch(key, *raw, "int64", true);
    out = *v;
  }
  void boolean(std::string_view key, bool& out) {
    auto raw = find(key);
    if (!raw) return;
    const std::string_view t = trimSpace(*raw);
    if (t == "true" || t == "false") {
      out = t == "true";
      return;
    }
    mismatch(key, *raw, "bool");
  }
  // value reads a free-form member: a text, raw JSON, or absent for null.
  void value(std::string_view key, agui::Value& out) {
    auto raw = find(key);
    if (!raw) return;
    const std::string_view t = trimSpace(*raw);
    if (base::json::KindName(t) == "string") {
      auto v = base::json::Unquote(t);
      if (!v) return fail(v.error());
      out = std::move(*v);
      return;
    }
    std::string compact;
    if (auto err = base::json::AppendCompact(compact, t, false)) return fail(err);
    out = agui::RawJSON{std::move(compact)};
  }
  // object reads a nested object member with fn (called only when the member is present).
  void object(std::string_view key, const std::string& record, const std::function<base::Error(fields&)>& fn) {
    auto raw = find(key);
    if (!raw || err_) return;
    fields nested(record, *raw);
    if (nested.err_) return fail(nested.err_);
    fail(fn(nested));
  }
  // objects reads each member of a nested object member (a map) with fn (key, raw value).
  void entries(std::string_view key, const std::function<base::Error(const std::string&, std::string_view)>& fn) {
    auto raw = find(key);
    if (!raw || err_) return;
    if (base::json::KindName(*raw) != "object") return mismatch(key, *raw, "map");
    auto members = base::json::Members(trimSpace(*raw));
    if (!members) return fail(members.error());
    for (const auto& m : *members) {
      if (auto err = fn(m.key, m.value)) return fail(err);
    }
  }
  // elements reads each element of a nested array member with fn.
  void elements(std::string_view key, const std::function<base::Error(std::string_view)>& fn) {
    auto raw = find(key);
    if (!raw || err_) return;
    if (base::json::KindName(*raw) != "array") return mismatch(key, *raw, "slice");
    std::string_view rest = trimSpace(*raw);
    rest.remove_prefix(1);  // "["
    for (;;) {
      rest = trimSpace(rest);
      if (rest.empty() || rest.front() == ']') return;
      size_t end = 0;
      auto el = base::json::FirstValue(rest, &end);
      if (!el) return fail(el.error());
      if (auto err = fn(*el)) return fail(err);
      rest = trimSpace(rest.substr(end));
      if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
    }
  }
  std::optional<std::string_view> find(std::string_view key) const {
    if (err_) return std::nullopt;
    std::optional<std::string_view> got;
    for (const auto& m : members_) {
      if (base::EqualFold(m.key, key)) got = m.value;
    }
    if (got && base::json::KindName(*got) == "null") return std::nullopt;
    return got;
  }
  const base::Error& err() const { return err_; }

 private:
  void mismatch(std::string_view key, std::string_view raw, std::string_view type, bool withValue = false) {
    const std::string kind(base::json::KindName(raw));
    const std::string what = withValue ? kind + " " + std::string(trimSpace(raw)) : kind;
    fail(base::New(base::Sprintf("json: cannot unmarshal %s into field %s.%s of type %s", what, record_, key, type)));
  }
  void fail(base::Error err) {
    if (!err_ && err) err_ = std::move(err);
  }

  std::string record_;
  std::vector<base::json::Member> members_;
  base::Error err_;
};

base::Error usageSummary(fields& f, agui::UsageSummary& u) {
  f.entries("models", [&](const std::string& model, std::string_view raw) {
    fields m("UsageTokens", raw);
    agui::UsageTokens t;
    m.integer("prompt_tokens", t.PromptTokens);
    m.integer("cached_tokens", t.CachedTokens);
    m.integer("completion_tokens", t.CompletionTokens);
    u.Models[model] = t;
    return m.err();
  });
  f.entries("tools", [&](const std::string& tool, std::string_view raw) -> base::Error {
    auto n = base::ParseInt(trimSpace(raw));
    if (!n) return base::New(base::Sprintf("json: cannot unmarshal %s into field UsageSummary.tools of type int64",
                                           base::json::KindName(raw)));
    u.Tools[tool] = *n;
    return {};
  });
  return f.err();
}

std::function<base::Error(std::string_view)> imageUsages(std::vector<agui::ImageModelUsage>& out) {
  return [&out](std::string_view raw) {
    fields f("ImageModelUsage", raw);
    agui::ImageModelUsage u;
    f.text("model", u.Model);
    f.text("operation", u.Operation);
    f.integer("count", u.Count);
    out.push_back(u);
    return f.err();
  };
}

base::Error creditDetail(fields& f, agui::CreditDetail& d) {
  f.integer("credits_issue", d.CreditsIssue);
  f.integer("credits_cost", d.CreditsCost);
  f.integer("credits_balance", d.CreditsBalance);
  f.text("calc_formula", d.CalcFormula);
  f.elements("text_usages", [&](std::string_view raw) {
    fields e("TextModelUsage", raw);
    agui::TextModelUsage u;
    e.text("model", u.Model);
    e.integer("input_tokens", u.InputTokens);
    e.integer("output_tokens", u.OutputTokens);
    e.integer("cached_tokens", u.CachedTokens);
    d.TextUsages.push_back(u);
    return e.err();
  });
  f.elements("image_usages", imageUsages(d.ImageUsages));
  f.elements("video_usages", [&](std::string_view raw) {
    fields e("VideoModelUsage", raw);
    agui::VideoModelUsage u;
    e.text("model", u.Model);
    e.text("size", u.Size);
    e.boolean("input_has_video", u.InputHasVideo);
    e.integer("count", u.Count);
    e.integer("prompt_tokens", u.PromptTokens);
    e.integer("completion_tokens", u.CompletionTokens);
    e.integer("total_tokens", u.TotalTokens);
    d.VideoUsages.push_back(u);
    return e.err();
  });
  f.integer("search_count", d.SearchCount);
  f.integer("image_count", d.ImageCount);
  f.integer("video_count", d.VideoCount);
  f.integer("video_tokens", d.VideoTokens);
  f.elements("image_search_usages", imageUsages(d.ImageSearchUsages));
  f.integer("image_search_count", d.ImageSearchCount);
  return f.err();
}

// head reads the members every turn and component event starts with.
template <class T>
void head(fields& f, T& ev) {
  f.text("type", ev.Type);
  f.text("id", ev.ID);
  f.text("parent_id", ev.ParentID);
  f.text("group_id", ev.GroupID);
}

using decoded = base::Result<std::shared_ptr<const agui::Event>>;

template <class T>
decoded finish(fields& f, std::shared_ptr<T> ev, std::string_view eventType) {
  if (f.err()) return std::unexpected(base::Errorf("unmarshal event %s: %w", eventType, f.err()));
  return std::shared_ptr<const agui::Event>(std::move(ev));
}

}  // namespace

decoded DecodeEvent(std::string_view eventType, std::string_view data) {
  if (eventType == "user.input") {
    if (auto err = base::json::Valid(data)) return std::unexpected(err);
    return std::shared_ptr<const agui::Event>(std::make_shared<agui::UserInput>(std::string(trimSpace(data))));
  }
  const std::string record = [&]() -> std::string {
    if (eventType == "run.start") return "RunStart";
    if (eventType == "run.end") return "RunEnd";
    if (eventType == "turn.start") return "TurnStart";
    if (eventType == "turn.end") return "TurnEnd";
    if (eventType == "force.stop") return "ForceStop";
    if (eventType == "component.start") return "ComponentStart";
    if (eventType == "component.content") return "ComponentContent";
    if (eventType == "component.end") return "ComponentEnd";
    return "";
  }();
  if (record.empty()) return std::unexpected(base::New(base::Sprintf("unknown event type: %s", eventType)));
  if (auto err = base::json::Valid(data))
    return std::unexpected(base::Errorf("unmarshal event %s: %w", eventType, err));
  fields f(record, data);
  if (eventType == "run.start") {
    auto ev = std::make_shared<agui::RunStart>();
    f.text("id", ev->ID);
    f.text("group_id", ev->GroupID);
    f.object("payload", "RunPayload", [&](fields& p) {
      agui::RunPayload payload;
      p.text("model", payload.Model);
      ev->Payload = payload;
      return p.err();
    });
    f.text("request_id", ev->RequestID);
    return finish(f, ev, eventType);
  }
  if (eventType == "run.end") {
    auto ev = std::make_shared<agui::RunEnd>();
    f.text("id", ev->ID);
    f.text("group_id", ev->GroupID);
    f.integer("agent_time", ev->AgentTime);
    f.integer("credit_consumed", ev->CreditConsumed);
    f.integer("session_credit_consumed", ev->SessionCreditConsumed);
    f.object("credit_detail", "CreditDetail", [&](fields& d) {
      agui::CreditDetail detail;
      base::Error err = creditDetail(d, detail);
      ev->CreditDetail = std::move(detail);
      return err;
    });
    f.text("credit_error", ev->CreditError);
    f.object("usages", "UsageSummary", [&](fields& u) {
      agui::UsageSummary summary;
      base::Error err = usageSummary(u, summary);
      ev->Usages = std::move(summary);
      return err;
    });
    return finish(f, ev, eventType);
  }
  if (eventType == "force.stop") {
    auto ev = std::make_shared<agui::ForceStop>();
    f.text("id", ev->ID);
    f.text("group_id", ev->GroupID);
    f.text("reason", ev->Reason);
    f.text("error_code", ev->ErrorCode);
    return finish(f, ev, eventType);
  }
  if (eventType == "turn.start") {
    auto ev = std::make_shared<agui::TurnStart>();
    head(f, *ev);
    f.value("payload", ev->Payload);
    return finish(f, ev, eventType);
  }
  if (eventType == "turn.end") {
    auto ev = std::make_shared<agui::TurnEnd>();
    head(f, *ev);
    f.integer("agent_time", ev->AgentTime);
    return finish(f, ev, eventType);
  }
  if (eventType == "component.start") {
    auto ev = std::make_shared<agui::ComponentStart>();
    head(f, *ev);
    f.value("payload", ev->Payload);
    f.text("previous_response_id", ev->PreviousResponseID);
    return finish(f, ev, eventType);
  }
  if (eventType == "component.content") {
    auto ev = std::make_shared<agui::ComponentContent>();
    head(f, *ev);
    f.value("delta", ev->Delta);
    return finish(f, ev, eventType);
  }
  auto ev = std::make_shared<agui::ComponentEnd>();
  head(f, *ev);
  f.value("full_content", ev->FullContent);
  f.text("previous_response_id", ev->PreviousResponseID);
  f.object("usages", "UsageSummary", [&](fields& u) {
    agui::UsageSummary summary;
    base::Error err = usageSummary(u, summary);
    ev->Usages = std::move(summary);
    return err;
  });
  return finish(f, ev, eventType);
}


// The scans the run path made of a turn's text, one for each reader: run/start's checks
// (object, compaction, edited canvas, expert, deprecated group), the title, the data-warehouse
// summary, the runner (app id, browser plug-in, expert again), the run task (compaction, the
// expert's interaction reply), the recommendations and the forwarder's compaction flag.
size_t runPathScans(const std::string& raw) {
  size_t seen = 0;
  auto parse = [&] {
    auto doc = base::json::Parse(raw);
    seen += doc && doc->is_object();
  };
  auto members = [&] {
    auto m = base::json::Members(raw);
    seen += m ? m->size() : 0;
  };
  auto params = base::json::Parse(R"({"session_id":"s","agent_input":)" + raw + "}");  // run/start params
  const std::string agentInput = base::json::Marshal((*params)["agent_input"]);
  seen += agentInput.size();
  seen += !base::json::Valid(raw);  // the object check
  parse();                          // compaction
  members();                        // edited canvas: the probe
  members();                        // expert id
  parse();                          // deprecated group
  parse();                          // title
  parse();                          // data-warehouse summary
  members();                        // app id
  members();                        // browser plug-in
  members();                        // expert id, on the run path
  parse();                          // manual compaction
  parse();                          // the expert's interaction reply
  parse();                          // recommendations
  parse();                          // the forwarder's compaction flag
  return seen;
}

}  // namespace prev

namespace {

// ---- the benchmarks

// benchStartParams is run/start's params as the handler reads them.
struct benchStartParams {
  std::string SessionID, AgentInput;
  static constexpr std::string_view kRecordName = "benchStartParams";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("session_id", s.SessionID);
    v("agent_input", s.AgentInput, base::record::Raw);
  }
};

void BM_TurnFromRunStartToAgent(benchmark::State& state) {
  const std::string params = R"({"session_id":"s","agent_input":)" + turnText() + "}";
  const int64_t before = common::internal::TurnDecodes();
  for (auto _ : state) {
    auto p = base::record::Decode<benchStartParams>(params);
    auto turn = common::DecodeTurn(p->AgentInput);
    benchmark::DoNotOptimize(turn);
  }
  state.counters["decodes_per_turn"] = double(common::internal::TurnDecodes() - before) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(params.size()));
}
BENCHMARK(BM_TurnFromRunStartToAgent)->Unit(benchmark::kMillisecond);

void BM_TurnFromRunStartToAgentBefore(benchmark::State& state) {
  const std::string raw = turnText();
  for (auto _ : state) benchmark::DoNotOptimize(prev::runPathScans(raw));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(raw.size()));
}
BENCHMARK(BM_TurnFromRunStartToAgentBefore)->Unit(benchmark::kMillisecond);

void BM_TurnEncodeAgentForm(benchmark::State& state) {
  const auto turn = common::DecodeTurn(turnText()).value();
  for (auto _ : state) benchmark::DoNotOptimize(turn->Input.MarshalJSON());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(turn->JSON.size()));
}
BENCHMARK(BM_TurnEncodeAgentForm)->Unit(benchmark::kMillisecond);

void BM_RunEventsEncode(benchmark::State& state) {
  const auto events = runEvents();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& ev : events) bytes += ev->MarshalJSON()->size();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RunEventsEncode);

template <class T>
bool encodePrev(const agui::Event& ev, size_t& bytes) {
  const auto* e = dynamic_cast<const T*>(&ev);
  if (!e) return false;
  bytes += prev::marshal(*e)->size();
  return true;
}

void BM_RunEventsEncodeBefore(benchmark::State& state) {
  const auto events = runEvents();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& ev : events) {
      (void)(encodePrev<agui::ComponentContent>(*ev, bytes) || encodePrev<agui::ComponentStart>(*ev, bytes) ||
             encodePrev<agui::ComponentEnd>(*ev, bytes) || encodePrev<agui::TurnStart>(*ev, bytes) ||
             encodePrev<agui::RunStart>(*ev, bytes) || encodePrev<agui::RunEnd>(*ev, bytes));
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RunEventsEncodeBefore);

void BM_RunEventsDecode(benchmark::State& state) {
  const auto stored = storedRun();
  size_t bytes = 0;
  for (const auto& e : stored) bytes += e.body.size();
  for (auto _ : state) {
    for (const auto& e : stored) benchmark::DoNotOptimize(agui::DecodeEvent(e.type, e.body));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RunEventsDecode);

void BM_RunEventsDecodeBefore(benchmark::State& state) {
  const auto stored = storedRun();
  size_t bytes = 0;
  for (const auto& e : stored) bytes += e.body.size();
  for (auto _ : state) {
    for (const auto& e : stored) benchmark::DoNotOptimize(prev::DecodeEvent(e.type, e.body));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_RunEventsDecodeBefore);

}  // namespace
