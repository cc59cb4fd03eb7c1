// The text the model gets when it invokes a skill: the skill's instructions (or another of its
// files, cut to a line range) in an envelope naming the skill and its folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace adk::extagent::skillpack {

using StringMap = std::map<std::string, std::string>;

// ExecutionToolsNote tells the model which environment variables the execution tools provide.
inline constexpr std::string_view ExecutionToolsNote =
    "\nExecution tools provide SKILL_PATH, SKILL_PATH_BASH and WORKSPACE_DIR as environment variables. Keep shell "
    "references quoted; in Python use os.environ.\n";

// RenderInvocation builds the invocation text. Arguments whose "{{key}}" placeholder occurs in the
// content replace it (applied in ascending key order); the others are listed in a block of their
// own. env only decides whether the note on execution tools is added.
std::string RenderInvocation(std::string_view name, std::string_view folder, std::string_view content,
                             const StringMap* env, const StringMap* args, std::string_view extra);

// EscapeXML escapes the five XML special characters in one pass.
std::string EscapeXML(std::string_view text);

namespace internal {

// selectLines cuts text to the lines start..end (from 1, both included; 0 leaves a bound unset).
base::Result<std::string> selectLines(std::string_view text, int64_t start, int64_t end);

}  // namespace internal
}  // namespace adk::extagent::skillpack
