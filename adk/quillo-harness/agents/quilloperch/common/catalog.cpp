#include "adk/quillo-harness/agents/quilloperch/common/catalog.h"

#include <algorithm>

namespace adk::quillo_harness::agents::quilloperch::common {

std::vector<Skill> SortSkillsOfficialFirst(const std::vector<Skill>& skills) {
  std::vector<Skill> out = skills;
  std::stable_partition(out.begin(), out.end(), [](const Skill& s) { return s.Source == "official"; });
  return out;
}

}  // namespace adk::quillo_harness::agents::quilloperch::common
