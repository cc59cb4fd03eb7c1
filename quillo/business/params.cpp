#include "quillo/business/params.h"

#include <map>

#include "adk/extagent/prompt/structured_input.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/runtime/desktop/glue.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/strings.h"

namespace quillo::business {

namespace {

namespace qp = adk::quillo_harness::agents::quilloperch;
namespace inject = adk::quillo_harness::agents::quilloperch::common;

// hostOS is the operating system the agent's prompt and paths are written for.
constexpr std::string_view hostOS = "linux";
constexpr std::string_view envCloseTag = "</environment_context>";

// agentInputIAB is the one member of the agent input read here.
struct agentInputIAB {
  std::string IABContext;
  static constexpr std::string_view kRecordName = "agentInput";
  static constexpr std::string_view kRecordPackage = "business";
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v("iab_context", s.IABContext, base::record::Raw);
  }
};

// holdingDirectory: the name of the directory that holds a skill's file.
std::string holdingDirectory(std::string_view location) { return base::fs::Base(base::fs::Dir(location)); }

}  // namespace

PerchAgentParams NewLocalPerchAgentParams(const std::vector<ConnectorSource>& sources) {
  PerchAgentParams p;
  p.ClientType = "local";
  if (!sources.empty() && sources.front()) {
    for (const auto& c : sources.front()())
      p.Connectors.push_back(
          {.ID = c.ID, .Name = c.Name, .Type = c.Type, .Kind = c.Kind, .Description = c.Description});
  }
  return p;
}

base::Result<PerchAgentParams> BuildLocalPerchAgentParamsWithExpertTransition(
    const core::runs::ExpertRunSnapshot* expert, const core::runs::ExpertTransition* transition,
    const std::vector<ConnectorSource>& sources, const core::sessions::SessionRunConfig& s) {
  PerchAgentParams p = NewLocalPerchAgentParams(sources);
  p.WorkSpaceDir = s.WorkSpaceDir;
  p.MemoryBasePath = s.MemoryBasePath;
  p.MemoryDeviceID = s.MemoryDeviceID;
  p.OsType = std::string(hostOS);
  if (!s.EnvironmentContext.empty()) {
    if (auto err = inject::validateHostEnvironmentContext(s.EnvironmentContext))
      return std::unexpected(base::Errorf("build environment context system injection: %w", err));
    p.SystemInjectMessages = {{.Type = "envContext", .Context = s.EnvironmentContext}};
  }
  p.MemoryEnabled = s.MemoryEnabled;
  p.WikiMode = s.WikiMode;
  p.DisableTimerTool = s.DisableTimerTool;
  if (s.CacheExpireSnip)
    p.CacheExpireSnip = qp::CacheExpireSnipConfig{.LastUpdateUnix = s.CacheExpireSnip->LastUpdateUnix,
                                                  .GapMinutes = s.CacheExpireSnip->GapMinutes,
                                                  .KeepRecent = s.CacheExpireSnip->KeepRecent};
  p.MaxGenerateTimes = s.MaxGenerateTimes;
  if (!s.ParallelTools.empty()) {
    p.ParallelToolCalls.emplace();
    for (const auto& t : s.ParallelTools) (*p.ParallelToolCalls)[t] = true;
  }
  p.Skills.Dir = s.Skills.Dir;
  // 4: the expert's skills first; a session skill of the same directory points at the expert's copy.
  std::map<std::string, std::string> overrides;
  if (expert) {
    for (const auto& k : expert->Skills) {
      p.Skills.List.push_back(
          {.Name = k.Name, .Description = k.Description, .Location = k.Location, .Source = "market", .IsExpert = true});
      if (!k.Location.empty()) overrides[holdingDirectory(k.Location)] = k.Location;
    }
  }
  auto sessionSkills = core::sessions::SortSessionSkillsOfficialFirst(s.Skills.List);
  if (sessionSkills.size() > MaxSessionSkills) sessionSkills.resize(MaxSessionSkills);
  for (const auto& k : sessionSkills) {
    std::string location = k.Location;
    if (!location.empty())
      if (auto it = overrides.find(holdingDirectory(location)); it != overrides.end()) location = it->second;
    p.Skills.List.push_back({.Name = k.Name, .Description = k.Description, .Location = location, .Source = k.Source});
  }
  if (s.Memory) {
    p.IsNewUser = s.Memory->IsNew;
    qp::OldMemoryConfig m;
    for (const auto& item : s.Memory->List) m.Memories.push_back({.Name = item.Name, .Content = item.Content});
    p.OldMemory = std::move(m);
  }
  // 7, 8
  if (s.AgentProfile)
    p.AgentProfile = qp::AgentProfileInfo{.AgentID = s.AgentProfile->AgentID,
                                          .Name = s.AgentProfile->Name,
                                          .Title = s.AgentProfile->Title,
                                          .Description = s.AgentProfile->Description,
                                          .Instructions = s.AgentProfile->Instructions,
                                          .BuiltinAgentID = s.AgentProfile->BuiltinAgentID};
  if (s.MemoryImport) {
    p.AgentProfile = qp::AgentProfileInfo{.BuiltinAgentID = "memory_import"};
    p.MemoryEnabled = false;
    p.DisableTimerTool = true;
  }
  if (expert)
    p.ExpertProfile =
        qp::ExpertProfileInfo{.ExpertID = expert->ExpertID, .Name = expert->Name, .Instructions = expert->Instructions};
  if (transition) {
    auto msg = inject::NewExpertTransitionSystemInjectMessage(transition->Previous.ExpertID, transition->Previous.Name,
                                                              transition->Current.ExpertID, transition->Current.Name);
    if (!msg) return std::unexpected(base::Errorf("build expert transition system injection: %w", msg.error()));
    p.SystemInjectMessages.push_back(std::move(*msg));
  }
  // 11: a built-in agent's runs get no timer tool when its profile says so.
  if (p.AgentProfile && !p.AgentProfile->BuiltinAgentID.empty()) {
    if (auto known = adk::runtime::desktop::LookupWellKnownAgent(p.AgentProfile->BuiltinAgentID);
        known && known->DisableTimerTool)
      p.DisableTimerTool = true;
  }
  if (s.Project) {
    inject::ProjectConfig pc{.ProjectID = s.Project->ProjectID, .Name = s.Project->Name,
                             .Instructions = s.Project->Instructions};
    for (const auto& w : s.Project->Workspaces) pc.Workspaces.push_back({.Path = w.Path, .CWD = w.CWD});
    p.Project = std::move(pc);
  }
  if (s.WikiSnapshot) {
    qp::WikiSnapshot w{.Pages = {}, .HasMore = s.WikiSnapshot->HasMore, .CoreMemory = s.WikiSnapshot->CoreMemory.value_or("")};
    for (const auto& page : s.WikiSnapshot->Pages)
      w.Pages.push_back({.Updated = page.Updated, .Path = page.Path, .Title = page.Title, .Summary = page.Summary});
    p.WikiSnapshot = std::move(w);
  }
  return p;
}

