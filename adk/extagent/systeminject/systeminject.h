// Hidden context messages in a session's stored history. They are stored as "c_custom" component
// ends right after a run's "run.start", while in the model history they belong before the run's
// user input. PrepareHistory readies the stored events for the history rebuild: it moves the
// hidden ends of each run before the run's input, drops the starts of hidden components, turns
// the environment and edited-canvas contexts into user-input text events and pins the environment
// context of each compaction. The envelope rules of a valid hidden context are here too.
//
// Nothing here fails outward: events that cannot be read or do not validate stay where and as
// they are (hidden component starts are dropped).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::extagent::systeminject {

namespace v3 = rer_over::ollmagent::agui::v3;
using common::EventList;

// CustomComponentType is the component type hidden context messages are stored under.
using adk::quillo_harness::agents::quilloperch::common::CustomComponentType;
inline constexpr std::string_view CompactComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::Compact);

// PrepareHistory: normalise, then expand, then pin the environment context of every compaction end
// (its "environment_context" member set to the context in force at the compaction).
EventList PrepareHistory(const EventList& events);

struct NormalizeStats {
  int64_t Moved = 0;          // hidden ends moved before their run's input
  int64_t LeftInPlace = 0;    // runs whose hidden ends stayed where they were
  int64_t DroppedStarts = 0;  // hidden component starts dropped
  friend bool operator==(const NormalizeStats&, const NormalizeStats&) = default;
};
EventList NormalizeSystemInjectHistoryWithStats(const EventList& events, NormalizeStats* stats = nullptr);

// ExpandHiddenInjectionsForMessages replaces every hidden end holding a valid environment or
// edited-canvas context by a user-input text event with the context as stored.
EventList ExpandHiddenInjectionsForMessages(const EventList& events);

// ParsedInject is a valid hidden context found in a component end: its kind and its text as stored
// (never the parts a stored message may carry).
struct ParsedInject {
  std::string Kind;
  std::string Context;
};
// ParseSystemInjectComponentEnd: a "c_custom" end whose full content is a hidden context message
// of kind "envContext", "editedCanvas" or "expertTransition" with a valid context; nullopt
// otherwise (a turn bundle too: the main agent's reader gives those).
std::optional<ParsedInject> ParseSystemInjectComponentEnd(const v3::ComponentEnd* end);

// The hidden context messages themselves are the main agent's (one implementation): their
// constructors, the permission mode in the environment, the resolution of a run's candidates, the
// canonical form and the compaction snapshot.
using adk::quillo_harness::agents::quilloperch::common::CompactInjectionContexts;
using adk::quillo_harness::agents::quilloperch::common::CompactInjectionSnapshot;
using adk::quillo_harness::agents::quilloperch::common::NewCurrentTodosSystemInjectMessage;
using adk::quillo_harness::agents::quilloperch::common::NewModeReminderSystemInjectMessage;
using adk::quillo_harness::agents::quilloperch::common::NewTurnSystemInjectMessage;
using adk::quillo_harness::agents::quilloperch::common::ResolveSystemInjectMessages;
using adk::quillo_harness::agents::quilloperch::common::ValueJSON;
using adk::quillo_harness::agents::quilloperch::common::WithPermissionModeEnvironmentContext;
// CanonicalSystemInjectMessage: the message as a valid one of its kind holds it (kind and context;
// a bundle with its canonical parts), or nullopt for an unknown kind or a text its kind refuses.
inline std::optional<common::SystemInjectMessage> CanonicalSystemInjectMessage(const common::SystemInjectMessage& m) {
  return adk::quillo_harness::agents::quilloperch::common::internal::canonicalSystemInjectMessage(m);
}

// ValidateContext checks a context against the rules of its kind; an unknown kind is refused.
base::Error ValidateContext(std::string_view kind, std::string_view text);

// CompactEnvironment is the environment context to pin for a compaction end payload: nullopt when
// the compaction failed or has no summary; else the trimmed context of the last valid
// environment entry of system_inject_messages, else the trimmed environment_context when valid,
// else "".
std::optional<std::string> CompactEnvironment(const v3::Value& payload);

// EnvContextFromRawUserInput: the raw input, trimmed, when it is a valid environment context.
std::optional<std::string> EnvContextFromRawUserInput(std::string_view raw);


}  // namespace adk::extagent::systeminject
