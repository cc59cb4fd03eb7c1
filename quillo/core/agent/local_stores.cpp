#include "quillo/core/agent/local_stores.h"

#include <chrono>

#include "base/strings.h"

namespace quillo::core::agent {

namespace common = adk::extagent::common;

namespace {

constexpr size_t summaryBytes = 120;

int64_t unixSeconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
}

// countOccurrences counts non-overlapping occurrences; an empty needle occurs once more than the
// text has characters.
size_t countOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) {
    size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars + 1;
  }
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace

std::string SummaryOf(const std::string& content) {
  if (content.size() <= summaryBytes) return content;
  size_t cut = summaryBytes;
  // Byte 120 inside a multi-byte character: keep the text before that character.
  while (cut > 0 && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
  return content.substr(0, cut) + "...";
}

LocalWikiPageStore::LocalWikiPageStore(const base::Clock* clock) : clock_(clock ? *clock : base::RealClock()) {}

int64_t LocalWikiPageStore::now() const { return unixSeconds(clock_); }

PageMeta LocalWikiPageStore::metaOf(const wikiEntry& e) {
  return PageMeta{.Path = e.path, .Title = e.title.empty() ? e.path : e.title, .Summary = SummaryOf(e.content)};
}

base::Error LocalWikiPageStore::AddPage(const base::Context&, const std::string& path, const std::string& content) {
  std::unique_lock l(mu_);
  if (pages_.contains(path)) return common::ErrWikiPageConflict;
  pages_[path] = wikiEntry{path, "", content};
  return {};
}

base::Result<PageContent> LocalWikiPageStore::ReadPage(const base::Context&, const std::string& path,
                                                       const std::vector<bool>&) {
  std::shared_lock l(mu_);
  auto it = pages_.find(path);
  if (it == pages_.end()) return std::unexpected(common::ErrWikiPageNotFound);
  return PageContent{.Content = it->second.content, .Updated = now()};
}

base::Error LocalWikiPageStore::PatchPage(const base::Context&, const std::string& path, const std::string& oldText,
                                          const std::string& newText, const std::vector<bool>&) {
  std::unique_lock l(mu_);
  auto it = pages_.find(path);
  if (it == pages_.end()) return common::ErrWikiPageNotFound;
  std::string& content = it->second.content;
  const size_t n = countOccurrences(content, oldText);
  if (n == 0) return common::ErrWikiPatchNotFound;
  if (n > 1) return common::ErrWikiPatchAmbiguous;
  const size_t pos = oldText.empty() ? 0 : content.find(oldText);
  content.replace(pos, oldText.size(), newText);
  return {};
}

base::Result<PageContent> LocalWikiPageStore::RemovePage(const base::Context&, const std::string& path) {
  std::unique_lock l(mu_);
  auto it = pages_.find(path);
  if (it == pages_.end()) return std::unexpected(common::ErrWikiPageNotFound);
  PageContent out{.Content = std::move(it->second.content), .Updated = now()};
  pages_.erase(it);
  return out;
}

base::Result<std::vector<PageMeta>> LocalWikiPageStore::SearchPages(const base::Context&, const std::string& query,
                                                                    int64_t limit) {
  const std::string q = base::ToLower(query);
  std::shared_lock l(mu_);
  std::vector<PageMeta> out;
  for (const auto& [path, e] : pages_) {
    if (!base::Contains(base::ToLower(path), q) && !base::Contains(base::ToLower(e.content), q)) continue;
    out.push_back(metaOf(e));
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return out;
}

base::Result<PageListing> LocalWikiPageStore::ListPages(const base::Context&) {
  std::shared_lock l(mu_);
  PageListing out;
  for (const auto& [path, e] : pages_) out.Pages.push_back(metaOf(e));
  return out;
}

LocalProjectInsightStore::LocalProjectInsightStore(const base::Clock* clock)
    : clock_(clock ? *clock : base::RealClock()) {}

base::Result<ProjectInsight> LocalProjectInsightStore::ReadProjectInsight(const base::Context&,
                                                                          const std::string& projectID) {
  std::shared_lock l(mu_);
  auto it = insights_.find(projectID);
  if (it == insights_.end()) return std::unexpected(common::ErrProjectInsightNotFound);
  return ProjectInsight{.ProjectID = it->second.projectID,
                        .InsightContent = it->second.insightContent,
                        .UpdatedAt = it->second.updatedAt};
}

base::Result<ProjectInsight> LocalProjectInsightStore::UpdateProjectInsight(const base::Context&,
                                                                            const std::string& projectID,
                                                                            const std::string& content) {
  std::unique_lock l(mu_);
  insightEntry& e = insights_[projectID];
  e.projectID = projectID;
  e.insightContent = content;
  e.updatedAt = unixSeconds(clock_);
  return ProjectInsight{.ProjectID = e.projectID, .InsightContent = e.insightContent, .UpdatedAt = e.updatedAt};
}

std::string LocalParentIDProvider::GetParentID() {
  std::lock_guard l(mu_);
  return parentID_;
}

void LocalParentIDProvider::SetParentID(std::string id) {
  std::lock_guard l(mu_);
  parentID_ = std::move(id);
}

std::string LocalParentIDProvider::NextID() {
  std::lock_guard l(mu_);
  return "parent-" + std::to_string(++counter_);
}

}  // namespace quillo::core::agent