std::string formatIABContextXML(const iabContextInput& in) {
  std::string out = "<iab_context source=\"iab\">";
  auto element = [&](std::string_view name, std::string_view value) {
    out += base::Sprintf("<%s>%s</%s>", name, adk::extagent::prompt::xmlText(value), name);
  };
  auto text = [&](std::string_view name, const std::string& value) {
    if (!base::TrimSpace(value).empty()) element(name, value);
  };
  text("project_path", in.ProjectPath);
  text("page_url", in.PageURL);
  text("page_title", in.PageTitle);
  text("main_file", in.MainFile);
  text("artifact_type", in.ArtifactType);
  text("app_id", in.AppID);
  text("version_id", in.VersionID);
  if (in.VersionNo > 0) element("version_no", std::to_string(in.VersionNo));
  text("commit_id", in.CommitID);
  out += "</iab_context>";
  return out;
}

base::Error AppendIABContextSystemInject(PerchAgentParams& params, std::string_view agentInput) {
  if (base::TrimSpace(agentInput).empty()) return {};
  auto input = base::record::Decode<agentInputIAB>(agentInput);
  if (!input) return base::Errorf("decode agent input: %w", input.error());
  const auto raw = base::TrimSpace(input->IABContext);
  if (raw.empty() || raw == "null") return {};
  auto iab = base::record::Decode<iabContextInput>(raw);
  if (!iab) return base::Errorf("decode iab_context: %w", iab.error());
  iab->ProjectPath = std::string(base::TrimSpace(iab->ProjectPath));
  if (iab->ProjectPath.empty()) return base::New("iab_context.project_path is required");
  const std::string xml = formatIABContextXML(*iab);
  for (auto& msg : params.SystemInjectMessages) {
    if (msg.Type != "envContext") continue;
    const auto at = msg.Context.rfind(envCloseTag);
    if (at == std::string::npos) return base::New("environment context has no closing envelope");
    msg.Context.insert(at, xml);
    return {};
  }
  std::string wrapped = "<environment_context source=\"iab\">" + xml + std::string(envCloseTag);
  if (auto err = inject::validateHostEnvironmentContext(wrapped)) return err;
  params.SystemInjectMessages.push_back({.Type = "envContext", .Context = std::move(wrapped)});
  return {};
}

}  // namespace quillo::business
