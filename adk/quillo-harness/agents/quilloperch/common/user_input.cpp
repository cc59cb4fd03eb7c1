#include "adk/quillo-harness/agents/quilloperch/common/user_input.h"

#include "adk/extagent/common/permission.h"
#include "adk/quillo-harness/agents/quilloperch/common/system_inject.h"
#include "base/strings.h"
#include "rer-over/ollmagent/agui/v3/events.h"
#include "rer-over/pkg/logs/logs.h"

namespace adk::quillo_harness::agents::quilloperch::common {

namespace ec = extagent::common;
namespace logs = rer_over::pkg::logs;

UserInput GetUserInputEvent(const base::Context& ctx, std::string_view raw) {
  UserInput in;
  if (!validateHostEnvironmentContext(base::TrimSpace(raw))) return in;
  if (auto err = ec::DecodeUserInputLenient(raw, in))
    logs::WithContext(ctx)->Errorf("Unmarshal userInputEvent failed: %v", err);
  return in;
}

bool IsPureBashApproval(const UserInput& in) {
  if (!in.BashApproval || in.BashApproval->Skipped) return false;
  return in.Refs.empty() && in.RefsFileID.empty() && base::TrimSpace(in.Text).empty();
}

std::string ResolvePermissionMode(std::string_view mode) {
  if (mode.empty()) return std::string(ec::PermissionModeDefault);
  if (mode == ec::PermissionModeDefault || mode == ec::PermissionModeFullAccess) return std::string(mode);
  logs::Warnf("ResolvePermissionMode: invalid permission_mode %q, fallback to default", mode);
  return std::string(ec::PermissionModeDefault);
}

std::string ResolveScope(std::string_view scope) {
  if (scope.empty()) return "once";
  if (scope == "once" || scope == "turn") return std::string(scope);
  logs::Warnf("ResolveScope: invalid scope %q, fallback to once", scope);
  return "once";
}

ec::MemoryImportSources ResolveMemoryImportSources(const ec::EventList& history, const UserInput& input) {
  std::vector<std::string> inputs;
  for (const auto& ev : history)
    if (auto in = rer_over::ollmagent::agui::v3::As<rer_over::ollmagent::agui::v3::UserInput>(ev.get())) inputs.push_back(in->JSON);
  return ec::ResolveMemoryImportSources(inputs, input);
}

}  // namespace adk::quillo_harness::agents::quilloperch::common
