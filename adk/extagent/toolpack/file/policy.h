// FileAccessPolicy confines the file tool of a restricted agent to one folder: which files under
// the root may be read, which written, and no path through a symbolic link. It only reads the
// file system (to look for links) and may be checked from several calls at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::extagent::toolpack::file {

struct FileAccessPolicy {
  std::string Root;                         // absolute
  std::vector<std::string> ReadPaths;       // relative to the root, compared exactly
  std::vector<std::string> ReadPrefixes;    // relative folders readable as a whole; "." is the root
  std::vector<std::string> WritePaths;      // relative paths that may be written (and read)
  std::vector<std::string> ReadExtensions;  // ".md": readable anywhere outside hidden folders

  // Check allows action ("read"; any other action is checked as a write) on path (absolute, or
  // relative to the root), or says why not: "file access: absolute workspace root required",
  // "file access: path outside memory workspace", "file access: %s is not allowed for %s",
  // "file access: symbolic links are not allowed", or a file-system query's error.
  base::Error Check(std::string_view action, std::string_view path) const;
};

}  // namespace adk::extagent::toolpack::file
