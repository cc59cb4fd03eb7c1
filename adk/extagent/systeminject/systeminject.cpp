#include "adk/extagent/systeminject/systeminject.h"

#include <nlohmann/json.hpp>

#include <set>

#include "adk/extagent/common/permission.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "base/fmt.h"
#include "base/json.h"
#include "base/json_member.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace adk::extagent::systeminject {

namespace qpc = adk::quillo_harness::agents::quilloperch::common;

namespace {

// compactPayload is what pinning reads of a compaction end.
struct compactPayload {
  std::string Err;
  std::string Summary;
  std::string EnvironmentContext;
  std::vector<common::SystemInjectMessage> SystemInjectMessages;

  static constexpr std::string_view kRecordPackage = "systeminject";
  static constexpr std::string_view kRecordName = "compactPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("summary", s.Summary);
    v("environment_context", s.EnvironmentContext);
    v("system_inject_messages", s.SystemInjectMessages);
  }
};

const v3::ComponentEnd* asEnd(const EventList::value_type& ev) {
  return dynamic_cast<const v3::ComponentEnd*>(ev.get());
}

bool isCustomEnd(const EventList::value_type& ev) {
  auto e = asEnd(ev);
  return e && e->Type == CustomComponentType;
}

// decodeMessage reads a hidden context message out of a member; read only with a kind.
std::optional<common::SystemInjectMessage> decodeMessage(const v3::Value& v) {
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  auto got = base::record::Decode<common::SystemInjectMessage>(ValueJSON(v));
  if (!got || got->Type.empty()) return std::nullopt;
  return std::move(*got);
}

}  // namespace

std::string ValueJSON(const v3::Value& v) {
  if (auto s = std::get_if<std::string>(&v)) return base::json::Quote(*s);
  if (auto raw = std::get_if<v3::RawJSON>(&v)) return raw->Bytes.empty() ? "null" : raw->Bytes;
  if (auto p = std::get_if<v3::ReasoningEndPayload>(&v)) return base::record::Marshal(*p).value_or("null");
  return "null";
}

base::Error ValidateContext(std::string_view kind, std::string_view text) {
  if (kind == common::SystemInjectEnvContext) return qpc::validateHostEnvironmentContext(text);
  if (kind == common::SystemInjectEditedCanvas) return qpc::ValidateEditedCanvasContext(text);
  if (kind == common::SystemInjectExpertTransition) return qpc::ValidateExpertTransitionContext(text);
  return base::New(base::Sprintf("unsupported system inject type %q", kind));
}

