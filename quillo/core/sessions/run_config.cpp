#include "quillo/core/sessions/run_config.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/fs.h"
#include "base/strings.h"
#include "quillo/core/serverapi/session_directory_codec.h"
#include "quillo/protocol/codec.h"
#include "rer-over/pkg/logs/logs.h"

namespace quillo::core::sessions {

SessionRunConfig::SessionRunConfig() = default;
SessionRunConfig::SessionRunConfig(const SessionRunConfig&) = default;
SessionRunConfig::SessionRunConfig(SessionRunConfig&&) noexcept = default;
SessionRunConfig& SessionRunConfig::operator=(const SessionRunConfig&) = default;
SessionRunConfig& SessionRunConfig::operator=(SessionRunConfig&&) noexcept = default;
SessionRunConfig::~SessionRunConfig() = default;

namespace {

bool isProjectKind(std::string_view kind) {
  const std::string_view k = base::TrimSpace(kind);
  return k == "tandem_client_project" || k == "tandem_timer_client_project";
}

// absentJSON: an environment or snapshot that was never written.
bool absentJSON(std::string_view raw) { return raw.empty() || raw == "null"; }

}  // namespace

base::Result<SessionRunConfig> sessionRunConfigFromStore(const store::RunPreparation* prepared) {
  if (!prepared) return SessionRunConfig{};
  std::optional<sessionRunEnvironment> env;
  if (!absentJSON(prepared->Environment)) {
    env.emplace();
    if (auto err = protocol::UnmarshalValue(prepared->Environment, *env)) {
      return std::unexpected(base::Errorf("decode store run environment: %w", err));
    }
  }
  std::optional<SessionWikiSnapshot> snapshot;
  if (!absentJSON(prepared->WikiSnapshot)) {
    snapshot.emplace();
    if (auto err = protocol::UnmarshalValue(prepared->WikiSnapshot, *snapshot)) {
      return std::unexpected(base::Errorf("decode store wiki snapshot: %w", err));
    }
  }
  return buildSessionRunConfig(prepared->Session.ID, prepared->Session.Type, prepared->ResolvedAgentID,
                               env ? &*env : nullptr, snapshot ? &*snapshot : nullptr);
}

base::Result<SessionRunConfig> buildSessionRunConfig(std::string_view sessionID, std::string_view kind,
                                                     std::string_view resolvedAgentID,
                                                     const sessionRunEnvironment* env,
                                                     const SessionWikiSnapshot* snapshot) {
  SessionRunConfig cfg;
  cfg.MemoryImport = kind == "tandem_memory_import";
  cfg.DisableTimerTool = kind.find("timer") != std::string_view::npos;
  cfg.IMMode = kind == "tandem_im_client" || kind == "tandem_group_chat";
  if (!env) {
    if (isProjectKind(kind)) return std::unexpected(base::New("project session context is missing"));
    return cfg;
  }
  cfg.WorkSpaceDir = env->WorkSpaceDir;
  cfg.WikiMode = env->WikiMode;
  cfg.MemoryEnabled = env->MemoryEnabled.value_or(false);
  if (env->Skills) {
    cfg.SkillsConfigured = true;
    cfg.Skills.Dir = env->Skills->Dir;
    for (const auto& s : env->Skills->List) {
      cfg.Skills.List.push_back(SessionSkill{s.Name, s.Description, s.Location, s.Source});
    }
  }
  if (env->Memory) {
    SessionMemory& m = cfg.Memory.emplace(SessionMemory{env->Memory->Dir, env->Memory->IsNew, {}});
    for (const auto& item : env->Memory->List) m.List.push_back(SessionMemoryItem{item.Name, item.Content});
  }
  if (env->AgentProfile) {
    const auto& p = *env->AgentProfile;
    cfg.AgentProfile = SessionAgentProfile{p.AgentID, p.Name, p.Title, p.Description, p.Instructions,
                                           p.BuiltinAgentID};
  }
  if (env->Project) {
    const auto& p = *env->Project;
    cfg.Project = SessionProject{p.ProjectID, p.AgentID, p.Name, p.Instructions, {}};
  }
  for (const auto& w : env->Workspaces) {
    if (!cfg.Project) cfg.Project.emplace();
    cfg.Project->Workspaces.push_back(SessionWorkspace{w.Path, w.Cwd});
  }
  cfg.ResolvedAgentID = std::string(resolvedAgentID);
  cfg = normalizeWikiRunConfig(sessionID, std::move(cfg));
  if (cfg.WikiMode && cfg.MemoryEnabled && snapshot) cfg.WikiSnapshot = *snapshot;
  if (!isProjectKind(kind)) return cfg;
  if (!cfg.Project) return std::unexpected(base::New("project session context is missing project"));
  return normalizeSessionRunConfig(std::move(cfg));
}

SessionRunConfig normalizeWikiRunConfig(std::string_view sessionID, SessionRunConfig cfg) {
  if (cfg.MemoryEnabled && cfg.WikiMode && base::TrimSpace(cfg.ResolvedAgentID).empty()) {
    rer_over::pkg::logs::WithFields({"session_id", std::string(sessionID)})
        ->Warn("wiki memory disabled: resolved_agent_id is missing");
    cfg.WikiMode = false;
    cfg.WikiSnapshot.reset();
  }
  return cfg;
}

base::Result<SessionRunConfig> normalizeSessionRunConfig(SessionRunConfig cfg) {
  if (!cfg.Project) return cfg;
  SessionProject& project = *cfg.Project;
  project.ProjectID = std::string(base::TrimSpace(project.ProjectID));
  if (project.ProjectID.empty()) return std::unexpected(base::New("project context is missing project_id"));
  std::vector<SessionWorkspace> workspaces = project.Workspaces;
  if (workspaces.empty() && !base::TrimSpace(cfg.WorkSpaceDir).empty()) {
    workspaces.push_back(SessionWorkspace{cfg.WorkSpaceDir, true});
  }
  if (workspaces.empty()) return std::unexpected(base::New("project context is missing workspaces"));
  std::vector<SessionWorkspace> kept;
  kept.reserve(workspaces.size());
  for (size_t i = 0; i < workspaces.size(); ++i) {
    const std::string path(base::TrimSpace(workspaces[i].Path));
    if (path.empty()) return std::unexpected(base::Errorf("project workspace %d path is empty", i));
    if (!path.starts_with('/')) {
      return std::unexpected(base::Errorf("project workspace %d path must be absolute: %q", i, path));
    }
    std::string clean = base::fs::Clean(path);
    if (std::any_of(kept.begin(), kept.end(), [&](const SessionWorkspace& w) { return w.Path == clean; })) {
      return std::unexpected(base::Errorf("project workspace %d duplicates path %q", i, clean));
    }
    kept.push_back(SessionWorkspace{std::move(clean), workspaces[i].CWD});
  }
  const auto cwd = std::count_if(kept.begin(), kept.end(), [](const SessionWorkspace& w) { return w.CWD; });
  if (cwd != 1) {
    return std::unexpected(base::New("project workspaces must contain exactly one cwd=true workspace"));
  }
  cfg.WorkSpaceDir = std::find_if(kept.begin(), kept.end(), [](const SessionWorkspace& w) { return w.CWD; })->Path;
  project.Workspaces = std::move(kept);
  return cfg;
}

std::vector<SessionSkill> SortSessionSkillsOfficialFirst(const std::vector<SessionSkill>& skills) {
  std::vector<SessionSkill> out = skills;
  std::stable_partition(out.begin(), out.end(), [](const SessionSkill& s) { return s.Source == "official"; });
  return out;
}

}  // namespace quillo::core::sessions
