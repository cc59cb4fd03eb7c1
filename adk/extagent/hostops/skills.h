// The skills family of host operations (family.h says what a family is): list, install, uninstall
// and inspect the session's skills; its records, and the family's executor.
#pragma once

#include <string_view>

#include "adk/extagent/hostops/family.h"
#include "adk/extagent/hostops/operation_records.h"
#include "adk/sandbox/exec/skill_records.h"

namespace adk::extagent::common {

// ---- the records

// ManageSkillsParams and ManageSkillsResult are the skill manager's own records: an action on the
// session's skills and its answer.
using ManageSkillsParams = adk::sandbox::exec::ManageSkillsRequest;
using ManageSkillsResult = adk::sandbox::exec::ManageSkillsResult;

// ---- the operations

struct ManageSkillsOp : HostOperation<ManageSkillsParams, ManageSkillsResult, SkillsExecutor> {
  static constexpr std::string_view Kind = "manage_skills";
};
// The skill tool's own kind: the same action on the session's skills, served as manage_skills.
struct SkillOp : HostOperation<ManageSkillsParams, ManageSkillsResult, SkillsExecutor> {
  static constexpr std::string_view Kind = "skill";
};
template <>
struct Served<SkillOp> {
  using type = ManageSkillsOp;
};

// QUILLO_SKILLS_OPERATIONS(X) names every operation of the family, X(Op) for each; a kind served
// as one of them is in QUILLO_SKILLS_SERVED_AS, which a host declares too (host_operations.h).
#define QUILLO_SKILLS_OPERATIONS(X) X(ManageSkillsOp)
#define QUILLO_SKILLS_SERVED_AS(X) X(SkillOp)
using SkillsOperations = QUILLO_OPERATION_LIST(QUILLO_SKILLS_OPERATIONS);

class SkillsExecutor : public Executor<SkillsOperations> {};

}  // namespace adk::extagent::common
