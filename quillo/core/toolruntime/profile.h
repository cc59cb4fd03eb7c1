// The sandbox permission profile of a session: which roots its sandboxed commands and managed
// Python worker may write and read. A profile that cannot be built is never replaced by full
// access: the session keeps the error, and everything that would run sandboxed refuses with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/exec/trash.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/error.h"
#include "quillo/core/config.h"

namespace quillo::core::runs {

struct sessionRuntimeConfig;

// The profile records are the sandbox's own (adk/sandbox/domain); the full-access profile is its
// DisabledProfile, a session's default its WorkspaceWriteProfile.
using PermissionProfile = adk::sandbox::domain::PermissionProfile;
using FileSystemEntry = adk::sandbox::domain::FileSystemEntry;
using FileSystemSandboxPolicy = adk::sandbox::domain::FileSystemSandboxPolicy;

// NormalizeRoots and ResolveExisting are the sandbox's own: a root is listed by its cleaned
// absolute path and its real path; a real path follows at most 31 links.
using adk::sandbox::resolve::NormalizeRoots;
using adk::sandbox::resolve::ResolveExisting;

// PrepareTrashDir creates the shared trash: <task-output folder>/.trash when that folder is
// absolute, else <workdir>/.trash; empty when neither is set. Failures are warnings: deletions
// report them later.
using adk::sandbox::exec::PrepareTrashDir;

// SessionProfile is a session's profile with the error that kept it from being built. With an
// error, Profile is the restricted fallback without entries and the session has no sandbox.
// What the session's configuration gives is one instance for every session of that configuration;
// the session keeps of its own only its confined and output folders' entries.
struct SessionProfile {
  adk::sandbox::domain::SharedProfile Profile;
  base::Error Err;
  // SandboxedRunError refuses sandboxed work of a session whose profile could not be built,
  // naming why; no error when the profile is usable.
  base::Error SandboxedRunError() const;
};

// AccountChannelSocketPrefix begins the name of every socket (and lock file) that the processes
// of the suite's account channel keep in the temporary folder.
inline constexpr std::string_view AccountChannelSocketPrefix = "__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__";

// SessionExecutionProfile builds the session's profile from its runtime configuration: writable
// are the working directory, the workspace roots, the host's temporary write roots, the trash, the
// user's system trash and the session's confined folder (required; the temporary roots deferred
// too); readable are the read roots. Read-only, even inside a writable root, are the tool
// runtimes' folders and the data folder: what the server, the full-access Python worker and
// unconfined commands run and load is never writable from inside the sandbox. denyRead are
// files no sandboxed command may read even though the whole disk is readable otherwise (the
// credential file and the configuration file, which holds model keys). Hidden as well are the
// server's private temporary folder (its sockets and files), but for the session's command output
// folder outputDir in it (readable, when given), and the account channel's sockets in the
// temporary folders: a socket that can be seen can be connected to.
SessionProfile SessionExecutionProfile(std::string_view trashDir, const sessionRuntimeConfig& config,
                                       const std::vector<std::string>& denyRead = {},
                                       std::string_view outputDir = {});

// BrokerLimitsOf is what the velocli broker keeps to for a session of profile: protectedFiles, the
// profile's hidden parts, its read-only parts inside its writable ones, and its writable parts.
BrokerSessionLimits BrokerLimitsOf(const SessionProfile& profile, const std::vector<std::string>& protectedFiles);

}  // namespace quillo::core::runs
