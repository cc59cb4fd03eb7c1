#include "quillo/core/history/records.h"

#include <optional>
#include <vector>

#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "base/json.h"
#include "base/strings.h"

namespace quillo::core::history {
namespace {

constexpr std::string_view kUserInput = "user.input";
constexpr std::string_view kHostEnvironmentMember = "_host_environment_context";
constexpr std::string_view kEnvironmentOpening = "<environment_context";
constexpr std::string_view kSystemInjectKind = "c_custom";
constexpr std::string_view kExpertInfoKind = "c_expert_info";

bool isComponentEvent(std::string_view eventType) {
  return eventType == "component.start" || eventType == "component.content" || eventType == "component.end";
}

// isHostEnvironmentContext applies the agent's own validator, after a look at the opening tag
// that turns most texts away without building the validator's error.
bool isHostEnvironmentContext(std::string_view text) {
  return base::TrimSpace(text).starts_with(kEnvironmentOpening) &&
         !adk::quillo_harness::agents::quilloperch::common::validateHostEnvironmentContext(text);
}

// legacyMarkerValue returns the raw value of the marker member when the trimmed data is an
// object with that one member. Repeated keys count once, the last value winning, as when the
// object is decoded into a map.
std::optional<std::string_view> legacyMarkerValue(std::string_view trimmed) {
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto members = base::json::Members(trimmed);
  if (!members || members->empty()) return std::nullopt;
  for (const auto& m : *members) {
    if (m.key != kHostEnvironmentMember) return std::nullopt;
  }
  return members->back().value;
}

// rawContext reports whether the trimmed data of a "user.input" record is, or is a JSON string
// holding, a host environment context; out, when given, receives the context.
bool rawContext(std::string_view trimmed, std::string* out) {
  if (isHostEnvironmentContext(trimmed)) {
    if (out) out->assign(trimmed);
    return true;
  }
  if (!trimmed.starts_with('"')) return false;
  auto decoded = base::json::Unquote(trimmed);
  if (!decoded || !isHostEnvironmentContext(*decoded)) return false;
  if (out) *out = std::move(*decoded);
  return true;
}

// isComponentOfKind reports whether data is one JSON object whose top-level "type" member is the
// text kind. As when the object is decoded into a record with a text field: a null "type" leaves
// the field as it was, a later "type" overrides an earlier one, and a "type" of another kind of
// value fails the decoding.
bool isComponentOfKind(std::string_view eventType, std::string_view data, std::string_view kind) {
  if (!isComponentEvent(eventType)) return false;
  const size_t first = data.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || data[first] != '{') return false;
  auto members = base::json::Members(data);
  if (!members) return false;
  std::string_view type;
  for (const auto& m : *members) {
    if (m.key != "type" || m.value == "null") continue;
    if (!m.value.starts_with('"')) return false;
    type = m.value;
  }
  if (type.size() < 2) return false;
  if (type.substr(1, type.size() - 2) == kind) return true;
  if (type.find('\\') == std::string_view::npos) return false;
  auto decoded = base::json::Unquote(type);
  return decoded && *decoded == kind;
}

}  // namespace

LegacyHostEnvironment LegacyHostEnvironmentMarker(std::string_view eventType, std::string_view data) {
  if (eventType != kUserInput) return {};
  const auto value = legacyMarkerValue(base::TrimSpace(data));
  if (!value) return {};
  auto decoded = base::json::Unquote(*value);
  if (!decoded || !isHostEnvironmentContext(*decoded)) return {.Marker = true};
  return {.Context = std::move(*decoded), .Marker = true, .Valid = true};
}

RawHostEnvironment RawHostEnvironmentContext(std::string_view eventType, std::string_view data) {
  RawHostEnvironment out;
  if (eventType == kUserInput) out.Found = rawContext(base::TrimSpace(data), &out.Context);
  return out;
}

bool IsHostEnvironmentRecord(std::string_view eventType, std::string_view data) {
  if (eventType != kUserInput) return false;
  const std::string_view trimmed = base::TrimSpace(data);
  return legacyMarkerValue(trimmed).has_value() || rawContext(trimmed, nullptr);
}

bool IsSystemInjectRecord(std::string_view eventType, std::string_view data) {
  return isComponentOfKind(eventType, data, kSystemInjectKind);
}

bool IsHiddenSystemInjectRecord(std::string_view eventType, std::string_view data) {
  return IsHostEnvironmentRecord(eventType, data) || IsSystemInjectRecord(eventType, data);
}

bool IsExpertInfoRecord(std::string_view eventType, std::string_view data) {
  return isComponentOfKind(eventType, data, kExpertInfoKind);
}

}  // namespace quillo::core::history
