// Access resolution: a policy's entries resolved against one command's context (its working
// directory, the host's temporary directories) into concrete paths, the access of any path (the
// most specific rule wins; at equal depth deny beats write beats read), default read-only entries,
// and the host's temporary directories and temporary write roots.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "base/error.h"

namespace adk::sandbox::domain {

// Environment is a set of environment variables; an absent one means the process environment.
using Environment = std::map<std::string, std::string>;

struct FileSystemPolicyContext {
  PathURI Cwd;  // its convention is the convention of the whole resolution
  std::vector<PathURI> WorkspaceRoots;
  PathURI UserHomeDir;
  bool HasUserHomeDir = false;
  std::vector<PathURI> TemporaryDirectories;
  bool HasTemporaryDirs = false;
};

struct ResolvedEntry {
  PathURI Path;
  FileSystemAccessMode Access;
};

// FileSystemRoot is the context's file-system root: "/" for posix, the drive or share of the first
// workspace root (else of Cwd) for windows; none for an opaque or zero Cwd.
std::optional<PathURI> FileSystemRoot(const FileSystemPolicyContext& ctx);

// AppendDefaultReadOnlyPathIfNoExplicitRule adds a read-only entry (SkipMissing) for path unless an
// entry already targets it.
EntryList AppendDefaultReadOnlyPathIfNoExplicitRule(const EntryList& entries, const PathURI& path);

// PolicyContextForCwdWithEnv is a context of the working directory and the temporary directories of
// env (the process environment when absent); no workspace roots, no home.
FileSystemPolicyContext PolicyContextForCwdWithEnv(const std::optional<Environment>& env, const PathURI& cwd,
                                                   const Host& host = RealHost());
FileSystemPolicyContext PolicyContextForCwd(const PathURI& cwd, const Host& host = RealHost());

// HostTemporaryDirectories: TMPDIR (or /tmp), then its alias form.
std::vector<PathURI> HostTemporaryDirectories(const std::optional<Environment>& env,
                                              const Host& host = RealHost());
// HostTemporaryWriteRoots: TMPDIR (or /tmp), /tmp and /var/tmp, then their alias forms, as native texts.
std::vector<std::string> HostTemporaryWriteRoots(const std::optional<Environment>& env,
                                                 const Host& host = RealHost());
// WindowsTemporaryDirectoryValues are the non-empty values of names (default TMP, TEMP), in order.
std::vector<std::string> WindowsTemporaryDirectoryValues(const std::optional<Environment>& env,
                                                         const std::vector<std::string>& names = {},
                                                         const Host& host = RealHost());

namespace internal {
// ResolvedEntries resolves the policy's entries; a "deny" entry that cannot be placed fails it.
base::Result<std::vector<ResolvedEntry>> ResolvedEntries(const FileSystemSandboxPolicy& policy,
                                                         const FileSystemPolicyContext& ctx);
// AccessAmong is policy.ResolveAccess(path, ctx) from the entries ResolvedEntries(policy, ctx) gave:
// a caller that judges many paths of one policy resolves its entries once, not once a path.
FileSystemAccessMode AccessAmong(const FileSystemSandboxPolicy& policy,
                                 const std::vector<ResolvedEntry>& resolved, const PathURI& path,
                                 const FileSystemPolicyContext& ctx);
// HostTemporaryPaths are the temporary directories of a host (with /tmp and /var/tmp on posix
// when sharedDefaults) followed by their alias forms.
std::vector<PathURI> HostTemporaryPaths(bool hostIsWindows, const std::optional<Environment>& env,
                                        bool sharedDefaults, const Host& host);
}  // namespace internal

}  // namespace adk::sandbox::domain
