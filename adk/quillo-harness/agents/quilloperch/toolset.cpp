#include "adk/quillo-harness/agents/quilloperch/toolset.h"

#include "adk/extagent/toolpack/timer/timer.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace agents = rer_over::ollmagent::agents;

ToolConstructors DefaultToolConstructors() {
  return {
      {"timer_task",
       [](const ToolSpec& s) -> agents::ToolPtr {
         auto t = std::make_shared<extagent::toolpack::timer::TimerTaskTool>();
         t->CtxMgr = extagent::toolpack::timer::ContextOf(s.In->CtxMgr);
         t->State = s.In->State;
         t->ClientType = s.In->Params->ClientType;
         if (s.In->Params->Project) t->ProjectID = s.In->Params->Project->ProjectID;
         return t;
       }},
  };
}

std::vector<agents::ToolPtr> buildAgentTools(const toolBuildInput& in, const ToolConstructors& make) {
  std::vector<agents::ToolPtr> out;
  out.reserve(16);
  const PerchAgentParams& p = *in.Params;
  auto add = [&](ToolSpec spec) {
    spec.In = &in;
    auto it = make.find(spec.Name);
    if (it == make.end() || !it->second) return;
    if (auto t = it->second(spec)) out.push_back(std::move(t));
  };
  if (BuiltinAgentID(p) == "session_memory_phase2") {
    add({.Name = "file", .WorkDir = p.WorkSpaceDir, .Restricted = true});
    add({.Name = "bash", .WorkDir = p.WorkSpaceDir});
    return out;
  }
  const bool conversation = !in.GroupChat && !p.DisableTimerTool;
  add({.Name = "bash", .WorkDir = p.WorkSpaceDir});
  add({.Name = "file"});
  add({.Name = "generate_image", .WorkDir = p.WorkSpaceDir});
  add({.Name = "view_image", .MaxCount = 5});
  add({.Name = "python_cell_exec"});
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
  } else if (p.Memory) {
    add({.Name = "get_memory"});
    add({.Name = "edit_memory"});
    add({.Name = "write_memory"});
  }
  if (conversation && in.Mode == "plan") add({.Name = "create_plan", .WorkDir = p.WorkSpaceDir});
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch
