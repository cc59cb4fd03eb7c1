#include "adk/quillo-harness/agents/quilloperch/params.h"

#include <algorithm>
#include <set>

#include "adk/extagent/common/permission.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "adk/sandbox/errs/errs.h"
#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch {

namespace ec = extagent::common;

base::Result<std::vector<ec::SystemInjectMessage>> PerchAgentParams::EffectiveSystemInjectMessages() const {
  if (!SystemInjectMessages.empty()) return SystemInjectMessages;
  if (EnvironmentContext.empty()) return std::vector<ec::SystemInjectMessage>{};
  auto m = common::NewHostEnvironmentContextSystemInjectMessage(EnvironmentContext);
  if (!m) return std::unexpected(m.error());
  return std::vector<ec::SystemInjectMessage>{std::move(*m)};
}

base::Result<std::vector<ec::SystemInjectMessage>> EffectiveSystemInjectMessages(const PerchAgentParams* p) {
  if (!p) return std::vector<ec::SystemInjectMessage>{};
  return p->EffectiveSystemInjectMessages();
}

void PerchAgentParams::ApplyMemoryGate() {
  if (MemoryEnabled) return;
  WikiMode = false;
  OldMemory.reset();
  WikiSnapshot.reset();
}

std::vector<std::string> FileWritableRoots(const PerchAgentParams* p) {
  std::vector<std::string> out;
  if (!p) return out;
  std::vector<std::string_view> candidates{p->WorkSpaceDir};
  if (p->Project)
    for (const auto& w : p->Project->Workspaces) candidates.push_back(w.Path);
  std::set<std::string> seen;
  for (std::string_view c : candidates) {
    c = base::TrimSpace(c);
    if (c.empty()) continue;
    std::string root = ec::ToBashPath(c, p->OsType);
    if (seen.insert(root).second) out.push_back(std::move(root));
  }
  return out;
}

std::string BuiltinAgentID(const PerchAgentParams& p) {
  return p.AgentProfile ? p.AgentProfile->BuiltinAgentID : std::string();
}

base::Result<std::string> ResolveReasoningEffort(std::string_view requested, std::string_view model,
                                                 std::string_view thinking) {
  if (thinking != "enabled") return std::string();
  if (model == "max" || model == "plan_max") return std::string("max");
  if (model == "pro" || model == "plan_pro") return std::string("low");
  if (requested.empty()) return std::string("low");
  for (std::string_view known : {"none", "minimal", "low", "medium", "high", "xhigh", "max"})
    if (requested == known) return std::string(requested);
  return std::unexpected(
      adk::sandbox::errs::Newf(adk::sandbox::errs::Code::InvalidArgument, "invalid reasoning_effort %q", requested));
}

base::Result<CustomReasoning> ResolveCustomModelReasoning(const rer_over::ollmagent::modelkit::CustomModel* m) {
  if (!m) return CustomReasoning{};
  if (m->ThinkingType() != "enabled") return CustomReasoning{.Thinking = "disabled"};
  auto effort = m->ResolveReasoningEffort();
  if (!effort)
    return std::unexpected(adk::sandbox::errs::Wrapf(adk::sandbox::errs::Code::InvalidArgument,
                                                     "invalid custom_model.reasoning_effort: %v", effort.error(),
                                                     effort.error().Text()));
  return CustomReasoning{.Thinking = "enabled", .Effort = *effort};
}

}  // namespace adk::quillo_harness::agents::quilloperch
