#include "adk/extagent/toolpack/bash/semantics/semantics.h"

#include "adk/extagent/toolpack/bash/checker/checker.h"
#include "base/fmt.h"

namespace adk::extagent::toolpack::bash::semantics {

Interpretation Interpret(std::string_view name, int64_t exitCode) {
  if (exitCode == 0) return {};
  if (exitCode == 1) {
    if (name == "grep" || name == "rg") return {false, "No matches found"};
    if (name == "diff") return {false, "Files differ"};
    if (name == "find") return {false, "Some directories were inaccessible"};
    if (name == "test" || name == "[") return {false, "Condition is false"};
  }
  return {true, base::Sprintf("退出码 %d", exitCode)};
}

Interpretation ComputeRender(std::string_view lastCommandName, const adk::sandbox::shell::SandboxBashResult& r) {
  if (!r.Err.empty()) return {true, r.Err};
  return Interpret(lastCommandName, r.ExitCode);
}

std::string LastCommandName(const std::vector<AtomicCommand>& cmds) {
  return cmds.empty() ? std::string() : cmds.back().Name;
}

bool HasMkdirParents(const std::vector<AtomicCommand>& cmds) {
  for (const auto& c : cmds) {
    if (c.Name != "mkdir") continue;
    for (const auto& a : c.Args) {
      if (a == "--") break;
      if (a == "--parents") return true;
      if (a.starts_with("-") && !a.starts_with("--") && a.find('p', 1) != std::string::npos) return true;
    }
  }
  return false;
}

bool HasInplaceFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--in-place") return true;
    if (a.starts_with("-") && !a.starts_with("--") && a.find('i') != std::string::npos) return true;
  }
  return false;
}

bool HasSedInplace(const std::vector<AtomicCommand>& cmds) {
  for (const auto& c : cmds)
    if (c.Name == "sed" && HasInplaceFlag(c.Args)) return true;
  return false;
}

bool HasDelete(const std::vector<AtomicCommand>& cmds) {
  for (const auto& c : cmds)
    if (checker::IsDeleteCommand(c)) return true;
  return false;
}

}  // namespace adk::extagent::toolpack::bash::semantics
