#include "adk/quillo-harness/agents/quilloperch/sessionstore/decode.h"

#include <functional>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::sessionstore {

namespace {

namespace agui = rer_over::ollmagent::agui::v3;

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

}  // namespace adk::quillo_harness::agents::quilloperch::sessionstore
