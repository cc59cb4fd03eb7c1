#include "quillo/core/toolruntime/runtime_settings.h"

#include <algorithm>

#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/config.h"
#include "quillo/core/sessions/session.h"

namespace quillo::core::runs {

namespace {

base::Duration secondsOr(int64_t v, int64_t fallback) {
  return std::chrono::seconds(v > 0 ? v : fallback);
}

}  // namespace

SessionRuntimeSettings SessionRuntimeSettingsFor(const Config* cfg) {
  Config none;
  const Config& c = cfg ? *cfg : none;
  const auto& s = c.Sandbox;
  SessionRuntimeSettings out;
  out.CommandTimeout = secondsOr(s.Timeout, 30);
  out.SleepTimeout = secondsOr(s.SleepTimeout, 0);
  out.MaxOutputBytes = s.MaxOutputBytes;
  out.SkillListContextTimeout = secondsOr(s.SkillListContextTimeout, 3);
  out.ApprovalTimeout = secondsOr(s.ApprovalTimeout, 120);
  out.TimerTaskTimeout = secondsOr(s.TimerTaskTimeout, 15);
  out.SessionTimeout = secondsOr(s.SessionTimeoutSeconds, 3300);
  out.RuntimeAPIBaseURL = c.RuntimeAPI.BaseURL;
  out.RuntimeAPIXCCRegion = std::string(base::TrimSpace(c.BackendAPI.XCCRegion));
  out.InspectXCCRegion = c.BackendAPI.XCCRegion;
  out.ImageEditAPIBase = ImageEditAPIBase(c.RuntimeAPI.BaseURL);
  return out;
}

std::string ImageEditAPIBase(std::string_view base) {
  std::string b(base::TrimSpace(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.empty()) return {};
  return b + "/api/public/v1/agent-runtime";
}

std::string SessionModeFor(const std::function<std::string(std::string_view)>& agentTypeResolver,
                           std::string_view sessionType) {
  std::string agentType = agentTypeResolver ? agentTypeResolver(sessionType) : std::string("quilloperch");
  return agentType == "quilloperch" ? "expert" : "normal";
}

std::string SkillDirFromLocation(std::string_view location) {
  std::string loc(base::TrimSpace(location));
  if (loc.empty()) return {};
  std::replace(loc.begin(), loc.end(), '\\', '/');
  std::string dir = base::fs::Dir(loc);
  std::string name = base::fs::Base(dir);
  if (name == "." || name == "/") return {};
  return name;
}

std::vector<std::string> EnabledSkillNames(const std::vector<sessions::SessionSkill>& skills) {
  std::vector<std::string> out;
  auto add = [&out](std::string v) {
    if (!v.empty() && std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  };
  for (const auto& s : skills) {
    add(std::string(base::TrimSpace(s.Name)));
    add(SkillDirFromLocation(s.Location));
  }
  return out;
}

SkillListContextProvider LiveFirstSkillProvider(SkillListContextProvider client,
                                                std::shared_ptr<sessions::Session> session) {
  return [client = std::move(client), session = std::move(session)](
             const base::Context& ctx, const std::string& sessionID,
             const std::string& workspaceDir) -> base::Result<std::optional<std::vector<std::string>>> {
    base::Result<std::optional<std::vector<std::string>>> asked = std::optional<std::vector<std::string>>{};
    if (client) {
      asked = client(ctx, sessionID, workspaceDir);
      if (asked && asked->has_value()) return asked;
    }
    if (!session) return asked;
    auto rc = session->CurrentRunConfig();
    if (!rc.SkillsConfigured) return asked;
    return std::optional<std::vector<std::string>>(EnabledSkillNames(rc.Skills.List));
  };
}

}  // namespace quillo::core::runs
