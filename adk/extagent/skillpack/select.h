// Which skills an agent gets: the built-in skill rules (skills left out by default, skills a
// private deployment never offers, groups of which at most one may be active), the selection that
// applies them to the catalogue's view, and the listing of the selected skills for the prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/skillpack/meta.h"
#include "base/error.h"

namespace adk::extagent::skillpack {

// ErrConflictingSkills is wrapped by every conflict error, whatever the group.
extern const base::Error ErrConflictingSkills;

// SelectOptions are an agent's skill options. An absent EnabledNames and an empty one differ: an
// empty list selects nothing.
struct SelectOptions {
  bool IncludeBuiltin = false;
  std::optional<std::vector<std::string>> EnabledNames;
  std::vector<std::string> OverrideNames;
};

// Selection is the selected skills, in the catalogue's order, and the warnings about what was
// dropped. On error Skills is empty and the warnings gathered so far come back beside it.
struct Selection {
  std::vector<SkillMeta> Skills;
  std::vector<Diagnostic> Diagnostics;
  base::Error Err;
};

// SelectSkills applies the built-in skill rules and the agent's lists to the catalogue's skills.
Selection SelectSkills(const std::vector<SkillMeta>& skills, const SelectOptions& opts);

// FormatSkillsForPrompt lists the skills the model may invoke for the system prompt; empty when
// there is none.
std::string FormatSkillsForPrompt(const std::vector<SkillMeta>& skills);

namespace internal {

struct conflictGroup {
  std::vector<std::string> Skills;
  std::string Reason;
};

struct skillRules {
  std::vector<std::string> DefaultExcluded;
  std::vector<std::string> PrivateExcluded;
  std::vector<conflictGroup> Conflicts;
};

// builtinRulesDocument is the skill rules document built into the program.
std::string_view builtinRulesDocument();

base::Result<skillRules> parseConflicts(std::string_view doc);
base::Error validateConflicts(const std::vector<SkillMeta>& skills, const std::vector<conflictGroup>& groups);
std::vector<Diagnostic> applyPrivateExcluded(std::vector<SkillMeta>& skills, const std::vector<std::string>& names);
// selectWithRules is SelectSkills over the given rules, without the deployment check.
Selection selectWithRules(const skillRules& rules, const std::vector<SkillMeta>& skills, const SelectOptions& opts);

}  // namespace internal
}  // namespace adk::extagent::skillpack
