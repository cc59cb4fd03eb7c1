// The user's turn as the main agent reads it: the decoding of a stored user-input payload, whether
// the turn only answers a command approval, the permission mode and approval scope it asks for,
// and the sources of a memory-import session.
#pragma once

#include <string>
#include <string_view>

#include "adk/extagent/common/hidden_context.h"
#include "adk/extagent/common/user_input.h"
#include "base/context.h"

namespace adk::quillo_harness::agents::quilloperch::common {

using extagent::common::UserInput;

// GetUserInputEvent decodes a stored user-input payload and never fails: an older stored
// environment injection is no turn (an empty input); a payload that does not decode is logged
// ("Unmarshal userInputEvent failed: %v", on the logger of ctx) and read as far as it goes.
UserInput GetUserInputEvent(const base::Context& ctx, std::string_view raw);

// IsPureBashApproval: the turn answers a command approval (not skipped) and carries no text (after
// trimming), references or file ids. Other attachments do not count.
bool IsPureBashApproval(const UserInput& in);

// ResolvePermissionMode: "" gives "default" silently; "default" and "full_access" stand; anything
// else gives "default" with a warning. Exact, case-sensitive.
std::string ResolvePermissionMode(std::string_view mode);
// ResolveScope: "" gives "once" silently; "once" and "turn" stand; anything else gives "once" with
// a warning.
std::string ResolveScope(std::string_view scope);

// ResolveMemoryImportSources: the oldest user input of the history that names its sources decides;
// else the current input's; else neither.
extagent::common::MemoryImportSources ResolveMemoryImportSources(const extagent::common::EventList& history,
                                                                 const UserInput& input);

}  // namespace adk::quillo_harness::agents::quilloperch::common
