// The path rules every read of an expert package passes: which directories count as real, how a
// path is proven to stay inside its root without passing through a symbolic link, and files read
// with a size limit. A package can therefore never make the server read anything outside itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"

namespace quillo::core::experts {

// isSafeSegment: a non-empty single path element that is neither "." nor "..", holds neither "/"
// nor a backslash and is not absolute.
bool isSafeSegment(std::string_view text);
// isRealDirectory: a directory that is neither a symbolic link nor an irregular entry.
bool isRealDirectory(const base::fs::FileInfo& info);
// pathWithin: the lexical relative path from base to target ("." when equal); none when target is
// not inside base.
std::optional<std::string> pathWithin(std::string_view base, std::string_view target);
// samePath: equal after lexical cleaning.
bool samePath(std::string_view a, std::string_view b);

// validateUnredirectedPath: target lies inside root, and no element between them (target
// included) is a symbolic link or an irregular entry.
base::Error validateUnredirectedPath(const std::string& root, const std::string& target);
// validateDirectory: directory is a real directory reached from root without redirection.
base::Error validateDirectory(const std::string& root, const std::string& directory);
// readLimitedFile reads a regular file reached from root without redirection; more than limit
// bytes fail with "file exceeds %d-byte limit".
base::Result<std::string> readLimitedFile(const std::string& root, const std::string& path, size_t limit);

}  // namespace quillo::core::experts
