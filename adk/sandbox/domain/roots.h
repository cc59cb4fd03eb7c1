// The four root sets a platform sandbox profile is written from: writable roots with their
// read-only carve-outs, readable roots, unreadable roots and unreadable glob patterns. Every list is
// sorted and free of duplicates, so one policy always gives the same profile. Nothing is cached:
// each call reads the environment and the links of the host at that moment.
#pragma once

#include <string>
#include <vector>

#include "adk/sandbox/domain/access.h"
#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "base/error.h"

namespace adk::sandbox::domain {

struct WritableRoot {
  PathURI Root;                           // alias-normalised
  std::vector<PathURI> ReadOnlySubpaths;  // strictly inside Root, read-only or denied
  friend bool operator==(const WritableRoot&, const WritableRoot&) = default;
};

base::Result<std::vector<WritableRoot>> WritableRootsForPolicyPreservingMutablePaths(
    const FileSystemSandboxPolicy& policy, const PathURI& cwd, const Host& host = RealHost());
base::Result<std::vector<PathURI>> ReadableRootsForPolicy(const FileSystemSandboxPolicy& policy,
                                                          const PathURI& cwd, const Host& host = RealHost());
base::Result<std::vector<PathURI>> UnreadableRootsForPolicy(const FileSystemSandboxPolicy& policy,
                                                            const PathURI& cwd,
                                                            const Host& host = RealHost());
// UnreadableGlobsForPolicy: the deny globs joined onto cwd, native, sorted, unique.
std::vector<std::string> UnreadableGlobsForPolicy(const FileSystemSandboxPolicy& policy, const PathURI& cwd);

// NormalizeTrustedTopLevelAlias rewrites a posix path below /tmp, /var or /etc, when that directory
// is a link on the host, to the same path below the link's target; any other path is returned as is.
PathURI NormalizeTrustedTopLevelAlias(const PathURI& path, const Host& host = RealHost());

}  // namespace adk::sandbox::domain
