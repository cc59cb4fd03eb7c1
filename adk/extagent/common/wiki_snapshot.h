// WikiSnapshot is the wiki page list a run may bring with it, taken before the run so that the
// agent need not ask the page service again.
#pragma once

#include <string>
#include <vector>

#include "adk/extagent/common/exec_context.h"

namespace adk::extagent::common {

struct WikiSnapshot {
  std::vector<PageMeta> Pages;
  bool HasMore = false;
  std::string CoreMemory;
};

}  // namespace adk::extagent::common
