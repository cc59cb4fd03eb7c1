// Which stored history records are context the server injected for the model rather than what
// the user and the assistant said: the host environment context sent with a user turn, hidden
// system-inject components and expert information components. Every reader of history (the
// conversation stores, the subscriptions, the processor, the run engine) asks these predicates, so
// that they all draw the line in the same place.
//
// Each predicate looks at a record's event type and raw JSON data only. They never fail: data
// that is not JSON, or not valid UTF-8, simply does not match. They run over every stored record
// when history is read or aggregated, so a record whose event type cannot match returns at once
// and no document is built.
#pragma once

#include <string>
#include <string_view>

namespace quillo::core::history {

// LegacyHostEnvironment describes a "user.input" record whose trimmed data is a JSON object with
// the one member "_host_environment_context" (the legacy form). Marker is set for that shape;
// Valid and Context only when the member's value is a JSON string holding a valid host
// environment context, which Context then is, decoded.
struct LegacyHostEnvironment {
  std::string Context;
  bool Marker = false;
  bool Valid = false;
};
LegacyHostEnvironment LegacyHostEnvironmentMarker(std::string_view eventType, std::string_view data);

// RawHostEnvironment is the context of a "user.input" record whose trimmed data is a valid host
// environment context itself (returned trimmed) or a JSON string whose value is one (returned
// decoded, as it is).
struct RawHostEnvironment {
  std::string Context;
  bool Found = false;
};
RawHostEnvironment RawHostEnvironmentContext(std::string_view eventType, std::string_view data);

// IsHostEnvironmentRecord: a legacy marker, valid or not, or a record with a raw context.
bool IsHostEnvironmentRecord(std::string_view eventType, std::string_view data);

// IsSystemInjectRecord: a "component.start", "component.content" or "component.end" record whose
// data is a JSON object with the top-level member "type" equal to "c_custom".
bool IsSystemInjectRecord(std::string_view eventType, std::string_view data);

// IsHiddenSystemInjectRecord: a host-environment or system-inject record; these are kept out of
// what clients are shown.
bool IsHiddenSystemInjectRecord(std::string_view eventType, std::string_view data);

// IsExpertInfoRecord: as IsSystemInjectRecord, with the kind "c_expert_info". Such records are
// shown, so they are not hidden.
bool IsExpertInfoRecord(std::string_view eventType, std::string_view data);

}  // namespace quillo::core::history
