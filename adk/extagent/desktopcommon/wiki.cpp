#include "adk/extagent/desktopcommon/desktopcommon.h"

namespace adk::extagent::desktopcommon {

base::Result<common::PageListing> ResolveWikiPages(const base::Context& ctx, common::WikiPageStore* service,
                                                   const common::WikiSnapshot* snapshot) {
  if (snapshot) return common::PageListing{.Pages = snapshot->Pages, .More = snapshot->HasMore};
  if (!service) return common::PageListing{};
  return service->ListPages(ctx);
}

}  // namespace adk::extagent::desktopcommon
