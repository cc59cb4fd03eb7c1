// In-memory wiki pages, project insights and parent ids of a session in local mode. Nothing is
// written to disk: the stores live and die with the session context.
#pragma once

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "adk/extagent/hostops/exec_context.h"
#include "base/clock.h"

namespace quillo::core::agent {

using adk::extagent::common::PageContent;
using adk::extagent::common::PageListing;
using adk::extagent::common::PageMeta;
using adk::extagent::common::ProjectInsight;

class LocalWikiPageStore final : public adk::extagent::common::WikiPageStore {
 public:
  explicit LocalWikiPageStore(const base::Clock* clock = nullptr);
  base::Error AddPage(const base::Context& ctx, const std::string& path, const std::string& content) override;
  base::Result<PageListing> ListPages(const base::Context& ctx) override;
  base::Error PatchPage(const base::Context& ctx, const std::string& path, const std::string& oldText,
                        const std::string& newText, const std::vector<bool>& flags = {}) override;
  base::Result<PageContent> ReadPage(const base::Context& ctx, const std::string& path,
                                     const std::vector<bool>& flags = {}) override;
  base::Result<PageContent> RemovePage(const base::Context& ctx, const std::string& path) override;
  base::Result<std::vector<PageMeta>> SearchPages(const base::Context& ctx, const std::string& query,
                                                  int64_t limit) override;

 private:
  struct wikiEntry {
    std::string path, title, content;
  };
  static PageMeta metaOf(const wikiEntry& e);
  int64_t now() const;

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, wikiEntry> pages_;
};

class LocalProjectInsightStore final : public adk::extagent::common::ProjectInsightStore {
 public:
  explicit LocalProjectInsightStore(const base::Clock* clock = nullptr);
  base::Result<ProjectInsight> ReadProjectInsight(const base::Context& ctx, const std::string& projectID) override;
  base::Result<ProjectInsight> UpdateProjectInsight(const base::Context& ctx, const std::string& projectID,
                                                    const std::string& content) override;

 private:
  struct insightEntry {
    std::string projectID, insightContent;
    int64_t updatedAt = 0;
  };
  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, insightEntry> insights_;
};

// LocalParentIDProvider keeps the session's parent component id and hands out fresh ones.
class LocalParentIDProvider final : public adk::extagent::common::ParentIDProvider {
 public:
  explicit LocalParentIDProvider(std::string parentID = "") : parentID_(std::move(parentID)) {}
  std::string GetParentID() override;
  void SetParentID(std::string id);
  // NextID gives "parent-1", "parent-2", ...; the current parent id is left as it is.
  std::string NextID();

 private:
  std::mutex mu_;
  int64_t counter_ = 0;
  std::string parentID_;
};

// SummaryOf is a page's listing summary: the text when at most 120 bytes, else its first 120
// bytes (cut back to the start of a character they would split) followed by "...".
std::string SummaryOf(const std::string& content);

}  // namespace quillo::core::agent
