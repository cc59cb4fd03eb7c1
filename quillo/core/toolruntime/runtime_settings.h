// The settings a session's tool runtime is assembled with, and the small functions bound into it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "quillo/core/sessions/run_config.h"

namespace quillo::core {
struct Config;
}
namespace quillo::core::sessions {
class Session;
}

namespace quillo::core::runs {

// SessionRuntimeSettings are the sandbox and runtime-API settings of a session runtime, with
// their defaults applied (a setting that is not positive takes the default).
struct SessionRuntimeSettings {
  base::Duration CommandTimeout{};           // timeout_seconds; 30 s
  base::Duration SleepTimeout{};             // sleep_timeout_seconds; 0
  int64_t MaxOutputBytes = 0;                // max_output_bytes, as given
  base::Duration SkillListContextTimeout{};  // skill_list_context_timeout_seconds; 3 s
  base::Duration ApprovalTimeout{};          // approval_timeout_seconds; 120 s
  base::Duration TimerTaskTimeout{};         // timer_task_timeout_seconds; 15 s
  base::Duration SessionTimeout{};           // session_timeout_seconds; 3,300 s
  std::string RuntimeAPIBaseURL;             // runtime_api.base_url
  std::string RuntimeAPIXCCRegion;           // backend_api.x_cc_region, trimmed
  std::string InspectXCCRegion;              // backend_api.x_cc_region, as written
  std::string ImageEditAPIBase;              // ImageEditAPIBase of the runtime-API base URL
};

// SessionRuntimeSettingsFor reads cfg (may be null: every default).
SessionRuntimeSettings SessionRuntimeSettingsFor(const Config* cfg);

// ImageEditAPIBase is base without surrounding blanks and trailing slashes, followed by
// "/api/public/v1/agent-runtime"; empty for a blank base.
std::string ImageEditAPIBase(std::string_view base);

// SessionModeFor is "expert" for the main agent ("quilloperch", also when there is no resolver)
// and "normal" for every other agent type.
std::string SessionModeFor(const std::function<std::string(std::string_view)>& agentTypeResolver,
                           std::string_view sessionType);

// EnabledSkillNames are the names of the session's skills: each trimmed name, then the folder
// holding its file, once each, in order of first occurrence.
std::vector<std::string> EnabledSkillNames(const std::vector<sessions::SessionSkill>& skills);
// SkillDirFromLocation is the name of the folder holding a skill's file ("" at the top level).
std::string SkillDirFromLocation(std::string_view location);

// SkillListContextProvider asks the client for a session's enabled skills; nullopt: no list.
using SkillListContextProvider = std::function<base::Result<std::optional<std::vector<std::string>>>(
    const base::Context&, const std::string& sessionID, const std::string& workspaceDir)>;

// LiveFirstSkillProvider asks the client first; without a list from it, a run configuration that
// names its skills answers with those.
SkillListContextProvider LiveFirstSkillProvider(SkillListContextProvider client,
                                                std::shared_ptr<sessions::Session> session);

}  // namespace quillo::core::runs
