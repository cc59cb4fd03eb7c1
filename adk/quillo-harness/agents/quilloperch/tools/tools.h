// The tool bindings of the main agent: every tool reaches the extension agent as the extension
// "tool-" + its name. A run's tools are bound by name (a tool that has no binding is refused); a
// binding whose tool the run lacks yields no extension.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/extloader/extloader.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch::tools {

// BindingNames are the tool names that have a binding: every row of ToolTable (table.h), in order.
const std::vector<std::string>& BindingNames();

// Extension: a factory of no extension for a null tool, else of one extension named name whose
// single tool factory returns the tool.
extagent::extensionmanager::Factory Extension(std::string name, rer_over::ollmagent::agents::ToolPtr tool);

// RunTools are a run's tools by the names they are bound under, as a host value of the loader
// (RunToolsKey): a registry of bindings made once serves every run, each loading with its own.
class RunTools final : public extagent::extensionmanager::Service {
 public:
  std::map<std::string, rer_over::ollmagent::agents::ToolPtr> ByName;
  void* Offer(const std::type_info& t) override { return t == typeid(RunTools) ? this : nullptr; }
};
inline constexpr std::string_view RunToolsKey = "quilloperch_run_tools";

// Bind gives a run's tools by name; it fails with "harness: tool %q has no extension binding" for
// a tool outside the table. A tool is bound by the name madeAs gives it, else by its signature's
// name; a later tool of a name replaces an earlier one.
base::Result<std::shared_ptr<RunTools>> Bind(
    const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools,
    const std::map<const rer_over::ollmagent::agents::Tool*, std::string>* madeAs = nullptr);

// RegisterBindings registers every binding as a "tools" extension "tool-<name>" that takes its
// tool from the RunTools of the host it is loaded with (none there: no extension).
base::Error RegisterBindings(extagent::extloader::Registry* registry);

}  // namespace adk::quillo_harness::agents::quilloperch::tools
