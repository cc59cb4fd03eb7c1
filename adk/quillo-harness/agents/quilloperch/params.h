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
#include "adk/extagent/toolpack/groupchat/groupchat.h"
#include "adk/quillo-harness/agents/quilloperch/common/environment.h"
#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"
#include "adk/runtime/desktop/glue.h"
#include "adk/runtime/desktop/host.h"
#include "base/error.h"
#include "base/json_record.h"
#include "rer-over/ollmagent/modelkit/modelkit.h"

namespace adk::quillo_harness::agents::quilloperch {

constexpr std::string_view JSONRecordPackage(const void*) { return "quilloperch"; }

// Skill is one installed skill; a Source of "official" marks a skill shipped by the maker.
struct Skill {
  std::string Name;
  std::string Description;
  std::string Location;
  std::string Source;
  bool IsExpert = false;  // never written

  static constexpr std::string_view kRecordName = "Skill";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("name", s.Name);
    v("description", s.Description);
    v("location", s.Location);
    v("source", s.Source, base::record::OmitEmpty);
  }
};
// SkillsConfig is the skills folder and the installed skills.
struct SkillsConfig {
  std::string Dir;
  std::vector<Skill> List;

  static constexpr std::string_view kRecordName = "Skills";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("dir", s.Dir);
    v("skills", s.List);
  }
};
struct ConnectorInfo {
  std::string ID, Name, Type, Kind, Description;

  static constexpr std::string_view kRecordName = "ConnectorInfo";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("id", s.ID);
    v("name", s.Name);
    v("type", s.Type);
    v("kind", s.Kind, base::record::OmitEmpty);
    v("description", s.Description);
  }
};
using runtime::desktop::AgentProfileInfo;
using runtime::desktop::ExpertProfileInfo;
// OldMemoryConfig is a run's older memory: its documents and, when the host has one, their store.
using OldMemoryConfig = extagent::common::OldMemoryConfig;
struct CacheExpireSnipConfig {
  int64_t LastUpdateUnix = 0;
  int64_t GapMinutes = 0;
  int64_t KeepRecent = 0;
};
// WikiSnapshot is the wiki memory as the backend handed it to the session: the page list, whether
// more exist and, when known, the core memory.
struct WikiSnapshot {
  std::vector<runtime::desktop::PageMeta> Pages;
  bool HasMore = false;
  std::optional<std::string> CoreMemory;

  static constexpr std::string_view kRecordName = "WikiSnapshot";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("pages", s.Pages);
    v("has_more", s.HasMore, base::record::OmitEmpty);
    v("core_memory", s.CoreMemory, base::record::OmitEmpty);
  }
};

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
  std::optional<quilloperch::WikiSnapshot> WikiSnapshot;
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
  std::string AgentVersion;
  std::vector<ConnectorInfo> Connectors;
  int64_t ImageQuota = 0;
  std::optional<std::map<std::string, bool>> ParallelToolCalls;
  // ProtectedPaths are files and folders the host keeps from tools (credentials, keys): no tool
  // hands them out, whatever link leads there.
  std::vector<std::string> ProtectedPaths;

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

// SortSkillsOfficialFirst: a copy with the "official" skills first, each group in its order.
std::vector<Skill> SortSkillsOfficialFirst(const std::vector<Skill>& skills);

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
