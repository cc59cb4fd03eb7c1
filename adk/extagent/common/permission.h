// The permission mode and what depends on it: the mode's description for the model, recognising a
// turn that only answers an approval card, the turn grant, sandbox denials of shell commands, and
// the slash-separated path forms used to decide whether a path lies under a writable root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/sandbox_state.h"
#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/sandbox/shell/bash_result.h"

namespace adk::extagent::common {

// EnvironmentContextValue describes the mode to the model: a fixed text for "default" and
// "full_access" (compared exactly), the mode itself for any other value. The text of "default"
// says what the sandbox's state makes of it: confined commands, commands run directly, or
// commands that wait for the user's approval; of confined commands, how they reach the network
// (proxiedNetwork: only through the proxy).
// The text of confined commands says what the session's policy hides and keeps read-only (about).
std::string EnvironmentContextValue(std::string_view mode, SandboxState sandbox = SandboxState::Confined,
                                    bool proxiedNetwork = false, const SandboxDescription& about = {});

// IsPureBashApproval reports whether the turn is nothing but an answer (grant or refusal, not a
// skip) to an approval card: no text, references or context records.
bool IsPureBashApproval(const UserInput& in);

// HasTurnGrant, HasExecutionApproval and GrantTurn accept an absent (null) state.
bool HasTurnGrant(const SharedState* s);
// HasExecutionApproval: full access, or a turn grant.
bool HasExecutionApproval(const SharedState* s);
void GrantTurn(SharedState* s);

// ContainsSandboxDeniedKeyword reports whether the text holds, in any case, one of the words with
// which sandboxes and operating systems refuse an operation.
bool ContainsSandboxDeniedKeyword(std::string_view text);
// IsLikelySandboxDenied looks at the result's Err, then its Output; nothing else.
bool IsLikelySandboxDenied(const adk::sandbox::shell::SandboxBashResult& r);

// ToBashPath writes a path with slashes; on Windows (by the OS type) it is also lower-cased and a
// leading drive becomes "/<letter>": C:\Users\A is /c/users/a.
std::string ToBashPath(std::string_view path, std::string_view osType);

// PathSegmentsResult: the segments kept, or Escapes when a ".." climbs above the start.
struct PathSegmentsResult {
  std::vector<std::string> Segments;
  bool Escapes = false;
  friend bool operator==(const PathSegmentsResult&, const PathSegmentsResult&) = default;
};

// BashPathSegments splits a slash-separated path and resolves "." and ".." LEXICALLY: it never
// looks at the file system, so a symbolic link inside a root can still lead outside it. A caller
// that grants writes by these segments must resolve the real path (following links) first and
// test that, not the text the model wrote.
PathSegmentsResult BashPathSegments(std::string_view path);
// PathSegments is BashPathSegments of ToBashPath; the same lexical caveat holds.
PathSegmentsResult PathSegments(std::string_view path, std::string_view osType);

}  // namespace adk::extagent::common
