#include <set>

#include "adk/extagent/installer.h"
#include "base/fmt.h"
#include "base/strings.h"

namespace adk::extagent {

namespace {

bool paddedOrEmpty(std::string_view name) { return name.empty() || base::TrimSpace(name) != name; }

}  // namespace

base::Error Resources::ApplyToolPolicy(const ToolPolicy* policy) {
  const ToolPolicy none;
  const ToolPolicy& p = policy ? *policy : none;
  if (p.FailOnInstallErrors && !Errors.empty()) {
    return base::Errorf("extagent: extension installation failed: %w", base::Join(Errors));
  }
  std::set<std::string, std::less<>> allowed;
  if (p.AllowedTools) {
    for (const auto& name : *p.AllowedTools) {
      if (paddedOrEmpty(name)) return base::Errorf("extagent: invalid allowed tool name %q", name);
      allowed.insert(name);
    }
  }
  std::vector<rer_over::ollmagent::agents::ToolPtr> kept;
  std::vector<rer_over::ollmagent::llm::Function> signatures;
  std::set<std::string, std::less<>> keptNames;
  for (const auto& tool : Tools) {
    if (!tool) return base::Errorf("extagent: nil installed tool");
    rer_over::ollmagent::llm::Function signature = tool->Signature();
    const std::string& name = signature.Name;
    if (p.AllowedTools && !allowed.contains(name)) continue;
    if (paddedOrEmpty(name) || keptNames.contains(name)) {
      return base::Errorf("extagent: duplicate or empty tool name %q", name);
    }
    keptNames.insert(name);
    kept.push_back(tool);
    signatures.push_back(std::move(signature));
  }
  for (const auto& name : p.RequiredTools) {
    if (!keptNames.contains(name))
      return base::Errorf("extagent: required tool %q is unavailable or excluded", name);
  }
  Tools = std::move(kept);
  Signatures = std::move(signatures);
  return {};
}

}  // namespace adk::extagent
