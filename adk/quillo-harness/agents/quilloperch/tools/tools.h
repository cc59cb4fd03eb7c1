// The tool bindings of the main agent: every tool reaches the extension agent as the extension
// "tool-" + its name. Register binds a run's tools by name in an extension registry and refuses a
// tool that has no binding; a binding whose tool the run lacks yields no extension.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/extensionmanager/extension.h"
#include "adk/extagent/extloader/extloader.h"
#include "rer-over/ollmagent/agents/agent.h"

namespace adk::quillo_harness::agents::quilloperch::tools {

// BindingNames are the tool names that have a binding, in the table's order.
const std::vector<std::string>& BindingNames();

// Extension: a factory of no extension for a null tool, else of one extension named name whose
// single tool factory returns the tool.
extagent::extensionmanager::Factory Extension(std::string name, rer_over::ollmagent::agents::ToolPtr tool);

// Register registers every binding as a "tools" extension "tool-<name>"; it fails with
// "harness: tool %q has no extension binding" for a tool outside the table, registering nothing.
// A tool is bound by the name madeAs gives it, else by its signature's name.
base::Error Register(extagent::extloader::Registry* registry,
                     const std::vector<rer_over::ollmagent::agents::ToolPtr>& tools,
                     const std::map<const rer_over::ollmagent::agents::Tool*, std::string>* madeAs = nullptr);

}  // namespace adk::quillo_harness::agents::quilloperch::tools
