#include "adk/quillo-harness/agents/quilloperch/toolset.h"

#include <algorithm>

#include "adk/extagent/common/permission.h"
#include "adk/extagent/prompt/command_texts.h"
#include "adk/extagent/prompt/web_texts.h"
#include "adk/extagent/toolpack/askuser/askuser.h"
#include "adk/extagent/toolpack/await/await.h"
#include "adk/extagent/toolpack/bash/bash.h"
#include "adk/extagent/toolpack/connectors/connectors.h"
#include "adk/extagent/toolpack/delivery/delivery.h"
#include "adk/extagent/toolpack/file/file.h"
#include "adk/extagent/toolpack/groupchat/groupchat.h"
#include "adk/extagent/toolpack/media/generate_image.h"
#include "adk/extagent/toolpack/media/image_search.h"
#include "adk/extagent/toolpack/media/view_image.h"
#include "adk/extagent/toolpack/memory/legacy.h"
#include "adk/extagent/toolpack/memory/wiki_memory.h"
#include "adk/extagent/toolpack/mode/mode.h"
#include "adk/extagent/toolpack/plan/create_plan.h"
#include "adk/extagent/toolpack/python/python.h"
#include "adk/extagent/toolpack/search/search.h"
#include "adk/extagent/toolpack/shell/shell.h"
#include "adk/extagent/toolpack/skills/skills.h"
#include "adk/extagent/toolpack/timer/timer.h"
#include "adk/extagent/toolpack/widget/widget.h"
#include "adk/quillo-harness/agents/quilloperch/prompt/prompt.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace agents = rer_over::ollmagent::agents;
namespace filetool = extagent::toolpack::file;

namespace toolpack = extagent::toolpack;

namespace {

namespace memory = extagent::toolpack::memory;

// legacyMemory fills one of the older memory tools from the run's memory configuration.
template <class T>
agents::ToolPtr legacyMemory(const ToolSpec& s) {
  const auto& mem = s.In->Params->OldMemory;
  if (!mem || !mem->Store) return nullptr;
  auto t = std::make_shared<T>();
  t->CtxMgr = memory::MemoryContextOf(s.In->CtxMgr);
  t->Store = mem->Store;
  t->State = s.In->State;
  return t;
}

// One constructor a tool: each fills its tool from the run.

agents::ToolPtr makeFileTool(const ToolSpec& s) {
  auto t = std::make_shared<filetool::FileTool>();
  t->CtxMgr = filetool::ContextOf(s.In->CtxMgr);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  if (s.Restricted) {
    // The memory-consolidation agent reads the workspace's Markdown and writes its summary.
    t->Access = filetool::FileAccessPolicy{
        .Root = s.WorkDir, .WritePaths = {"memory_summary.md"}, .ReadExtensions = {".md"}};
    return t;
  }
  t->WritableRoots = FileWritableRoots(s.In->Params);
  t->WorkDir = s.In->Params->WorkSpaceDir;
  return t;
}

agents::ToolPtr makeAskUserQuestionTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::askuser::AskUserQuestionTool>();
  t->CtxMgr = toolpack::cards::IdentifierOf(s.In->CtxMgr);
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeTodoWriteTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::plan::TodoWriteTool>();
  t->CtxMgr = toolpack::plan::TaskContextOf(s.In->CtxMgr);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  t->WorkDir = s.WorkDir;
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeSwitchModeTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::mode::SwitchModeTool>();
  t->CtxMgr = toolpack::cards::IdentifierOf(s.In->CtxMgr);
  t->WorkDir = s.WorkDir;
  t->State = s.In->State;
  t->CurrentMode = s.In->Mode == "plan" ? "plan" : "agent";
  return t;
}

agents::ToolPtr makeCreatePlanTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::plan::CreatePlanTool>();
  t->CtxMgr = toolpack::plan::TaskContextOf(s.In->CtxMgr);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  t->WorkDir = s.WorkDir;
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeRenderWidgetTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::widget::RenderWidgetTool>();
  t->CtxMgr = toolpack::cards::IdentifierOf(s.In->CtxMgr);
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeShareFileTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::delivery::ShareFileTool>();
  t->CtxMgr = toolpack::cards::IdentifierOf(s.In->CtxMgr);
  t->State = s.In->State;
  // No host of this program uploads cloud documents: cloud delivery answers that it is
  // unavailable.
  t->AsCloudDoc = s.In->DeliverAsCloudDoc;
  t->Names = toolpack::delivery::DenyProtectedNames(s.In->Protected);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  return t;
}

agents::ToolPtr makeMembersTool(const ToolSpec& s) {
  if (!s.In->Params->GroupChat) return nullptr;
  auto t = std::make_shared<toolpack::groupchat::MembersTool>();
  t->Provider = s.In->Params->GroupChat;
  return t;
}

agents::ToolPtr makeMemoryTool(const ToolSpec& s) {
  auto t = memory::NewWikiMemoryTool(s.In->CtxMgr, s.In->State);
  t->Bump = true;
  return t;
}

