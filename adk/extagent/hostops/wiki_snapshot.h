// WikiSnapshot is the wiki page list a run may bring with it, taken before the run so that the
// agent need not ask the page service again.
#pragma once

#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"

namespace adk::extagent::common {

struct WikiSnapshot {
  std::vector<PageMeta> Pages;
  bool HasMore = false;
  std::string CoreMemory;
};

// ResolveWikiPages is the snapshot's page list when the run brought one, else the store's.
inline base::Result<PageListing> ResolveWikiPages(const base::Context& ctx, WikiPageStore& store,
                                                  const WikiSnapshot* snapshot) {
  if (snapshot) return PageListing{.Pages = snapshot->Pages, .More = snapshot->HasMore};
  return store.ListPages(ctx);
}

}  // namespace adk::extagent::common
