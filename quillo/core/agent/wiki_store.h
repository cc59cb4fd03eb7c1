// HTTPWikiPageStore keeps an agent's wiki memory pages on the backend. Tools see a page as one
// document (a YAML front matter between two "---" lines, then the content); the backend keeps the
// front matter's fields apart. Backend result codes become the wiki errors tools test for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "quillo/core/serverapi/memory_pages.h"

namespace quillo::core::agent {

class HTTPWikiPageStore final : public adk::extagent::common::WikiPageStore {
 public:
  HTTPWikiPageStore(std::shared_ptr<serverapi::MemoryPageClient> client, std::string agentID)
      : client_(std::move(client)), agentID_(std::move(agentID)) {}

  base::Error AddPage(const base::Context& ctx, const std::string& path,
                      const std::string& document) override;
  base::Result<adk::extagent::common::PageListing> ListPages(const base::Context& ctx) override;
  base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                        const std::string& newText, const std::vector<bool>& flags = {}) override;
  base::Result<adk::extagent::common::PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                                            const std::vector<bool>& flags = {}) override;
  base::Result<adk::extagent::common::PageContent> RemovePage(const base::Context& ctx,
                                                              const std::string& path) override;
  base::Result<std::vector<adk::extagent::common::PageMeta>> SearchPages(const base::Context& ctx,
                                                                         const std::string& query,
                                                                         int64_t limit) override;

 private:
  std::shared_ptr<serverapi::MemoryPageClient> client_;
  std::string agentID_;
};

namespace internal {
struct wikiDocument {
  serverapi::MemoryFrontMatter FrontMatter;
  std::string Body;
};
// parseWikiDocument splits a page document into its front matter and body.
base::Result<wikiDocument> parseWikiDocument(std::string_view text);
// renderWikiPage writes a page record as a page document.
base::Result<std::string> renderWikiPage(const serverapi::MemoryPage* page);
// convertMemoryAPIError maps the backend's result codes onto the wiki errors.
base::Error convertMemoryAPIError(base::Error err);
}  // namespace internal

}  // namespace quillo::core::agent
