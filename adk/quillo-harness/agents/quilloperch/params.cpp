#include "adk/quillo-harness/agents/quilloperch/params.h"

#include "base/strings.h"

namespace adk::quillo_harness::agents::quilloperch {

base::Result<extagent::common::UserInput> GetUserInputEvent(std::string_view payload) {
  extagent::common::UserInput in;
  if (base::TrimSpace(payload).empty()) return in;
  if (auto err = in.DecodeJSON(payload)) return std::unexpected(base::Errorf("decode user input: %w", err));
  return in;
}

std::string ResolvePermissionMode(std::string_view requested) {
  return base::TrimSpace(requested) == extagent::common::PermissionModeFullAccess
             ? std::string(extagent::common::PermissionModeFullAccess)
             : std::string(extagent::common::PermissionModeDefault);
}

std::string BuiltinAgentID(const PerchAgentParams& p) {
  return p.AgentProfile ? p.AgentProfile->BuiltinAgentID : std::string();
}

}  // namespace adk::quillo_harness::agents::quilloperch

#include "adk/sandbox/errs/errs.h"

namespace adk::quillo_harness::agents::quilloperch {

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