agents::ToolPtr makeBashTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::shell::BashTool>();
  t->CtxMgr = toolpack::shell::ContextOf(s.In->CtxMgr);
  t->Shell = extagent::common::FamilyOf<extagent::common::ShellExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  // The restricted profile's scripts always run on the host.
  const bool confined = s.In->Sandbox.State == extagent::common::SandboxState::Confined;
  t->SandboxAvailable = confined && !s.Restricted;
  t->SandboxUnavailable = s.In->Sandbox.State == extagent::common::SandboxState::Unavailable && !s.Restricted;
  t->SandboxUnavailableReason = s.In->Sandbox.Reason;
  t->WorkDir = s.WorkDir;
  t->ConfinedWrites = s.In->Sandbox.Writes;
  t->Checker = s.In->BashChecker && !s.Restricted
                   ? s.In->BashChecker
                   : toolpack::bash::New(toolpack::bash::checker::NewDefaultChain(t->SandboxAvailable),
                                         nullptr, s.In->Python);
  t->ImageEditTaskResolver = s.In->ImageEditTaskResolver;
  return t;
}

agents::ToolPtr makePythonCellExecTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::python::ExecuteJupyterTool>();
  t->CtxMgr = toolpack::python::ContextOf(s.In->CtxMgr);
  t->Python = t->SandboxPython =
      extagent::common::FamilyOf<extagent::common::PythonCodeExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  t->ClientType = s.In->Params->ClientType;
  t->SandboxAvailable = s.In->Sandbox.State == extagent::common::SandboxState::Confined;
  t->SandboxUnavailable = s.In->Sandbox.State == extagent::common::SandboxState::Unavailable;
  t->SandboxUnavailableReason = s.In->Sandbox.Reason;
  t->ConfinedWrites = s.In->Sandbox.Writes;
  t->WorkDir = s.WorkDir;
  t->ClientRequests = extagent::common::FamilyOf<extagent::common::ClientRequestExecutor>(s.In->CtxMgr);
  t->Shell = extagent::common::FamilyOf<extagent::common::ShellExecutor>(s.In->CtxMgr);
  return t;
}

agents::ToolPtr makeAwaitTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::await::AwaitTool>();
  t->TimeoutRenderer = [](const extagent::prompt::AwaitTimeoutRespParams& p) {
    return prompt::AwaitTimeoutResp(p.TaskID, p.Timeout, p.Output, p.AwaitCount);
  };
  t->CtxMgr = toolpack::await::ContextOf(s.In->CtxMgr);
  t->Shell = extagent::common::FamilyOf<extagent::common::ShellExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeWebTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::search::WebTool>();
  t->CtxMgr = extagent::common::ManagerOf(s.In->CtxMgr);
  t->State = s.In->State;
  t->WebSearchMaxCount = s.MaxCount;
  return t;
}

agents::ToolPtr makeViewImageTool(const ToolSpec& s) {
  namespace media = toolpack::media;
  auto t = std::make_shared<media::ViewImageTool>();
  t->Description = extagent::prompt::ViewImageToolDesc(s.MaxCount, s.In->Multimodal);
  t->CtxMgr = media::ImageContextOf(s.In->CtxMgr);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  t->VisionQuerier = media::ProviderOf<media::VisionQueryProvider>(s.In->CtxMgr);
  t->ImageUploader = media::ProviderOf<media::ImageKeyUploader>(s.In->CtxMgr);
  t->ShortLinkUploader = media::ProviderOf<media::ImageUploader>(s.In->CtxMgr);
  if (auto origins = media::ProviderOf<media::ShortLinkOriginProvider>(s.In->CtxMgr))
    t->ShortLinkOrigins = origins->ShortLinkOrigins();
  t->SupportMultimodal = s.In->Multimodal;
  return t;
}

agents::ToolPtr makeGenerateImageTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::media::GenerateImageTool>();
  t->CtxMgr = toolpack::media::ImageContextOf(s.In->CtxMgr);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  t->WorkDir = s.WorkDir;
  t->ModelName = s.In->ModelName;
  t->Plan = s.In->ModelTier;
  t->State = s.In->State;
  t->ImageGenerator = toolpack::media::ProviderOf<toolpack::media::ImageGenerationProvider>(s.In->CtxMgr);
  return t;
}

agents::ToolPtr makeImageSearchTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::media::ImageSearchTool>();
  t->CtxMgr = toolpack::media::ImageSearchContextOf(s.In->CtxMgr);
  t->Files = extagent::common::FamilyOf<extagent::common::FileExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  t->ImageSearchMaxCount = s.MaxCount;
  return t;
}

agents::ToolPtr makeTimerTaskTool(const ToolSpec& s) {
  auto t = std::make_shared<extagent::toolpack::timer::TimerTaskTool>();
  t->CtxMgr = extagent::toolpack::timer::ContextOf(s.In->CtxMgr);
  t->ClientRequests = extagent::common::FamilyOf<extagent::common::ClientRequestExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  t->ClientType = s.In->Params->ClientType;
  if (s.In->Params->Project) t->ProjectID = s.In->Params->Project->ProjectID;
  return t;
}

