#include "adk/quillo-harness/agents/quilloperch/tools/tools.h"

#include <map>
#include <memory>

namespace adk::quillo_harness::agents::quilloperch::tools {

namespace em = extagent::extensionmanager;
namespace extloader = extagent::extloader;

const std::vector<std::string>& BindingNames() {
  static const std::vector<std::string> names = {
      "bash",          "python_cell_exec", "pip_install",  "await",           "file",        "connector_manage",
      "connector_exec", "share_file",      "ask_user_question", "creative",    "generate_image", "view_image",
      "image_search",  "get_memory",       "edit_memory",  "write_memory",    "memory",      "switch_mode",
      "create_plan",   "todo_write",       "project_insight", "members",      "web",         "search",
      "url_fetch",     "skill",            "manage_skills", "timer_task",     "render_widget"};
  return names;
}

em::Factory Extension(std::string name, rer_over::ollmagent::agents::ToolPtr tool) {
  return [name = std::move(name), tool]() -> base::Result<std::vector<em::Extension>> {
    if (!tool) return std::vector<em::Extension>{};
    em::Extension e;
    e.Name = name;
    e.ToolFactories.push_back([tool](const em::AgentContext&) { return tool; });
    return em::Only(std::move(e));
  };
}

base::Error Register(extloader::Registry* registry, const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools,
                     const std::map<const rer_over::ollmagent::agents::Tool*, std::string>* madeAs) {
  auto byName = std::make_shared<std::map<std::string, rer_over::ollmagent::agents::ToolPtr>>();
  for (const auto& t : tools) {
    if (!t) continue;
    const std::string* known = nullptr;
    if (madeAs)
      if (auto it = madeAs->find(t.get()); it != madeAs->end()) known = &it->second;
    (*byName)[known ? *known : t->Signature().Name] = t;
  }
  const auto& names = BindingNames();
  for (const auto& [name, tool] : *byName) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      return base::Errorf("harness: tool %q has no extension binding", name);
  }
  for (const auto& name : names) {
    const std::string id = "tool-" + name;
    auto err = extloader::Add<extloader::NoConfig>(
        registry, {.Kind = std::string(extloader::KindTools),
                   .ID = id,
                   .Slot = "",
                   .Priority = 0,
                   .New = [byName, name, id](const extloader::NoConfig&,
                                             const extloader::HostContext*) -> base::Result<em::Factory> {
                     auto it = byName->find(name);
                     return Extension(id, it == byName->end() ? nullptr : it->second);
                   }});
    if (err) return err;
  }
  return {};
}

}  // namespace adk::quillo_harness::agents::quilloperch::tools
