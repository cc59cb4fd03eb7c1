// The sandbox permission profile of a session: which roots its sandboxed commands and managed
// Python worker may write and read. A profile that cannot be built is never replaced by full
// access: the session keeps the error, and everything that would run sandboxed refuses with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::core::runs {

struct sessionRuntimeConfig;

// FileSystemEntry grants one path: Access is "read", "write" or "deny".
struct FileSystemEntry {
  std::string Path;
  std::string Access;
  friend bool operator==(const FileSystemEntry&, const FileSystemEntry&) = default;
};

struct FileSystemPolicy {
  std::string Kind;  // "restricted" or "unrestricted"
  int GlobScanMaxDepth = 0;
  std::vector<FileSystemEntry> Entries;
  friend bool operator==(const FileSystemPolicy&, const FileSystemPolicy&) = default;
};

struct PermissionProfile {
  std::string Enforcement;  // "managed" or "disabled"
  FileSystemPolicy FileSystem;
  std::string Network;  // "enabled"
  std::vector<std::string> RequiredWriteRoots;
  std::vector<std::string> DeferredWriteRoots;
  friend bool operator==(const PermissionProfile&, const PermissionProfile&) = default;
};

// FullAccessProfile is the profile of a session's full-access Python worker: nothing enforced.
PermissionProfile FullAccessProfile();

// WorkspaceWriteProfile is a managed, restricted profile: "/" readable, the temporary directories
// writable, then each writable, readable and deny-read root. A root that is not an absolute path
// or holds a control character (no sandbox policy can name it) fails the profile.
base::Result<PermissionProfile> WorkspaceWriteProfile(const std::vector<std::string>& writable,
                                                      const std::vector<std::string>& readable,
                                                      const std::vector<std::string>& denyRead,
                                                      std::string_view network);

// NormalizeRoots trims each path, drops blanks, makes it absolute and clean, adds its real path
// when that differs, and keeps the first occurrence of each.
std::vector<std::string> NormalizeRoots(const std::vector<std::string>& paths);

// HostTemporaryWriteRoots are the host's temporary directories ($TMPDIR, then /tmp).
std::vector<std::string> HostTemporaryWriteRoots();

// ResolveExisting is the real path of an existing path ("real path is empty" for "").
base::Result<std::string> ResolveExisting(std::string_view path);

// PrepareTrashDir creates the shared trash: <task-output folder>/.trash, else <workdir>/.trash;
// empty when neither is set. Failures are warnings: deletions report them later.
std::string PrepareTrashDir(std::string_view workspaceFolder, std::string_view workdir);

// SessionProfile is a session's profile with the error that kept it from being built. With an
// error, Profile is the restricted fallback without entries and the session has no sandbox.
struct SessionProfile {
  PermissionProfile Profile;
  base::Error Err;
  // SandboxedRunError refuses sandboxed work of a session whose profile could not be built,
  // naming why; no error when the profile is usable.
  base::Error SandboxedRunError() const;
};

// SessionExecutionProfile builds the session's profile from its runtime configuration: writable
// are the working directory, the workspace roots, the temporary directories, the trash and
// ~/.Trash (required) and the tool roots (deferred); readable are the read roots.
SessionProfile SessionExecutionProfile(std::string_view trashDir, const sessionRuntimeConfig& config);

}  // namespace quillo::core::runs