std::optional<std::string> EnvContextFromRawUserInput(std::string_view raw) {
  const std::string_view trimmed = base::TrimSpace(raw);
  if (qpc::validateHostEnvironmentContext(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<ParsedInject> ParseSystemInjectComponentEnd(const v3::ComponentEnd* end) {
  if (!end || end->Type != CustomComponentType) return std::nullopt;
  auto msg = decodeMessage(end->FullContent);
  if (!msg) return std::nullopt;
  auto canonical = CanonicalSystemInjectMessage(*msg);
  if (!canonical) return std::nullopt;
  return ParsedInject{std::move(canonical->Type), std::move(canonical->Context), std::move(canonical->Parts)};
}

base::Result<common::SystemInjectMessage> NewModeReminderSystemInjectMessage(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(base::New("modeReminder system injection is empty"));
  if (trimmed.size() > qpc::MaxSystemInjectBytes)
    return std::unexpected(base::New("modeReminder system injection exceeds size limit"));
  return common::SystemInjectMessage{std::string(common::SystemInjectModeReminder), std::string(text), {}};
}

base::Result<common::SystemInjectMessage> NewCurrentTodosSystemInjectMessage(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return std::unexpected(base::New("currentTodos system injection is empty"));
  if (trimmed.size() > qpc::MaxSystemInjectBytes)
    return std::unexpected(base::New("currentTodos system injection exceeds size limit"));
  if (!trimmed.starts_with("<system_reminder>") || !trimmed.ends_with("</system_reminder>"))
    return std::unexpected(base::New("currentTodos context must use a system_reminder envelope"));
  return common::SystemInjectMessage{std::string(common::SystemInjectCurrentTodos), std::string(text), {}};
}

base::Result<common::SystemInjectMessage> NewTurnSystemInjectMessage(
    const std::vector<common::SystemInjectMessage>& parts) {
  if (parts.empty()) return std::unexpected(base::New("turn bundle system injection is empty"));
  common::SystemInjectMessage out{std::string(common::SystemInjectTurnBundle), {}, {}};
  size_t total = 0;
  for (const auto& p : parts) {
    if (p.Type == common::SystemInjectTurnBundle)
      return std::unexpected(base::New("turn bundle system injection must not nest"));
    auto canonical = CanonicalSystemInjectMessage(p);
    if (!canonical)
      return std::unexpected(base::New(base::Sprintf("turn bundle contains invalid system injection %q", p.Type)));
    total += canonical->ModelContext().size();
    if (total > qpc::MaxSystemInjectBytes)
      return std::unexpected(base::New("turn bundle system injection exceeds size limit"));
    out.Parts.push_back(std::move(*canonical));
  }
  return out;
}

namespace {

base::Result<std::string> addPermissionModeToEnvironmentContext(std::string_view text, std::string_view mode) {
  if (auto err = qpc::validateHostEnvironmentContext(text)) return std::unexpected(err);
  std::string out(base::TrimSpace(text));
  constexpr std::string_view open = "<permission_mode>", close = "</permission_mode>";
  for (;;) {
    const size_t at = out.find(open);
    if (at == std::string::npos) break;
    const size_t end = out.find(close, at + open.size());
    if (end == std::string::npos) break;
    out.replace(at, end + close.size() - at, "\n");
  }
  constexpr std::string_view closing = "</environment_context>";
  const size_t last = out.rfind(closing);
  if (last == std::string::npos)
    return std::unexpected(base::New("envContext context must use an environment_context envelope"));
  std::string element;
  if (last == 0 || out[last - 1] != '\n') element += "\n";
  element += std::string(open) + common::EnvironmentContextValue(mode) + std::string(close) + "\n";
  out.insert(last, element);
  return out;
}

// lastEnvironmentContext is the environment the stored history last gave the model.
std::string lastEnvironmentContext(const EventList& history) {
  std::string text;
  for (const auto& ev : history) {
    if (auto in = dynamic_cast<const v3::UserInput*>(ev.get())) {
      if (auto env = EnvContextFromRawUserInput(in->JSON)) text = *env;
      continue;
    }
    auto end = asEnd(ev);
    if (!end) continue;
    if (end->Type == CustomComponentType) {
      auto parsed = ParseSystemInjectComponentEnd(end);
      if (!parsed) continue;
      if (parsed->Kind == common::SystemInjectEnvContext) text = parsed->Context;
      for (const auto& p : parsed->Parts)
        if (p.Type == common::SystemInjectEnvContext) text = p.Context;
    } else if (end->Type == CompactComponentType) {
      const std::string json = ValueJSON(end->FullContent);
      compactPayload p;
      if (json != "null") {
        if (auto got = base::record::Decode<compactPayload>(json)) p = std::move(*got);
      }
      if (!p.Err.empty() || base::TrimSpace(p.Summary).empty()) continue;
      // A compaction replaces what was known before it.
      text.clear();
      for (const auto& m : CompactInjectionSnapshot(p.SystemInjectMessages, p.EnvironmentContext))
        if (m.Type == common::SystemInjectEnvContext) text = m.Context;
    }
  }
  return text;
}

}  // namespace

base::Result<std::vector<common::SystemInjectMessage>> WithPermissionModeEnvironmentContext(
    const std::vector<common::SystemInjectMessage>& messages, std::string_view mode) {
  if (mode != common::PermissionModeDefault && mode != common::PermissionModeFullAccess)
    return std::unexpected(base::New(base::Sprintf("unsupported permission mode %q", mode)));
  std::vector<common::SystemInjectMessage> out = messages;
  for (auto& m : out) {
    if (m.Type != common::SystemInjectEnvContext) continue;
    auto text = addPermissionModeToEnvironmentContext(m.Context, mode);
    if (!text) return std::unexpected(text.error());
    m.Context = std::move(*text);
    return out;
  }
  out.insert(out.begin(),
             common::SystemInjectMessage{
                 std::string(common::SystemInjectEnvContext),
                 base::Sprintf("<environment_context><permission_mode>%s</permission_mode></environment_context>",
                               common::EnvironmentContextValue(mode)),
                 {}});
  return out;
}

base::Result<std::vector<common::SystemInjectMessage>> ResolveSystemInjectMessages(
    const EventList& history, const std::vector<common::SystemInjectMessage>& candidates) {
  std::vector<common::SystemInjectMessage> checked;
  std::set<std::string> seen;
  for (const auto& c : candidates) {
    if (c.Type != common::SystemInjectEnvContext && c.Type != common::SystemInjectEditedCanvas &&
        c.Type != common::SystemInjectExpertTransition)
      return std::unexpected(base::New(base::Sprintf("unsupported system injection subtype %q", c.Type)));
    if (!seen.insert(c.Type).second)
      return std::unexpected(base::New(base::Sprintf("duplicate %s system injection candidate", c.Type)));
    if (auto err = ValidateContext(c.Type, c.Context)) return std::unexpected(err);
    checked.push_back({c.Type, c.Context, {}});
  }
  std::string last = lastEnvironmentContext(history);
  std::vector<common::SystemInjectMessage> out;
  for (auto& c : checked) {
    if (c.Type == common::SystemInjectEnvContext) {
      if (c.Context == last) continue;
      last = c.Context;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<common::SystemInjectMessage> CanonicalSystemInjectMessage(const common::SystemInjectMessage& m) {
  if (m.Type == common::SystemInjectEnvContext || m.Type == common::SystemInjectEditedCanvas ||
      m.Type == common::SystemInjectExpertTransition) {
    if (ValidateContext(m.Type, m.Context)) return std::nullopt;
    return common::SystemInjectMessage{m.Type, m.Context, {}};
  }
  base::Result<common::SystemInjectMessage> built = std::unexpected(base::Error());
  if (m.Type == common::SystemInjectCurrentTodos) built = NewCurrentTodosSystemInjectMessage(m.Context);
  else if (m.Type == common::SystemInjectModeReminder) built = NewModeReminderSystemInjectMessage(m.Context);
  else if (m.Type == common::SystemInjectTurnBundle) built = NewTurnSystemInjectMessage(m.Parts);
  else return std::nullopt;
  if (!built) return std::nullopt;
  return std::move(*built);
}

EventList NormalizeSystemInjectHistoryWithStats(const EventList& events, NormalizeStats* statsOut) {
  NormalizeStats stats;
  EventList kept;
  kept.reserve(events.size());
  for (const auto& ev : events) {
    auto s = dynamic_cast<const v3::ComponentStart*>(ev.get());
    if (s && s->Type == CustomComponentType) {
      ++stats.DroppedStarts;
      continue;
    }
    kept.push_back(ev);
  }

  const size_t n = kept.size();
  std::vector<bool> moved(n, false);
  std::vector<bool> claimed(n, false);
  std::vector<EventList> before(n);
  for (size_t i = 0; i < n; ++i) {
    auto run = dynamic_cast<const v3::RunStart*>(kept[i].get());
    if (!run) continue;
    size_t j = i + 1;
    while (j < n && isCustomEnd(kept[j])) ++j;
    if (j == i + 1) continue;
    bool belongs = !run->ID.empty() && !run->GroupID.empty();
    for (size_t k = i + 1; belongs && k < j; ++k) {
      auto e = asEnd(kept[k]);
      belongs = e->ParentID == run->ID && e->GroupID == run->GroupID;
    }
    std::optional<size_t> input;
    if (belongs) {
      for (size_t k = i; k-- > 0;) {
        const v3::Event* ev = kept[k].get();
        if (dynamic_cast<const v3::RunEnd*>(ev) || dynamic_cast<const v3::RunStart*>(ev)) break;
        if (kept[k] && kept[k]->EventType() != "user.input") continue;
        if (!kept[k] || claimed[k]) continue;
        if (auto raw = dynamic_cast<const v3::UserInput*>(ev); raw && EnvContextFromRawUserInput(raw->JSON)) continue;
        input = k;
        break;
      }
    }
    if (!input) {
      ++stats.LeftInPlace;
      continue;
    }
    claimed[*input] = true;
    size_t at = *input;
    while (at > 0) {
      auto e = asEnd(kept[at - 1]);
      if (!e || e->ParentID != run->ID || e->GroupID != run->GroupID) break;
      auto parsed = ParseSystemInjectComponentEnd(e);
      if (!parsed || parsed->Kind != common::SystemInjectEditedCanvas) break;
      --at;
    }
    for (size_t k = i + 1; k < j; ++k) {
      before[at].push_back(kept[k]);
      moved[k] = true;
      ++stats.Moved;
    }
    i = j - 1;
  }

  EventList out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.insert(out.end(), before[i].begin(), before[i].end());
    if (!moved[i]) out.push_back(kept[i]);
  }
  if (statsOut) *statsOut = stats;
  return out;
}

EventList ExpandHiddenInjectionsForMessages(const EventList& events) {
  if (events.empty()) return events;
  EventList out;
  out.reserve(events.size());
  for (const auto& ev : events) {
    auto parsed = isCustomEnd(ev) ? ParseSystemInjectComponentEnd(asEnd(ev)) : std::nullopt;
    if (parsed && (parsed->Kind == common::SystemInjectEnvContext || parsed->Kind == common::SystemInjectEditedCanvas)) {
      auto text = std::make_shared<v3::UserInputText>();
      text->Text = parsed->Context;
      out.push_back(std::move(text));
      continue;
    }
    out.push_back(ev);
  }
  return out;
}

std::optional<std::string> CompactEnvironment(const v3::Value& payload) {
  const std::string json = ValueJSON(payload);
  compactPayload p;
  if (json != "null") {
    auto got = base::record::Decode<compactPayload>(json);
    if (!got) return std::nullopt;
    p = std::move(*got);
  }
  if (!p.Err.empty() || base::TrimSpace(p.Summary).empty()) return std::nullopt;
  for (auto it = p.SystemInjectMessages.rbegin(); it != p.SystemInjectMessages.rend(); ++it) {
    if (it->Type == common::SystemInjectEnvContext && !qpc::validateHostEnvironmentContext(it->Context)) {
      return std::string(base::TrimSpace(it->Context));
    }
  }
  if (!qpc::validateHostEnvironmentContext(p.EnvironmentContext)) {
    return std::string(base::TrimSpace(p.EnvironmentContext));
  }
  return std::string();
}

std::vector<common::SystemInjectMessage> CompactInjectionSnapshot(const std::vector<common::SystemInjectMessage>& msgs,
                                                                  std::string_view environmentContext) {
  std::vector<common::SystemInjectMessage> out;
  for (const auto& m : msgs) {
    // What outlives a compaction: the environment, the todo list and the edited canvas files.
    const bool kept = m.Type == common::SystemInjectEnvContext || m.Type == common::SystemInjectEditedCanvas
                          ? !ValidateContext(m.Type, m.Context)
                          : m.Type == common::SystemInjectCurrentTodos && NewCurrentTodosSystemInjectMessage(m.Context);
    if (kept) out.push_back({m.Type, m.Context, {}});
  }
  if (out.empty() && !environmentContext.empty() && !qpc::validateHostEnvironmentContext(environmentContext)) {
    out.push_back({std::string(common::SystemInjectEnvContext), std::string(environmentContext), {}});
  }
  return out;
}

std::vector<std::string> CompactInjectionContexts(const std::vector<common::SystemInjectMessage>& msgs,
                                                  std::string_view environmentContext) {
  std::vector<std::string> out;
  for (auto& m : CompactInjectionSnapshot(msgs, environmentContext)) out.push_back(std::move(m.Context));
  return out;
}

EventList PrepareHistory(const EventList& events) {
  EventList out = ExpandHiddenInjectionsForMessages(NormalizeSystemInjectHistoryWithStats(events));
  for (auto& ev : out) {
    auto end = asEnd(ev);
    if (!end || end->Type != CompactComponentType) continue;
    auto env = CompactEnvironment(end->FullContent);
    if (!env || env->empty()) continue;
    auto doc = base::json::Parse(ValueJSON(end->FullContent));
    if (!doc || !doc->is_object()) continue;
    if (auto member = base::json::FindMember(*doc, "environment_context")) {
      *member = *env;
    } else {
      doc->emplace("environment_context", *env);
    }
    auto pinned = std::make_shared<v3::ComponentEnd>(*end);
    pinned->FullContent = v3::RawJSON{base::json::Marshal(*doc)};
    ev = std::move(pinned);
  }
  return out;
}

}  // namespace adk::extagent::systeminject
