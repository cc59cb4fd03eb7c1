#include "adk/quillo-harness/agents/quilloperch/prompt.h"

#include "adk/extagent/common/os_path.h"
#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"
#include "adk/quillo-harness/agents/quilloperch/subagents.h"
#include "adk/quillo-harness/agents/quilloperch/utils/dates.h"
#include "base/strings.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace {

namespace kitprompt = extagent::prompt;

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string RenderSystemPrompt(const base::Context& ctx, const PromptInput& in) {
  PerchAgentParams& p = *in.Params;
  namespace c = extagent::common;
  auto skills = prompt::TruncateSkills(p.Skills.List);
  if (skills.Truncated)
    rer_over::pkg::logs::Warnf("skill list truncated, total: %d, kept: %d", skills.Total, int64_t(skills.Kept.size()));
  kitprompt::Value::Map m;
  m["Now"] = in.Clock ? utils::NowDateStr(*in.Clock) : utils::NowDateStr();
  m["OsType"] = in.OsType;
  m["PathSep"] = c::PathSep(in.OsType);
  m["KnowledgeCutoff"] = "2025年4月1日";
  m["WorkspaceDir"] = c::NormalizePath(p.WorkSpaceDir, in.OsType);
  m["WorkspaceDirURI"] = c::ToURIPath(p.WorkSpaceDir);
  m["MemoryBasePath"] = c::NormalizePath(p.MemoryBasePath, in.OsType);
  m["MemoryDeviceID"] = p.MemoryDeviceID;
  m["SkillsDir"] = c::NormalizePath(p.Skills.Dir, in.OsType);
  kitprompt::Value::List list;
  for (const auto& s : skills.Kept)
    list.push_back(kitprompt::Value::Map{
        {"Name", s.Name}, {"Description", s.Description}, {"Location", s.Location}, {"Source", s.Source}});
  m["Skills"] = std::move(list);
  m["SkillsTruncated"] = skills.Truncated;
  m["SkillsTotal"] = skills.Total;
  m["IsNewUser"] = p.IsNewUser;
  m["ClientType"] = p.ClientType;
  m["DisableTimerTool"] = p.DisableTimerTool;
  m["IsIM"] = in.Input && in.Input->ClientIngress == "im";
  m["DeliverFilesAsCloudDoc"] = p.DeliverFilesAsCloudDoc;
  m["IsMobile"] = p.IsMobile;
  m["GroupChat"] = in.Input && !in.Input->ChannelMessages.empty();
  m["ModelName"] = in.ModelName;
  m["CoreMemoryCharLimit"] = int64_t(6000);
  m["MemoryEnabled"] = p.MemoryEnabled;
  m["ParallelToolCallsEnabled"] = p.ParallelToolCalls && !p.ParallelToolCalls->empty();
  if (p.ClientType == "local" && !p.Connectors.empty()) {
    auto connectors = prompt::TruncateConnectors(p.Connectors);
    kitprompt::Value::List shown;
    for (const auto& k : connectors.Kept)
      shown.push_back(kitprompt::Value::Map{{"ID", k.ID},
                                            {"Name", k.Name},
                                            {"Type", k.Type},
                                            {"Kind", k.Kind},
                                            {"Description", k.Description}});
    m["Connectors"] = std::move(shown);
    m["ConnectorsTruncated"] = connectors.Truncated;
    m["ConnectorsTotal"] = connectors.Total;
  }
  if (p.AgentProfile && !trimmed(p.AgentProfile->Instructions).empty()) {
    m["PersonaName"] = trimmed(p.AgentProfile->Name);
    m["PersonaTitle"] = trimmed(p.AgentProfile->Title);
    m["PersonaDescription"] = trimmed(p.AgentProfile->Description);
    m["PersonaInstruction"] = trimmed(p.AgentProfile->Instructions);
  }
  if (p.ExpertProfile && !trimmed(p.ExpertProfile->Instructions).empty()) {
    m["ExpertMode"] = true;
    m["ExpertInstruction"] = trimmed(p.ExpertProfile->Instructions);
  }
  if (p.Project) {
    bool project = false;
    for (const auto& w : p.Project->Workspaces) project = project || !trimmed(w.Path).empty();
    if (project || !trimmed(p.Project->ProjectID).empty()) m["ProjectMode"] = true;
  }
  p.ApplyMemoryGate();
  if (p.UseWikiMemory()) {
    if (!in.Wiki) return prompt::RenderLocalAgentsPromptWith(m, true);
    const auto& t = internal::prepareWikiSP(ctx, *in.Wiki, p.WikiSnapshot ? &*p.WikiSnapshot : nullptr, m);
    return t.Render(kitprompt::Value(std::move(m)));
  }
  // The older memory shows the user's profile when its store is there; without one, no memory.
  if (p.OldMemory && p.OldMemory->Store) {
    std::string profile;
    for (const auto& doc : p.OldMemory->Memories) {
      if (doc.Name != "USER.md") continue;
      profile = doc.Content;
      break;
    }
    m["UserProfile"] = std::move(profile);
  } else {
    m["MemoryEnabled"] = false;
  }
  return prompt::RenderLocalAgentsPrompt(m);
}

}  // namespace adk::quillo_harness::agents::quilloperch
