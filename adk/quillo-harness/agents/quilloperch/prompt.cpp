#include "adk/quillo-harness/agents/quilloperch/prompt.h"

#include "adk/extagent/common/os_path.h"
#include "adk/extagent/prompt/template.h"
#include "base/strings.h"
#include "base/time.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace internal {
const base::embed::Tree& EmbeddedTemplates();
}

namespace {

namespace prompt = extagent::prompt;

const prompt::TemplateGenerator& generator() {
  static const prompt::TemplateGenerator g{
      .Files = prompt::LayerTemplates(prompt::EmbeddedFS(internal::EmbeddedTemplates()), prompt::DefaultTemplates()),
      .Root = "templates"};
  return g;
}

std::string trimmed(const std::string& s) { return std::string(base::TrimSpace(s)); }

}  // namespace

std::string RenderSystemPrompt(const PromptInput& in) {
  PerchAgentParams& p = *in.Params;
  namespace c = extagent::common;
  prompt::Value::Map m;
  m["Now"] = base::FormatDate(in.Now);
  m["OsType"] = in.OsType;
  m["PathSep"] = c::PathSep(in.OsType);
  m["KnowledgeCutoff"] = "2025年4月1日";
  m["WorkspaceDir"] = c::NormalizePath(p.WorkSpaceDir, in.OsType);
  m["WorkspaceDirURI"] = c::ToURIPath(p.WorkSpaceDir);
  m["MemoryBasePath"] = c::NormalizePath(p.MemoryBasePath, in.OsType);
  m["MemoryDeviceID"] = p.MemoryDeviceID;
  m["SkillsDir"] = c::NormalizePath(p.Skills.Dir, in.OsType);
  prompt::Value::List skills;
  for (const auto& s : p.Skills.List)
    skills.push_back(prompt::Value::Map{
        {"Name", s.Name}, {"Description", s.Description}, {"Location", s.Location}, {"Source", s.Source}});
  m["SkillsTotal"] = int64_t(skills.size());
  m["Skills"] = std::move(skills);
  m["SkillsTruncated"] = false;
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
    bool project = !trimmed(p.Project->ProjectID).empty();
    for (const auto& w : p.Project->Workspaces) project = project || !trimmed(w.Path).empty();
    if (project) m["ProjectMode"] = true;
  }
  p.ApplyMemoryGate();
  // No memory store reaches this kit yet: the prompt says nothing of memory.
  m["MemoryEnabled"] = false;
  static const std::vector<std::string> includes = {"local/agent_sections.tmpl", "local/skills.tmpl",
                                                    "local/memory.tmpl", "local/model_specific.tmpl"};
  auto t = generator().NewTemplateWithIncludes("local/agents_main_v2.tmpl", includes,
                                               std::vector<prompt::TemplateOption>{
                                                   prompt::WithFuncs(prompt::SystemPromptTemplateFuncs())});
  return t.Render(prompt::Value(std::move(m)));
}

}  // namespace adk::quillo_harness::agents::quilloperch
