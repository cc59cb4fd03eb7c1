#include "quillo/core/runs/parent_tracker.h"

#include <algorithm>
#include <optional>

#include "base/json.h"

namespace quillo::core::runs {

namespace {

bool untrackedComponentType(std::string_view type) {
  namespace v3 = rer_over::ollmagent::agui::v3;
  switch (v3::ComponentKindOf(type)) {
    case v3::ComponentKind::Custom:
    case v3::ComponentKind::VeloOp:
    case v3::ComponentKind::ToolCall:
    case v3::ComponentKind::VeloSourceFile:
      return true;
    default:
      return false;
  }
}

// trackedFields are the members the tracker reads of an event body.
struct trackedFields {
  std::string id, type, parentID;
};

std::optional<trackedFields> readFields(const std::string& body) {
  auto members = base::json::Members(body.empty() ? std::string_view("{}") : std::string_view(body));
  if (!members) return std::nullopt;
  trackedFields f;
  for (const auto& m : *members) {
    std::string* dst = m.key == "id" ? &f.id : m.key == "type" ? &f.type : m.key == "parent_id" ? &f.parentID : nullptr;
    if (dst && base::json::KindName(m.value) == "string") *dst = base::json::Unquote(m.value).value_or("");
  }
  return f;
}

// withParent is the event with its parent_id member set (added last when absent).
sessions::RunUIEvent withParent(sessions::RunUIEvent ev, const std::string& parent) {
  auto members = base::json::Members(ev.Body.empty() ? std::string_view("{}") : std::string_view(ev.Body));
  if (!members) return ev;
  std::string out = "{";
  bool replaced = false;
  for (const auto& m : *members) {
    if (out.size() > 1) out += ',';
    base::json::AppendString(out, m.key);
    out += ':';
    if (m.key == "parent_id") {
      base::json::AppendString(out, parent);
      replaced = true;
    } else {
      out += m.value;
    }
  }
  if (!replaced) {
    if (out.size() > 1) out += ',';
    out += R"("parent_id":)";
    base::json::AppendString(out, parent);
  }
  out += '}';
  ev.Body = std::move(out);
  return ev;
}

}  // namespace

std::string RunParentTracker::resolveLocked(const std::string& parent) const {
  if (!parent.empty() && parent != runID_) return parent;
  if (structural_.empty()) return parent;
  return structural_.back();
}

sessions::RunUIEvent RunParentTracker::Track(sessions::RunUIEvent ev) {
  if (ev.Empty()) return ev;
  const bool turn = ev.Type == "turn.start" || ev.Type == "turn.end";
  const bool component = ev.Type == "component.start" || ev.Type == "component.content" || ev.Type == "component.end";
  if (!turn && !component) return ev;
  auto f = readFields(ev.Body);
  if (!f) return ev;
  std::lock_guard g(mu_);
  std::string parent;
  if (ev.Type == "turn.start") {
    parent = resolveLocked(f->parentID);
    structural_.push_back(f->id);
  } else if (ev.Type == "turn.end") {
    auto it = std::find(structural_.rbegin(), structural_.rend(), f->id);
    if (it != structural_.rend()) structural_.erase(std::next(it).base());
    parent = resolveLocked(f->parentID);
  } else if (untrackedComponentType(f->type)) {
    return ev;
  } else if (ev.Type == "component.start") {
    parent = resolveLocked(f->parentID);
    parentByID_[f->id] = parent;
  } else {
    auto known = parentByID_.find(f->id);
    parent = known != parentByID_.end() ? known->second : resolveLocked(f->parentID);
    if (ev.Type == "component.end" && known != parentByID_.end()) parentByID_.erase(known);
  }
  if (parent == f->parentID) return ev;
  return withParent(std::move(ev), parent);
}

}  // namespace quillo::core::runs
