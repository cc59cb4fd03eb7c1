// Path functions of the host file operations: resolving a tool's path against the workspace,
// lexical containment, the working-directory check of shell commands, the real path of a path
// that may not exist yet, and the small directory and file helpers of the simple operations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "adk/sandbox/shell/workdir.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::exec {

// ResolvePath: an absolute target cleaned by itself, any other one joined to base, made absolute
// (a relative base against the current folder) and cleaned. Links are not followed and nothing is
// checked on disk. "target path is empty" for an empty target; "make absolute path: %w".
base::Result<std::string> ResolvePath(std::string_view base, std::string_view target);

// IsPathSafe says whether target lies inside base, lexically: the base itself counts as inside, a
// name directly under it that begins with ".." (such as ..notes) as outside. No for empty input.
bool IsPathSafe(std::string_view base, std::string_view target);

// ValidateWorkdir: "workdir path is empty", `workdir must be an absolute path, got %q`,
// "workdir %s does not exist", "stat workdir %s: %w", "workdir %s is not a directory". The shell
// runner checks every command's folder with it.
using shell::ValidateWorkdir;

// IsDir: the path exists (links followed) and is a directory.
bool IsDir(const std::string& path);
// EnsureDir: an existing directory is fine, a missing one is made with its parents (0755); "stat
// %s: %w" for another status failure, "path %s exists but is not a directory".
base::Error EnsureDir(const std::string& path);
// FileSize: "stat %s: %w", "%s is a directory", else the size in bytes.
base::Result<int64_t> FileSize(const std::string& path);
// ReadOpenFile reads what is left of an open file; path names it in a read error.
base::Result<std::string> ReadOpenFile(int fd, const std::string& path);
// ReadOpenFileUpTo reads what is left of an open file, at most limit + 1 bytes (a result longer
// than limit says the file holds more), and stops with the context's error once it has ended: it
// is looked at before each piece of 64 KiB.
base::Result<std::string> ReadOpenFileUpTo(const base::Context& ctx, int fd, const std::string& path, int64_t limit);

// RealPath is where an absolute, cleaned path really leads: its longest existing part with every
// symbolic link followed (a dangling last link names the file it would create), the rest appended
// as written. It fails only after 40 links in a row.
base::Result<std::string> RealPath(std::string_view path);

// PathWithin: path equals root or lies below it (both absolute and cleaned).
bool PathWithin(std::string_view path, std::string_view root);

}  // namespace adk::sandbox::exec
