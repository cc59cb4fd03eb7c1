// The working directory of shell commands: the check every command's folder passes, and the
// session's trash folder that the scripts' recoverable delete moves files into.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace adk::sandbox::shell {

// ValidateWorkdir requires an absolute path of an existing folder.
base::Error ValidateWorkdir(const std::string& path);

// TrashDir is ".trash" in the workspace folder (trimmed and cleaned) when that is absolute, else
// in the trimmed working directory, else empty. It creates nothing.
std::string TrashDir(std::string_view workspaceFolder, std::string_view workdir);

// resolveJunctionAwarePath is the canonical form of a path: made absolute and cleaned, then its
// real path (links of the existing part followed); a path that exists but cannot be resolved is
// kept as cleaned, and one that does not exist fails with the link evaluation's error.
base::Result<std::string> resolveJunctionAwarePath(std::string_view path);

}  // namespace adk::sandbox::shell
