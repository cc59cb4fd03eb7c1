#include "adk/quillo-harness/agents/quilloperch/tools/tools.h"

#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include "adk/quillo-harness/agents/quilloperch/tools/table.h"

namespace adk::quillo_harness::agents::quilloperch::tools {

namespace em = extagent::extensionmanager;
namespace extloader = extagent::extloader;

const std::vector<std::string>& BindingNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const ToolRow& row : ToolTable) out.emplace_back(row.Name);
    return out;
  }();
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

base::Result<std::shared_ptr<RunTools>> Bind(const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools,
                                             const std::map<const rer_over::ollmagent::agents::Tool*, std::string>* madeAs) {
  auto bound = std::make_shared<RunTools>();
  for (const auto& t : tools) {
    if (!t) continue;
    const std::string* known = nullptr;
    if (madeAs)
      if (auto it = madeAs->find(t.get()); it != madeAs->end()) known = &it->second;
    bound->ByName[known ? *known : t->Signature().Name] = t;
  }
  const auto& names = BindingNames();
  for (const auto& [name, tool] : bound->ByName) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      return std::unexpected(base::Errorf("harness: tool %q has no extension binding", name));
  }
  return bound;
}

namespace {

const RunTools* runToolsOf(const extloader::HostContext* host) {
  auto value = extloader::Lookup(host, std::string(RunToolsKey));
  const auto* svc = value ? std::get_if<em::ServicePtr>(&*value) : nullptr;
  return svc ? em::ServiceAs<RunTools>(*svc).get() : nullptr;
}

}  // namespace

base::Error RegisterBindings(extloader::Registry* registry) {
  for (const auto& name : BindingNames()) {
    const std::string id = "tool-" + name;
    auto err = extloader::Add<extloader::NoConfig>(
        registry, {.Kind = std::string(extloader::KindTools),
                   .ID = id,
                   .Slot = "",
                   .Priority = 0,
                   .New = [name, id](const extloader::NoConfig&,
                                     const extloader::HostContext* host) -> base::Result<em::Factory> {
                     rer_over::ollmagent::agents::ToolPtr tool;
                     if (const RunTools* run = runToolsOf(host))
                       if (auto it = run->ByName.find(name); it != run->ByName.end()) tool = it->second;
                     return Extension(id, std::move(tool));
                   }});
    if (err) return err;
  }
  return {};
}

}  // namespace adk::quillo_harness::agents::quilloperch::tools
