// The real location of paths that must exist, and the forms under which a configured root can
// appear. ResolveExisting follows links one component at a time, at most 31 of them, and refuses
// irregular file-system objects; NormalizeRoots lists each root by its configured path and by its
// real path, so a root matches whichever of the two a command names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/host.h"
#include "base/error.h"

namespace adk::sandbox::resolve {

// MaxLinkDepth: the 32nd link to follow fails the resolution.
inline constexpr int MaxLinkDepth = 32;

// ResolveExisting is the absolute, link-free path of an existing path; a relative path is taken
// from the working directory.
base::Result<std::string> ResolveExisting(std::string_view path,
                                          const domain::Host& host = domain::RealHost());

// NormalizeRoots trims each root, drops blanks, and lists its cleaned absolute form followed by
// its real path when that differs, each path once.
std::vector<std::string> NormalizeRoots(const std::vector<std::string>& roots,
                                        const domain::Host& host = domain::RealHost());

}  // namespace adk::sandbox::resolve
