// The wiki memory pages of an agent on the backend: the records and the client interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::core::serverapi {

struct MemoryFrontMatter {
  std::string Title;                 // title
  std::string Summary;               // summary
  std::vector<std::string> Sources;  // sources
  std::vector<std::string> Related;  // related
};

struct MemoryPage {
  std::string Path;               // path
  MemoryFrontMatter FrontMatter;  // front_matter
  std::string Content;            // content
  int64_t Updated = 0;            // updated
};

struct MemoryCreatePageRequest {
  std::string Path;
  MemoryFrontMatter FrontMatter;
  std::string Content;
  bool KeepSourceAnchors = false;  // keep_source_anchors, omitted when false
};

struct MemoryPatchPageRequest {
  std::string OldText;             // old_text
  std::string NewText;             // new_text
  bool RecordAccess = false;       // record_access, omitted when false
  bool KeepSourceAnchors = false;  // keep_source_anchors, omitted when false
};

struct MemoryPageBrief {
  std::string Path;
  std::string Title;
  std::string Summary;
  int64_t Updated = 0;
};

struct MemoryPageList {
  int64_t Total = 0;
  std::vector<MemoryPageBrief> Pages;
  bool HasMore = false;  // has_more
};

struct MemorySearchPage {
  MemoryPage Page;
  double Score = 0;
  std::string Snippet;
};

struct MemorySearchResult {
  int64_t Total = 0;
  std::vector<MemorySearchPage> Results;
};

// MemoryPageClient is the backend's wiki memory-page API. Agent ids and page-path segments are
// path-escaped; envelope errors come back as the backend API error.
class MemoryPageClient {
 public:
  virtual ~MemoryPageClient() = default;
  virtual base::Result<MemoryPage> CreateMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                    const MemoryCreatePageRequest& req) = 0;
  virtual base::Result<MemoryPage> GetMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                 const std::string& pagePath, bool recordAccess) = 0;
  virtual base::Result<MemoryPage> PatchMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                   const std::string& pagePath,
                                                   const MemoryPatchPageRequest& req) = 0;
  virtual base::Result<MemoryPage> DeleteMemoryPage(const base::Context& ctx, const std::string& agentID,
                                                    const std::string& pagePath) = 0;
  virtual base::Result<MemorySearchResult> SearchMemoryPages(const base::Context& ctx,
                                                             const std::string& agentID,
                                                             const std::string& query, int limit) = 0;
  virtual base::Result<MemoryPageList> ListMemoryPages(const base::Context& ctx,
                                                       const std::string& agentID) = 0;
};

namespace internal {
// memoryPagePath trims blanks and "/" at both ends and escapes each "/"-separated segment; an
// empty path or a "." or ".." part fails with "invalid server API path".
base::Result<std::string> memoryPagePath(std::string_view pagePath);
}  // namespace internal

}  // namespace quillo::core::serverapi
