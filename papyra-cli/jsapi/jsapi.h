// `jsapi wiki`: answers questions about the office suite's JS-API from a local folder of Markdown
// reference pages, found through the folder's registry.json, without any network call.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "papyra-cli/client/options.h"
#include "papyra-cli/sys/system.h"

namespace papyra_cli::jsapi {

struct Query {
  std::string Title;
  std::vector<std::string> Keywords;
};

struct Section {
  std::string Tag, Title, Content;
};

int Run(sys::System& sys, const std::vector<std::string>& args, const client::Options& o);

base::Result<std::string> QueryWiki(std::string_view component, const std::vector<Query>& queries,
                                    const std::string& dir);
std::vector<Section> ExtractWikiSections(std::string_view page, const std::vector<std::string>& keywords);
std::string ClassifyWikiSection(std::string_view title, std::string_view content);
base::Result<std::string> ResolveWikiFilePath(const std::string& dir, std::string_view path);
std::string RepairTruncatedJSONArray(std::string_view text);

}  // namespace papyra_cli::jsapi
