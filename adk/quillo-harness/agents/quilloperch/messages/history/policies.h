// How each tool's stored results come back into the history: the resolver turns a decoded
// tool-call end into the exchange's outcome (a call that stopped for the user's authorisation is
// recognised by its marker text), and the compactor shrinks an old outcome when the cache-expire
// snip cuts early tool output (a shell or Python result saved to a file becomes a pointer to the
// file, images are dropped, most outputs a fixed notice). One registry, built on first use and
// never changed, serves every compilation.
#pragma once

#include <string>
#include <string_view>

#include "adk/quillo-harness/agents/quilloperch/messages/history/ir.h"

namespace adk::quillo_harness::agents::quilloperch::messages::history {

// ClearedNotice replaces tool output that is no longer replayed.
inline constexpr std::string_view ClearedNotice = "Old tool result content cleared";
// AuthPendingMarker is what a tool returned when it stopped to ask for authorisation.
inline constexpr std::string_view AuthPendingMarker = "操作未执行，等待用户授权中";

// ResolveToolOutcome sets the outcome of an exchange from its decoded end, by its tool's policy.
void ResolveToolOutcome(ToolExchange* ex, Content decoded);
// CompactToolOutcome replaces an exchange's outcome by its compacted form, by its tool's policy.
void CompactToolOutcome(ToolExchange* ex);

// compactedFileReference is the cleared notice with a pointer to the file holding the full output.
std::string compactedFileReference(std::string_view path);

}  // namespace adk::quillo_harness::agents::quilloperch::messages::history
