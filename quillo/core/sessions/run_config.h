// A session's run configuration: how the agent runner runs the session's next turn (workspace and
// project, skills, memory, wiki memory, IM mode, the timer tool), built from what the conversation
// store prepared for the run and normalised before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quillo/core/serverapi/session_directory.h"
#include "quillo/core/store/store.h"

namespace quillo::core::sessions {

struct SessionSkill {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Source;
  friend bool operator==(const SessionSkill&, const SessionSkill&) = default;
};

struct SessionSkills {
  std::string Dir;
  std::vector<SessionSkill> List;
  friend bool operator==(const SessionSkills&, const SessionSkills&) = default;
};

struct SessionMemoryItem {
  std::string Name;
  std::string Content;
  friend bool operator==(const SessionMemoryItem&, const SessionMemoryItem&) = default;
};

struct SessionMemory {
  std::string Dir;
  bool IsNew = false;
  std::vector<SessionMemoryItem> List;
  friend bool operator==(const SessionMemory&, const SessionMemory&) = default;
};

struct SessionAgentProfile {
  std::string AgentID;
  std::string Name;
  std::string Title;
  std::string Description;
  std::string Instructions;
  std::string BuiltinAgentID;
  friend bool operator==(const SessionAgentProfile&, const SessionAgentProfile&) = default;
};

struct SessionWorkspace {
  std::string Path;
  bool CWD = false;
  friend bool operator==(const SessionWorkspace&, const SessionWorkspace&) = default;
};

struct SessionProject {
  std::string ProjectID;
  std::string AgentID;
  std::string Name;
  std::string Instructions;
  std::vector<SessionWorkspace> Workspaces;
  friend bool operator==(const SessionProject&, const SessionProject&) = default;
};

struct SessionCacheExpireSnip {
  int64_t LastUpdateUnix = 0;
  int GapMinutes = 0;
  int KeepRecent = 0;
  friend bool operator==(const SessionCacheExpireSnip&, const SessionCacheExpireSnip&) = default;
};

// SessionWikiSnapshot is the memory-wiki snapshot that goes with a session, as the backend gives it.
using SessionWikiSnapshot = serverapi::WikiSnapshot;

struct SessionRunConfig {
  bool MemoryImport = false;
  std::string WorkSpaceDir;
  std::string MemoryBasePath;
  std::string MemoryDeviceID;
  bool MemoryEnabled = false;
  bool WikiMode = false;
  bool SkillsConfigured = false;
  bool DisableTimerTool = false;
  bool IMMode = false;
  SessionSkills Skills;
  std::optional<SessionMemory> Memory;
  std::optional<SessionAgentProfile> AgentProfile;
  std::optional<SessionProject> Project;
  std::optional<SessionCacheExpireSnip> CacheExpireSnip;
  int MaxGenerateTimes = 0;
  std::vector<std::string> ParallelTools;
  std::string EnvironmentContext;
  bool InjectEnvironmentContext = false;
  std::string ResolvedAgentID;
  std::optional<SessionWikiSnapshot> WikiSnapshot;
  friend bool operator==(const SessionRunConfig&, const SessionRunConfig&) = default;

  // Built, copied, moved and destroyed in run_config.cpp, once, instead of in every unit that
  // hands a session's settings on.
  SessionRunConfig();
  SessionRunConfig(const SessionRunConfig&);
  SessionRunConfig(SessionRunConfig&&) noexcept;
  SessionRunConfig& operator=(const SessionRunConfig&);
  SessionRunConfig& operator=(SessionRunConfig&&) noexcept;
  ~SessionRunConfig();
};

// sessionRunEnvironment is the environment record stored with a session.
using sessionRunEnvironment = serverapi::TandemSessionEnv;

// sessionRunConfigFromStore builds the configuration of what the store prepared (none: a zero
// configuration).
base::Result<SessionRunConfig> sessionRunConfigFromStore(const store::RunPreparation* prepared);

// buildSessionRunConfig builds the configuration from a session's kind and environment.
base::Result<SessionRunConfig> buildSessionRunConfig(std::string_view sessionID, std::string_view kind,
                                                     std::string_view resolvedAgentID,
                                                     const sessionRunEnvironment* env,
                                                     const SessionWikiSnapshot* snapshot);

// normalizeSessionRunConfig checks a project's id and workspaces, cleans their paths and makes the
// cwd workspace the workspace directory.
base::Result<SessionRunConfig> normalizeSessionRunConfig(SessionRunConfig cfg);

// normalizeWikiRunConfig turns wiki memory off (with a warning) when no agent is resolved.
SessionRunConfig normalizeWikiRunConfig(std::string_view sessionID, SessionRunConfig cfg);

// SortSessionSkillsOfficialFirst puts the skills whose source is "official" first, keeping the
// order within both groups.
std::vector<SessionSkill> SortSessionSkillsOfficialFirst(const std::vector<SessionSkill>& skills);

}  // namespace quillo::core::sessions
