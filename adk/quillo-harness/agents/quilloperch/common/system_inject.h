// Hidden context that the main agent gives the model beside the user's words: where it runs, the
// files the user changed on the canvas, a change of expert role, the to-do list, a reminder of the
// mode, and per-turn bundles of these. Each is a SystemInjectMessage of a kind; this file holds the
// envelope rules of each kind (the server also uses the environment one to recognise stored
// environment records), the constructors, the canonical form, the parsing of a stored "c_custom"
// component, the messages a run starts with and the ones a compaction keeps.
//
// Contexts are kept exactly as given: trimming is only used to test them.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/common/shared_state.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/agui/v3/events.h"

namespace adk::quillo_harness::agents::quilloperch::common {

using extagent::common::EventList;
using extagent::common::SystemInjectMessage;

// MaxSystemInjectBytes bounds every hidden context text, counted in UTF-8 bytes.
inline constexpr size_t MaxSystemInjectBytes = 1 << 20;

// CustomComponentType is the component a hidden context message is stored as.
inline constexpr std::string_view CustomComponentType =
    rer_over::ollmagent::agui::v3::ComponentTypeText(rer_over::ollmagent::agui::v3::ComponentKind::Custom);

// validateHostEnvironmentContext accepts a text that is not empty, at most MaxSystemInjectBytes
// long (counted before trimming) and that, trimmed of white space, begins with
// "<environment_context" (attributes may follow) and ends with "</environment_context>".
base::Error validateHostEnvironmentContext(std::string_view text);
// validateEditedCanvasContext: the same steps with the envelope "<system_reminder>" ...
// "</system_reminder>"; validateExpertTransitionContext the same without the emptiness step.
base::Error validateEditedCanvasContext(std::string_view text);
base::Error validateExpertTransitionContext(std::string_view text);

// The constructors; none returns a message with an error.
base::Result<SystemInjectMessage> NewHostEnvironmentContextSystemInjectMessage(std::string_view text);
base::Result<SystemInjectMessage> NewModeReminderSystemInjectMessage(std::string_view text);
base::Result<SystemInjectMessage> NewCurrentTodosSystemInjectMessage(std::string_view text);
// NewTurnSystemInjectMessage bundles canonical parts of the other kinds, their model texts
// together at most MaxSystemInjectBytes.
base::Result<SystemInjectMessage> NewTurnSystemInjectMessage(const std::vector<SystemInjectMessage>& parts);
// NewEditedCanvasSystemInjectMessage lists the files the user changed, each reference as given.
base::Result<SystemInjectMessage> NewEditedCanvasSystemInjectMessage(const std::vector<std::string>& fileRefs);
// NewExpertTransitionSystemInjectMessage tells the model that the expert role was entered,
// switched or left; an empty id is the ordinary main agent.
base::Result<SystemInjectMessage> NewExpertTransitionSystemInjectMessage(std::string_view previousID,
                                                                         std::string_view previousName,
                                                                         std::string_view currentID,
                                                                         std::string_view currentName);

// ParseSystemInjectComponentEnd reads the canonical message of a stored "c_custom" end; none for
// any other component, a content that is no message, or a message that no longer passes.
std::optional<SystemInjectMessage> ParseSystemInjectComponentEnd(const rer_over::ollmagent::agui::v3::ComponentEnd* end);

// WithPermissionModeEnvironmentContext writes the permission mode ("default" or "full_access")
// into the first environment context of a copy of the list, or puts a new one holding only the
// mode in front of it; the text of "default" follows the sandbox's state.
base::Result<std::vector<SystemInjectMessage>> WithPermissionModeEnvironmentContext(
    const std::vector<SystemInjectMessage>& messages, std::string_view permissionMode,
    adk::extagent::common::SandboxState sandbox = adk::extagent::common::SandboxState::Confined,
    bool proxiedNetwork = false, const adk::extagent::common::SandboxDescription& about = {});

// ResolveSystemInjectMessages checks a run's candidates (at most one environment, edited-canvas and
// expert-transition message each, each valid) and leaves out an environment equal to the last one
// the stored history gave the model.
base::Result<std::vector<SystemInjectMessage>> ResolveSystemInjectMessages(
    const EventList& history, const std::vector<SystemInjectMessage>& candidates);
// Of a history its maker shares and never changes: what is kept of the read for the session's next
// run holds that list instead of a copy of its events (null is an empty history).
base::Result<std::vector<SystemInjectMessage>> ResolveSystemInjectMessages(
    const std::shared_ptr<const EventList>& history, const std::vector<SystemInjectMessage>& candidates);

// CompactInjectionSnapshot keeps, in order and without their parts, the valid environment, to-do
// and edited-canvas messages; when none is kept, a valid environment text makes one environment
// message. CompactInjectionContexts are the texts of that snapshot.
std::vector<SystemInjectMessage> CompactInjectionSnapshot(const std::vector<SystemInjectMessage>& messages,
                                                          std::string_view environmentContext);
std::vector<std::string> CompactInjectionContexts(const std::vector<SystemInjectMessage>& messages,
                                                  std::string_view environmentContext);

// envContextFromRawUserInput reads an older stored form of an environment injection: a user-input
// payload that, trimmed, is an environment context.
std::optional<SystemInjectMessage> envContextFromRawUserInput(std::string_view raw);

// ValueJSON writes an event member as JSON ("null" when absent).
std::string ValueJSON(const rer_over::ollmagent::agui::v3::Value& v);

namespace internal {
// compactEndPayload is what the hidden-context readers take of a stored compaction result.
struct compactEndPayload {
  std::string Err;
  std::string Summary;
  std::string EnvironmentContext;
  std::vector<SystemInjectMessage> SystemInjectMessages;

  static constexpr std::string_view kRecordPackage = "common";
  static constexpr std::string_view kRecordName = "compactEndPayload";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("err", s.Err);
    v("summary", s.Summary);
    v("environment_context", s.EnvironmentContext);
    v("system_inject_messages", s.SystemInjectMessages);
  }
};
// canonicalSystemInjectMessage is the canonical form of a message of any kind, or none.
std::optional<SystemInjectMessage> canonicalSystemInjectMessage(const SystemInjectMessage& m);
// addPermissionModeToEnvironmentContext writes the mode's element right before the closing tag,
// after removing every earlier one.
base::Result<std::string> addPermissionModeToEnvironmentContext(
    std::string_view text, std::string_view mode,
    adk::extagent::common::SandboxState sandbox = adk::extagent::common::SandboxState::Confined,
    bool proxiedNetwork = false, const adk::extagent::common::SandboxDescription& about = {});
// lastEnvironmentContext is the environment the stored history last gave the model, if known.
std::optional<std::string> lastEnvironmentContext(const EventList& events);
std::optional<std::string> lastEnvironmentContext(const std::shared_ptr<const EventList>& events);
}  // namespace internal

}  // namespace adk::quillo_harness::agents::quilloperch::common
