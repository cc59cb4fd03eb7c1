#include "quillo/business/business.h"

#include <algorithm>

#include "adk/quillo-harness/agents/quilloperch/agent.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/runtime/desktop/glue.h"
#include "quillo/protocol/message.h"

namespace quillo::business {

namespace {

namespace qp = adk::quillo_harness::agents::quilloperch;
namespace common = adk::extagent::common;

// The tool extensions of the main agent, in load order.
constexpr std::string_view kAssembly =
    "tools:\n"
    "  - id: tool-bash\n"
    "  - id: tool-python_cell_exec\n"
    "  - id: tool-pip_install\n"
    "  - id: tool-await\n"
    "  - id: tool-file\n"
    "  - id: tool-connector_manage\n"
    "  - id: tool-connector_exec\n"
    "  - id: tool-share_file\n"
    "  - id: tool-ask_user_question\n"
    "  - id: tool-creative\n"
    "  - id: tool-generate_image\n"
    "  - id: tool-view_image\n"
    "  - id: tool-image_search\n"
    "  - id: tool-get_memory\n"
    "  - id: tool-edit_memory\n"
    "  - id: tool-write_memory\n"
    "  - id: tool-memory\n"
    "  - id: tool-switch_mode\n"
    "  - id: tool-create_plan\n"
    "  - id: tool-todo_write\n"
    "  - id: tool-project_insight\n"
    "  - id: tool-members\n"
    "  - id: tool-web\n"
    "  - id: tool-search\n"
    "  - id: tool-url_fetch\n"
    "  - id: tool-skill\n"
    "  - id: tool-manage_skills\n"
    "  - id: tool-timer_task\n"
    "  - id: tool-render_widget\n";

// hostOS is the operating system the agent's prompt and paths are written for.
constexpr std::string_view hostOS = "linux";

}  // namespace

std::string_view AssemblyDocument() { return kAssembly; }

base::Result<qp::PerchAgentParams> BuildLocalPerchAgentParams(const core::runs::RunExecutionConfig* exec) {
  qp::PerchAgentParams p;
  p.ClientType = "local";
  p.OsType = std::string(hostOS);
  if (!exec) return p;
  const core::sessions::SessionRunConfig& s = exec->Session;
  p.WorkSpaceDir = s.WorkSpaceDir;
  p.MemoryBasePath = s.MemoryBasePath;
  p.MemoryDeviceID = s.MemoryDeviceID;
  if (!s.EnvironmentContext.empty()) {
    if (auto err = qp::common::validateHostEnvironmentContext(s.EnvironmentContext))
      return std::unexpected(base::Errorf("build environment context system injection: %w", err));
    p.SystemInjectMessages.push_back(common::SystemInjectMessage{.Type = "envContext", .Context = s.EnvironmentContext});
  }
  p.MemoryEnabled = s.MemoryEnabled && !s.MemoryImport;
  p.WikiMode = s.WikiMode;
  if (s.WikiSnapshot) {
    qp::WikiSnapshot w{.Pages = {}, .HasMore = s.WikiSnapshot->HasMore, .CoreMemory = s.WikiSnapshot->CoreMemory.value_or("")};
    for (const auto& page : s.WikiSnapshot->Pages)
      w.Pages.push_back({.Updated = page.Updated, .Path = page.Path, .Title = page.Title, .Summary = page.Summary});
    p.WikiSnapshot = std::move(w);
  }
  p.DisableTimerTool = s.DisableTimerTool || s.MemoryImport;
  // A built-in agent's runs get no timer tool when its profile says so.
  if (s.AgentProfile) {
    if (auto known = adk::runtime::desktop::LookupWellKnownAgent(s.AgentProfile->BuiltinAgentID);
        known && known->DisableTimerTool)
      p.DisableTimerTool = true;
  }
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
  // Official skills first, at most 512 of them.
  std::vector<core::sessions::SessionSkill> skills = s.Skills.List;
  std::stable_partition(skills.begin(), skills.end(), [](const auto& k) { return k.Source == "official"; });
  if (skills.size() > 512) skills.resize(512);
  for (const auto& k : skills)
    p.Skills.List.push_back({.Name = k.Name, .Description = k.Description, .Location = k.Location, .Source = k.Source});
  if (s.Memory) {
    p.IsNewUser = s.Memory->IsNew;
    qp::OldMemoryConfig m;
    for (const auto& item : s.Memory->List) m.Memories.push_back({.Name = item.Name, .Content = item.Content});
    p.OldMemory = std::move(m);
  }
  if (s.AgentProfile)
    p.AgentProfile = qp::AgentProfileInfo{.AgentID = s.AgentProfile->AgentID,
                                          .Name = s.AgentProfile->Name,
                                          .Title = s.AgentProfile->Title,
                                          .Description = s.AgentProfile->Description,
                                          .Instructions = s.AgentProfile->Instructions,
                                          .BuiltinAgentID = s.AgentProfile->BuiltinAgentID};
  if (s.MemoryImport) p.AgentProfile = qp::AgentProfileInfo{.BuiltinAgentID = "memory_import"};
  if (s.Project) {
    qp::common::ProjectConfig pc{.ProjectID = s.Project->ProjectID, .Name = s.Project->Name,
                                 .Instructions = s.Project->Instructions};
    for (const auto& w : s.Project->Workspaces) pc.Workspaces.push_back({.Path = w.Path, .CWD = w.CWD});
    p.Project = std::move(pc);
  }
  return p;
}

core::runs::AgentFactory LocalizedPerchAgentFactoryWithAssembly(PerchAgentConstructor construct,
                                                                std::string assembly) {
  return [construct = std::move(construct), assembly = std::move(assembly)](
             const base::Context& ctx, std::shared_ptr<core::runs::SessionContextManager> session,
             const core::runs::TurnPtr& turn, const std::vector<core::runs::AgentOption>& given)
             -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    auto host = std::dynamic_pointer_cast<common::LocalExecutionContextManager>(session);
    if (!host) return std::unexpected(base::New("quilloperch: context does not implement LocalPerchContextManager"));
    auto exec = core::runs::RunExecutionConfigFromContext(ctx);
    auto params = BuildLocalPerchAgentParams(exec.get());
    if (!params) return std::unexpected(base::Errorf("build local quilloperch agent params: %w", params.error()));
    std::vector<core::runs::AgentOption> opts = given;
    opts.push_back(adk::runtime::desktop::WithAssembly(assembly));
    return construct(ctx, std::move(host), std::move(*params), turn ? turn->JSON : std::string(), opts);
  };
}

base::Result<Built> Factory::Build(std::string_view, std::string_view businessType) const {
  auto normalized = protocol::NormalizeBusinessType(businessType);
  if (!normalized) return std::unexpected(normalized.error());
  Built out;
  out.Registry["lite"] = [](const base::Context&, std::shared_ptr<core::runs::SessionContextManager>,
                            const core::runs::TurnPtr&, const std::vector<core::runs::AgentOption>&)
      -> base::Result<std::shared_ptr<rer_over::ollmagent::agents::Agent>> {
    return std::unexpected(base::New("lite mode is not implemented"));
  };
  out.Registry["quilloperch"] =
      LocalizedPerchAgentFactoryWithAssembly(qp::NewLocalPerchAgentWith(Deps), std::string(AssemblyDocument()));
  out.Resolver = [](const std::string&) { return std::string("quilloperch"); };
  return out;
}

}  // namespace quillo::business
