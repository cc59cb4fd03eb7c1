// The main agent's run parameters (filled by the business layer for every run) and the small
// helpers that normalise what they carry: the hidden context a run proposes, the memory gate, the
// writable roots of the file tool, the order of skills and the reasoning of the model.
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
#include "adk/extagent/hostops/wiki_snapshot.h"
#include "adk/extagent/toolpack/groupchat/groupchat.h"
#include "adk/quillo-harness/agents/quilloperch/common/catalog.h"
#include "adk/quillo-harness/agents/quilloperch/common/compact_session.h"
#include "adk/quillo-harness/agents/quilloperch/common/environment.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/runtime/desktop/glue.h"
#include "adk/runtime/desktop/host.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace adk::quillo_harness::agents::quilloperch {

using common::ConnectorInfo;
using common::Skill;
using common::SkillsConfig;
using runtime::desktop::AgentProfileInfo;
using runtime::desktop::ExpertProfileInfo;
// OldMemoryConfig is a run's older memory: its documents and, when the host has one, their store.
using OldMemoryConfig = extagent::common::OldMemoryConfig;
struct CacheExpireSnipConfig {
  int64_t LastUpdateUnix = 0;
  int64_t GapMinutes = 0;
  int64_t KeepRecent = 0;
};
// WikiSnapshot is the wiki memory as the backend handed it to the session.
using extagent::common::WikiSnapshot;

// PerchAgentParams are the run parameters of the main agent.
struct PerchAgentParams {
  std::string WorkSpaceDir;
  std::string MemoryBasePath;
  std::string MemoryDeviceID;
  std::string OsType;
  // SystemInjectMessages are the hidden context messages proposed for the run; the older single
  // EnvironmentContext counts only while they are empty. InjectEnvironmentContext is carried only.
  std::vector<extagent::common::SystemInjectMessage> SystemInjectMessages;
  std::string EnvironmentContext;
  bool InjectEnvironmentContext = false;
  SkillsConfig Skills;
  bool IsNewUser = false;
  std::optional<OldMemoryConfig> OldMemory;
  bool MemoryEnabled = false;
  bool WikiMode = false;
  std::optional<extagent::common::WikiSnapshot> WikiSnapshot;
  bool DisableTimerTool = false;
  bool IsMobile = false;
  bool DeliverFilesAsCloudDoc = false;
  std::string ClientType;
  std::optional<AgentProfileInfo> AgentProfile;
  std::optional<ExpertProfileInfo> ExpertProfile;
  std::optional<common::ProjectConfig> Project;
  std::optional<CacheExpireSnipConfig> CacheExpireSnip;
  int64_t MaxGenerateTimes = 0;
  // GroupChat is the group chat of the run, when the host runs one; the members tool is offered
  // only with it.
  std::shared_ptr<extagent::toolpack::groupchat::GroupChatProvider> GroupChat;
  // ContextCompact is the session a "context_compact" run compacts, when the host runs one.
  std::optional<common::ContextCompactExtParams> ContextCompact;
  std::string AgentVersion;
  std::vector<ConnectorInfo> Connectors;
  int64_t ImageQuota = 0;
  std::optional<std::map<std::string, bool>> ParallelToolCalls;

  // EffectiveSystemInjectMessages: a copy of SystemInjectMessages (unvalidated) when there are
  // any; else the one environment message of EnvironmentContext (or its validator's error); else
  // none.
  base::Result<std::vector<extagent::common::SystemInjectMessage>> EffectiveSystemInjectMessages() const;
  // ApplyMemoryGate: without memory there is no wiki mode, old memory or wiki snapshot.
  void ApplyMemoryGate();
  bool UseWikiMemory() const { return WikiMode; }
};

// EffectiveSystemInjectMessages of absent params is an empty list.
base::Result<std::vector<extagent::common::SystemInjectMessage>> EffectiveSystemInjectMessages(
    const PerchAgentParams* p);

// FileWritableRoots: the workspace, then every project workspace, trimmed, in the shell's path
// form for the params' OS, blanks and repeats left out; none for absent params.
std::vector<std::string> FileWritableRoots(const PerchAgentParams* p);

using common::SortSkillsOfficialFirst;

// BuiltinAgentID of the params' profile, empty without one.
std::string BuiltinAgentID(const PerchAgentParams& p);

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
