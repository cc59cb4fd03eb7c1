// The host environment context: the hidden block that tells the model where it works (working
// directory, operating system, shell, date and workspace roots).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace adk::quillo_harness::agents::quilloperch::common {

// EnvironmentWorkspaceRoot is one workspace root of the context ("active" or "attached").
struct EnvironmentWorkspaceRoot {
  std::string Path;
  std::string Role;
};

struct ProjectWorkspace {
  std::string Path;  // path
  bool CWD = false;  // cwd
};
struct ProjectConfig {
  std::string ProjectID;     // project_id
  std::string Name;          // name
  std::string Instructions;  // instructions
  std::vector<ProjectWorkspace> Workspaces;
};

// FormatHostEnvironmentContext writes the "<environment_context source="host">" block; an empty
// text for a blank working directory. A blank shell is derived from the operating system.
std::string FormatHostEnvironmentContext(std::string_view workdir, std::string_view osType, std::string_view shell,
                                         std::string_view currentDate,
                                         const std::vector<EnvironmentWorkspaceRoot>& roots);
// FormatProjectEnvironmentContext is the same block for a project: its cwd workspace (else the
// fallback directory) active, its other workspaces attached; empty without a project.
std::string FormatProjectEnvironmentContext(const std::optional<ProjectConfig>& project,
                                            std::string_view fallbackWorkdir, std::string_view currentDate,
                                            std::string_view osType);

}  // namespace adk::quillo_harness::agents::quilloperch::common
