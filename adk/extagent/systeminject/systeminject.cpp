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

using compactPayload = qpc::internal::compactEndPayload;

const v3::ComponentEnd* asEnd(const EventList::value_type& ev) {
  return v3::As<v3::ComponentEnd>(ev.get());
}

bool isCustomEnd(const EventList::value_type& ev) {
  auto e = asEnd(ev);
  return e && v3::ComponentKindOf(e->Type) == v3::ComponentKind::Custom;
}

}  // namespace

base::Error ValidateContext(std::string_view kind, std::string_view text) {
  if (kind == common::SystemInjectEnvContext) return qpc::validateHostEnvironmentContext(text);
  if (kind == common::SystemInjectEditedCanvas) return qpc::validateEditedCanvasContext(text);
  if (kind == common::SystemInjectExpertTransition) return qpc::validateExpertTransitionContext(text);
  return base::New(base::Sprintf("unsupported system inject type %q", kind));
}

std::optional<std::string> EnvContextFromRawUserInput(std::string_view raw) {
  auto m = qpc::envContextFromRawUserInput(raw);
  if (!m) return std::nullopt;
  return std::move(m->Context);
}

std::optional<ParsedInject> ParseSystemInjectComponentEnd(const v3::ComponentEnd* end) {
  auto msg = qpc::ParseSystemInjectComponentEnd(end);
  // The history rebuild places only the kinds that stand for themselves.
  if (!msg || ValidateContext(msg->Type, msg->Context)) return std::nullopt;
  return ParsedInject{msg->Type, msg->Context};
}

EventList NormalizeSystemInjectHistoryWithStats(const EventList& events, NormalizeStats* statsOut) {
  NormalizeStats stats;
  EventList kept;
  kept.reserve(events.size());
  for (const auto& ev : events) {
    auto s = v3::As<v3::ComponentStart>(ev.get());
    if (s && v3::ComponentKindOf(s->Type) == v3::ComponentKind::Custom) {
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
    auto run = v3::As<v3::RunStart>(kept[i].get());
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
        if (v3::As<v3::RunEnd>(ev) || v3::As<v3::RunStart>(ev)) break;
        if (kept[k] && kept[k]->EventType() != "user.input") continue;
        if (!kept[k] || claimed[k]) continue;
        if (auto raw = v3::As<v3::UserInput>(ev); raw && EnvContextFromRawUserInput(raw->JSON)) continue;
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

EventList PrepareHistory(const EventList& events) {
  EventList out = ExpandHiddenInjectionsForMessages(NormalizeSystemInjectHistoryWithStats(events));
  for (auto& ev : out) {
    auto end = asEnd(ev);
    if (!end || v3::ComponentKindOf(end->Type) != v3::ComponentKind::Compact) continue;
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