agents::ToolPtr makeSkillTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::skills::ManageSkillsTool>();
  t->CtxMgr = toolpack::skills::ContextOf(s.In->CtxMgr);
  t->Skills = extagent::common::FamilyOf<extagent::common::SkillsExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeConnectorManageTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::connectors::ConnectorManageTool>();
  t->CtxMgr = toolpack::connectors::ContextOf(s.In->CtxMgr);
  t->ClientRequests = extagent::common::FamilyOf<extagent::common::ClientRequestExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  return t;
}

agents::ToolPtr makeConnectorExecTool(const ToolSpec& s) {
  auto t = std::make_shared<toolpack::connectors::ConnectorExecTool>();
  t->CtxMgr = toolpack::connectors::ContextOf(s.In->CtxMgr);
  t->Connectors = extagent::common::FamilyOf<extagent::common::ConnectorExecutor>(s.In->CtxMgr);
  t->State = s.In->State;
  return t;
}

}  // namespace

const ToolConstructors& DefaultToolConstructors() {
  static const ToolConstructors made{
      {"file", makeFileTool},
      {"ask_user_question", makeAskUserQuestionTool},
      {"todo_write", makeTodoWriteTool},
      {"switch_mode", makeSwitchModeTool},
      {"create_plan", makeCreatePlanTool},
      {"render_widget", makeRenderWidgetTool},
      {"share_file", makeShareFileTool},
      {"members", makeMembersTool},
      {"memory", makeMemoryTool},
      {"get_memory", legacyMemory<memory::GetMemoryTool>},
      {"edit_memory", legacyMemory<memory::EditMemoryTool>},
      {"write_memory", legacyMemory<memory::WriteMemoryTool>},
      {"bash", makeBashTool},
      {"python_cell_exec", makePythonCellExecTool},
      {"await", makeAwaitTool},
      {"web", makeWebTool},
      {"view_image", makeViewImageTool},
      {"generate_image", makeGenerateImageTool},
      {"image_search", makeImageSearchTool},
      {"timer_task", makeTimerTaskTool},
      {"skill", makeSkillTool},
      {"connector_manage", makeConnectorManageTool},
      {"connector_exec", makeConnectorExecTool},
  };
  return made;
}

std::vector<agents::ToolPtr> buildAgentTools(const toolBuildInput& in, const ToolConstructors& make,
                                             ToolNames* names) {
  std::vector<agents::ToolPtr> out;
  out.reserve(16);
  const PerchAgentParams& p = *in.Params;
  auto add = [&](ToolSpec spec) {
    spec.In = &in;
    auto it = make.find(spec.Name);
    if (it == make.end() || !it->second) return;
    auto t = it->second(spec);
    if (!t) return;
    if (names) (*names)[t.get()] = spec.Name;
    out.push_back(std::move(t));
  };
  if (BuiltinAgentID(p) == "session_memory_phase2") {
    add({.Name = "file", .WorkDir = p.WorkSpaceDir, .Restricted = true});
    add({.Name = "bash", .WorkDir = p.WorkSpaceDir, .Restricted = true});
    return out;
  }
  const bool conversation = !in.GroupChat && !p.DisableTimerTool;
  add({.Name = "bash", .WorkDir = p.WorkSpaceDir});
  add({.Name = "file"});
  add({.Name = "generate_image", .WorkDir = p.WorkSpaceDir});
  add({.Name = "view_image", .MaxCount = 5});
  add({.Name = "python_cell_exec", .WorkDir = p.WorkSpaceDir});
  add({.Name = "web", .MaxCount = 20});
  add({.Name = "image_search", .MaxCount = 10});
  add({.Name = "await"});
  if (conversation) {
    add({.Name = "ask_user_question"});
    add({.Name = "todo_write", .WorkDir = p.WorkSpaceDir});
    add({.Name = "switch_mode", .WorkDir = p.WorkSpaceDir});
  }
  if (!p.DisableTimerTool && p.ClientType != "web") add({.Name = "timer_task"});
  add({.Name = "skill"});
  if (p.ClientType == "local") {
    add({.Name = "connector_manage"});
    add({.Name = "connector_exec"});
  }
  if (in.CloudDelivery) add({.Name = "share_file"});
  if (!in.IM && !in.Mobile) add({.Name = "render_widget"});
  if (in.GroupChat) add({.Name = "members"});
  if (p.WikiMode) {
    add({.Name = "memory"});
  } else if (p.OldMemory && p.OldMemory->Store) {
    add({.Name = "get_memory"});
    add({.Name = "edit_memory"});
    add({.Name = "write_memory"});
  }
  if (conversation && in.Mode == "plan") add({.Name = "create_plan", .WorkDir = p.WorkSpaceDir});
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch
