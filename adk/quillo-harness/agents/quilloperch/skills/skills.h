// The skills of the main agent: the skill catalogue (the skills built into the program first, then
// the sources given) and the registration of the skills extension that receives it.
#pragma once

#include <memory>
#include <vector>

#include "adk/extagent/extloader/extloader.h"
#include "adk/extagent/skillpack/catalog.h"
#include "base/error.h"

namespace adk::quillo_harness::agents::quilloperch::skills {

// NewCatalog stacks the built-in skills and then the sources, a later source winning for a name.
std::shared_ptr<extagent::skillpack::Catalog> NewCatalog(
    std::vector<std::shared_ptr<const extagent::skillpack::SkillSource>> sources = {});

// Register registers the skills extension ("skills", "skillpack") so that it lists catalog's
// skills; without a catalog each load of the registry lists a NewCatalog() of its own.
base::Error Register(extagent::extloader::Registry* registry, std::shared_ptr<extagent::skillpack::Catalog> catalog);

}  // namespace adk::quillo_harness::agents::quilloperch::skills
