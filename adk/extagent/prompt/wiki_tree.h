// The wiki memory's text functions: the directory tree of the memory pages that the main agent
// puts into its system prompt, the two tests on the page list for the core page, and the front
// matter functions of the `memory` tool (the body without its front matter, whether a page
// declares sources, and the declared sources without their anchors). All are pure.
//
// Front matter: a page that starts with "---\n" and has a later "\n---"; CR LF line ends count as
// LF. Its `sources` field lists "raw-page-path#entry title" texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adk/extagent/hostops/exec_context.h"
#include "base/error.h"

namespace adk::extagent::prompt {

// CoreMemoryPagePath is the path of the core memory page.
inline constexpr std::string_view CoreMemoryPagePath = "core/核心记忆";

// DirTreeCategory is a folder of the tree: the pages whose path starts with Prefix (which ends in
// "/") are listed under Label with Desc after it.
struct DirTreeCategory {
  std::string Prefix;
  std::string Label;
  std::string Desc;
};

// BuildWikiDirTreeWithCoreMemoryLimit writes the tree: the core page's header line with its
// character limit (6000 when coreMemoryCharLimit is not positive) and the page when it exists, the
// "wiki/" folder with its five built-in categories, then the extra categories as further folders.
// A page joins the first built-in category its path starts with and every extra one; pages of no
// category are left out. Pages are listed by display name (the last segment of the path) in byte
// order. The text ends with a line feed.
std::string BuildWikiDirTreeWithCoreMemoryLimit(const std::vector<common::PageMeta>& pages,
                                                int64_t coreMemoryCharLimit,
                                                const std::vector<DirTreeCategory>& extraCategories = {});
// FilterProfilePaths gives the core page's path when the core page is among pages, else nothing.
std::vector<std::string> FilterProfilePaths(const std::vector<common::PageMeta>& pages);
// HasInjectableCoreMemory tells whether the core page is among pages.
bool HasInjectableCoreMemory(const std::vector<common::PageMeta>& pages);

// StripWikiFrontmatter gives the body of a page (the whole page, line ends normalised, when it has
// no front matter).
std::string StripWikiFrontmatter(std::string_view page);
// WikiHasSources tells whether the page's front matter declares a non-empty `sources` list.
bool WikiHasSources(std::string_view page);
// StripWikiSourceAnchors removes the "#entry" anchors from the declared sources, dropping the
// entries that become duplicates; a page with nothing to change, or whose front matter cannot be
// read, comes back byte for byte.
std::string StripWikiSourceAnchors(std::string_view page);

namespace internal {

// wikiPageDisplayName: the path without trailing "/", after its last "/".
std::string wikiPageDisplayName(std::string_view path);

// wikiContent is a page split at its front matter; line ends are normalised in both parts.
struct wikiContent {
  bool HasFrontmatter = false;
  std::string Frontmatter;
  std::string Body;  // the whole normalised page when there is no front matter
};
wikiContent splitWikiContent(std::string_view page);
// extractWikiFrontmatterYAML gives the front matter only ("" without one).
std::string extractWikiFrontmatterYAML(std::string_view page);
// stripSourceAnchors cuts each entry before its last "#" and drops later duplicates.
std::vector<std::string> stripSourceAnchors(const std::vector<std::string>& sources);
// replaceYAMLSequenceField sets key of the YAML mapping to a list of values (taking over the old
// value's style, or in flow style as a new last key) and gives the document again.
base::Result<std::string> replaceYAMLSequenceField(std::string_view yaml, std::string_view key,
                                                   const std::vector<std::string>& values);

}  // namespace internal

}  // namespace adk::extagent::prompt
