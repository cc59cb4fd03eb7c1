#include "adk/quillo-harness/agents/quilloperch/common/environment.h"

#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch::common {

namespace {

void element(std::string& out, int depth, std::string_view name, std::string_view attrs, std::string_view value) {
  out += std::string(depth * 2, ' ');
  out += "<" + std::string(name) + std::string(attrs) + ">" + base::HTMLEscape(value) + "</" + std::string(name) + ">\n";
}

}  // namespace

std::string FormatHostEnvironmentContext(std::string_view workdir, std::string_view osType, std::string_view shell,
                                         std::string_view currentDate,
                                         const std::vector<EnvironmentWorkspaceRoot>& roots) {
  const std::string wd(base::TrimSpace(workdir));
  if (wd.empty()) return {};
  std::vector<EnvironmentWorkspaceRoot> all{{wd, "active"}};
  for (const auto& r : roots) {
    std::string path(base::TrimSpace(r.Path));
    if (path.empty()) continue;
    bool listed = false;
    for (const auto& have : all) listed = listed || have.Path == path;
    if (listed) continue;
    all.push_back({path, r.Role == "active" || r.Role == "attached" ? r.Role : "attached"});
  }
  std::string sh(base::TrimSpace(shell));
  if (sh.empty()) {
    const std::string os = base::ToLower(base::TrimSpace(osType));
    sh = os.starts_with("darwin") || os.starts_with("mac") ? "zsh" : os.starts_with("windows") ? "Git Bash" : "bash";
  }
  std::string out = "<environment_context source=\"host\">\n";
  element(out, 1, "cwd", " role=\"active_workspace\"", wd);
  element(out, 1, "os", "", base::TrimSpace(osType));
  element(out, 1, "shell", "", sh);
  element(out, 1, "current_date", "", base::TrimSpace(currentDate));
  out += "  <filesystem>\n    <workspace_roots>\n";
  for (const auto& r : all) element(out, 3, "root", " role=\"" + r.Role + "\"", r.Path);
  out += "    </workspace_roots>\n  </filesystem>\n</environment_context>";
  return out;
}

std::string FormatProjectEnvironmentContext(const std::optional<ProjectConfig>& project,
                                            std::string_view fallbackWorkdir, std::string_view currentDate,
                                            std::string_view osType) {
  if (!project) return {};
  std::string wd;
  for (const auto& w : project->Workspaces) {
    if (w.CWD && !base::TrimSpace(w.Path).empty()) {
      wd = std::string(base::TrimSpace(w.Path));
      break;
    }
  }
  if (wd.empty()) wd = std::string(base::TrimSpace(fallbackWorkdir));
  if (wd.empty()) return {};
  std::vector<EnvironmentWorkspaceRoot> roots;
  for (const auto& w : project->Workspaces) roots.push_back({std::string(base::TrimSpace(w.Path)), "attached"});
  return FormatHostEnvironmentContext(wd, osType, "", currentDate, roots);
}

}  // namespace adk::quillo_harness::agents::quilloperch::common
