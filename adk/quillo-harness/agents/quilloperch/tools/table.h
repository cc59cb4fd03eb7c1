// The one table of the main agent's tool names. Every list of tool names reads its rows: the
// extension bindings (tools.h), the names the main agent's toolset makes tools under (its
// constructors, toolset.cpp, are checked against the rows), and the `tool_type` labels of the
// server's metrics (quillo/core/telemetry/schema.cpp). To add a tool, add its row here, then its
// constructor and the condition it is made under in toolset.cpp.
#pragma once

#include <array>
#include <string_view>

namespace adk::quillo_harness::agents::quilloperch::tools {

struct ToolRow {
  // Name is the tool's name as the model calls it; its extension binding is "tool-" + Name.
  std::string_view Name;
  // MainAgent: the main agent's toolset makes this tool (else the binding serves other agents and
  // the assembly documents that name it).
  bool MainAgent = false;
  // Metered: the tool is a `tool_type` label of its own in the metrics (else it counts as "other").
  bool Metered = false;
};

// ToolTable lists the tools in the order of the binding table.
inline constexpr auto ToolTable = std::to_array<ToolRow>({
    {.Name = "bash", .MainAgent = true, .Metered = true},
    {.Name = "python_cell_exec", .MainAgent = true, .Metered = true},
    {.Name = "pip_install"},
    {.Name = "await", .MainAgent = true, .Metered = true},
    {.Name = "file", .MainAgent = true, .Metered = true},
    {.Name = "connector_manage", .MainAgent = true, .Metered = true},
    {.Name = "connector_exec", .MainAgent = true, .Metered = true},
    {.Name = "share_file", .MainAgent = true, .Metered = true},
    {.Name = "ask_user_question", .MainAgent = true, .Metered = true},
    {.Name = "creative"},
    {.Name = "generate_image", .MainAgent = true, .Metered = true},
    {.Name = "view_image", .MainAgent = true, .Metered = true},
    {.Name = "image_search", .MainAgent = true, .Metered = true},
    {.Name = "get_memory", .MainAgent = true, .Metered = true},
    {.Name = "edit_memory", .MainAgent = true, .Metered = true},
    {.Name = "write_memory", .MainAgent = true, .Metered = true},
    {.Name = "memory", .MainAgent = true, .Metered = true},
    {.Name = "switch_mode", .MainAgent = true, .Metered = true},
    {.Name = "create_plan", .MainAgent = true, .Metered = true},
    {.Name = "todo_write", .MainAgent = true, .Metered = true},
    {.Name = "project_insight"},
    {.Name = "members", .MainAgent = true, .Metered = true},
    {.Name = "web", .MainAgent = true, .Metered = true},
    {.Name = "search", .Metered = true},
    {.Name = "url_fetch"},
    {.Name = "skill", .MainAgent = true, .Metered = true},
    {.Name = "manage_skills"},
    {.Name = "timer_task", .MainAgent = true, .Metered = true},
    {.Name = "render_widget", .MainAgent = true, .Metered = true},
});

}  // namespace adk::quillo_harness::agents::quilloperch::tools
