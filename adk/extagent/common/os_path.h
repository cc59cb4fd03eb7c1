// Operating-system names and path forms: recognising the session's free-form OS name and turning
// paths between what the model writes, what the shell takes and what prompt text shows.
#pragma once

#include <string>
#include <string_view>

namespace adk::extagent::common {

// IsWindows: the lower-cased name starts with "windows" (no trimming: " windows" is not Windows).
bool IsWindows(std::string_view osName);
// IsMac: the trimmed, lower-cased name starts with "darwin", or holds "macos" once spaces are removed.
bool IsMac(std::string_view osName);
// PathSep is the separator as prompt text writes it: two backslashes on Windows, else "/".
std::string PathSep(std::string_view osName);
// NormalizePath doubles every backslash on Windows (for prompt text); elsewhere the path as it is.
std::string NormalizePath(std::string_view path, std::string_view osName);
// ToURIPath turns backslashes into "/" and then, in one left-to-right pass, "//" into "/".
std::string ToURIPath(std::string_view path);
// NormalizeGitBashPath turns the Git-Bash drive form "/c/x/y" into "C:\x\y" on Windows; any other
// path, and every path elsewhere, is returned as it is.
std::string NormalizeGitBashPath(std::string_view path, std::string_view osName);

}  // namespace adk::extagent::common
