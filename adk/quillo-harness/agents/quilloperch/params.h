// The main agent's run parameters (filled by the business layer for every run) and the small
// helpers that read the user's turn: its decoding and the permission mode it asks for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/common/shared_state.h"
#include "adk/extagent/common/user_input.h"
#include "adk/extagent/toolpack/groupchat/groupchat.h"
#include "adk/quillo-harness/agents/quilloperch/common/environment.h"
#include "base/error.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace adk::quillo_harness::agents::quilloperch {

struct SkillInfo {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Source;
  bool IsExpert = false;
};
struct SkillsConfig {
  std::string Dir;
  std::vector<SkillInfo> List;
};
struct ConnectorDescriptor {
  std::string ID, Name, Type, Kind, Description;
};
struct AgentProfileInfo {
  std::string AgentID, Name, Title, Description, Instructions, BuiltinAgentID;
};
struct ExpertProfileInfo {
  std::string ExpertID, Name, Instructions;
};
// OldMemory is the run's older memory: its documents and, when the host has one, their store.
using OldMemory = extagent::common::OldMemoryConfig;
struct CacheExpireSnipConfig {
  int64_t LastUpdateUnix = 0;
  int64_t GapMinutes = 0;
  int64_t KeepRecent = 0;
};

// PerchAgentParams are the run parameters of the main agent.
struct PerchAgentParams {
  std::string WorkSpaceDir;
  std::string MemoryBasePath;
  std::string MemoryDeviceID;
  bool IsNewUser = false;
  SkillsConfig Skills;
  std::vector<ConnectorDescriptor> Connectors;
  std::optional<ExpertProfileInfo> ExpertProfile;
  std::optional<common::ProjectConfig> Project;
  std::string OsType;
  std::vector<extagent::common::SystemInjectMessage> SystemInjectMessages;
  std::optional<OldMemory> Memory;
  bool MemoryEnabled = false;
  bool WikiMode = false;
  bool DisableTimerTool = false;
  bool IsMobile = false;
  bool DeliverFilesAsCloudDoc = false;
  int64_t ImageQuota = 0;
  std::string ClientType;
  std::optional<AgentProfileInfo> AgentProfile;
  std::optional<CacheExpireSnipConfig> CacheExpireSnip;
  int64_t MaxGenerateTimes = 0;
  std::optional<std::map<std::string, bool>> ParallelToolCalls;
  std::string AgentVersion;
  // GroupChatProvider is the group chat of the run, when the host runs one; the members tool is
  // offered only with it.
  std::shared_ptr<extagent::toolpack::groupchat::GroupChatProvider> GroupChatProvider;
  // ProtectedPaths are files and folders the host keeps from tools (credentials, keys): no tool
  // hands them out, whatever link leads there.
  std::vector<std::string> ProtectedPaths;
};

// GetUserInputEvent decodes the raw user-input payload of a run.
base::Result<extagent::common::UserInput> GetUserInputEvent(std::string_view payload);

// ResolvePermissionMode: "full_access" when the turn asks for it (trimmed), else "default".
std::string ResolvePermissionMode(std::string_view requested);

// BuiltinAgentID of the params' profile, empty without one.
std::string BuiltinAgentID(const PerchAgentParams& p);

}  // namespace adk::quillo_harness::agents::quilloperch

namespace adk::quillo_harness::agents::quilloperch {

// ResolveReasoningEffort: the effort for a gateway model of the given tier and thinking type.
base::Result<std::string> ResolveReasoningEffort(std::string_view requested, std::string_view model,
                                                 std::string_view thinking);

struct CustomReasoning {
  std::string Thinking;
  std::string Effort;
};
// ResolveCustomModelReasoning: the thinking type and effort of a user-configured model.
base::Result<CustomReasoning> ResolveCustomModelReasoning(const rer_over::ollmagent::modelkit::CustomModel* m);

}  // namespace adk::quillo_harness::agents::quilloperch
