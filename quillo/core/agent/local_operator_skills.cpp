// The skills family of the local operator: the session's skills listed, installed, uninstalled
// and inspected.
#include "base/fmt.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_member.h"
#include "base/strings.h"
#include "quillo/core/agent/local_operator_internal.h"
#include "quillo/internal/diagnosticlog/diagnosticlog.h"

namespace quillo::core::agent {

namespace {

// skillNames reads the names of an uninstall from JSON: the text members of a list, trimmed,
// without the empty ones; anything else names none.
std::vector<std::string> skillNames(const Json& m) {
  std::vector<std::string> out;
  const Json* names = base::json::FindMember(m, "names");
  if (!names || !names->is_array()) return out;
  for (const auto& v : *names) {
    if (!v.is_string()) continue;
    if (std::string n(base::TrimSpace(v.get<std::string>())); !n.empty()) out.push_back(std::move(n));
  }
  return out;
}

// skillsAnswer is the answer map of a skills operation; an inspection answers with its report.
Json skillsAnswer(const adk::extagent::common::ManageSkillsResult& r) {
  if (!r.Report.empty()) {
    if (auto doc = base::json::Parse(r.Report); doc && doc->is_object()) return std::move(*doc);
  }
  return base::json::Parse(base::record::Marshal(r).value_or("{}")).value_or(Json::object());
}

}  // namespace

adk::extagent::common::ManageSkillsResult LocalOperator::manageSkills(
    const base::Context& ctx, const adk::extagent::common::ManageSkillsParams& p) {
  if (!skills_) return {.Err = "skill executor not configured"};
  std::optional<std::vector<std::string>> enabled;
  if (skillListContextProvider_ && (p.Action == "list" || p.Action == "install")) {
    base::Context callCtx = ctx;
    base::CancelFunc cancel = [] {};
    if (skillListContextTimeout_ > base::Duration::zero())
      std::tie(callCtx, cancel) = base::WithTimeout(ctx, skillListContextTimeout_);
    auto names = skillListContextProvider_(callCtx, sessionID_, workspaceDir_);
    cancel();
    if (!names) {
      printf(base::Sprintf("[manage_skills] 获取 Desktop enabled_skill_names 失败，跳过 enabled 校验（fail-open）: %s",
                           quillo::internal::diagnosticlog::SafeText(names.error().Text())));
    } else {
      enabled = std::move(*names);  // nothing when the client keeps no list
    }
  }
  return skills_->ExecuteContext(ctx, p, enabled);
}

template <>
base::Result<adk::extagent::common::ManageSkillsResult> LocalOperator::typed<adk::extagent::common::ManageSkillsOp>(
    const base::Context& ctx, const adk::extagent::common::ManageSkillsParams& p) {
  return runTyped<adk::extagent::common::ManageSkillsResult>(
      ctx, adk::extagent::common::ManageSkillsOp::Kind, [&](base::Error&) { return manageSkills(ctx, p); });
}

template <>
void LocalOperator::serve(op<adk::extagent::common::ManageSkillsOp>, const base::Context& ctx,
                          const OpValue& payload, future& f) {
  const Json* m = payload.Doc();
  if (!m || !m->is_object())
    return f.resolveMap(
        Json{{"err", base::Sprintf("skill payload must be map, got %s", internal::TypeOf(payload))}});
  const adk::extagent::common::ManageSkillsParams p{.Action = base::json::TextMember(*m, "action"),
                                                    .Path = base::json::TextMember(*m, "path"),
                                                    .Names = skillNames(*m)};
  f.resolveMap(skillsAnswer(manageSkills(ctx, p)));
}

// The skill tool's kind is served as manage_skills.
template <>
void LocalOperator::serve(op<adk::extagent::common::SkillOp>, const base::Context& ctx, const OpValue& payload,
                          future& f) {
  serve(op<adk::extagent::common::ManageSkillsOp>{}, ctx, payload, f);
}

}  // namespace quillo::core::agent
