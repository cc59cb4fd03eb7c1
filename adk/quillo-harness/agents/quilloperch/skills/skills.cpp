#include "adk/quillo-harness/agents/quilloperch/skills/skills.h"

#include "adk/extagent/skillpack/extension.h"
#include "adk/extagent/skillpack/source.h"

namespace adk::quillo_harness::agents::quilloperch::skills {

namespace skillpack = extagent::skillpack;

std::shared_ptr<skillpack::Catalog> NewCatalog(std::vector<std::shared_ptr<const skillpack::SkillSource>> sources) {
  sources.insert(sources.begin(), skillpack::DefaultSource());
  return std::make_shared<skillpack::Catalog>(std::move(sources));
}

base::Error Register(extagent::extloader::Registry* registry, std::shared_ptr<skillpack::Catalog> catalog) {
  if (catalog) return skillpack::Register(registry, std::move(catalog));
  return skillpack::RegisterEach(registry, [] { return NewCatalog(); });
}

}  // namespace adk::quillo_harness::agents::quilloperch::skills
