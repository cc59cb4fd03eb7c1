// The sandbox permission profile of a session: which roots its sandboxed commands and managed
// Python worker may write and read. A profile that cannot be built is never replaced by full
// access: the session keeps the error, and everything that would run sandboxed refuses with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/accessmap/accessmap.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "adk/sandbox/exec/trash.h"
#include "adk/sandbox/policy/policy.h"
#include "adk/sandbox/resolve/resolve.h"
#include "base/error.h"
#include "quillo/core/broker_session.h"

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
// absolute, else <workdir>/.trash; empty when neither is set. A link on the way to the shared one
// gives the working folder's trash instead. Other failures are warnings: deletions report them
// later.
using adk::sandbox::exec::PrepareTrashDir;

// SessionProfile is a session's profile with the error that kept it from being built. With an
// error, Profile is the restricted fallback without entries and the session has no sandbox.
// What the session's configuration gives is one instance for every session of that configuration;
// the session keeps of its own only its confined and output folders' entries.
struct SessionProfile {
  adk::sandbox::domain::SharedProfile Profile;
  base::Error Err;
  // Policy is the session's one sandbox policy the profile was made from (adk/sandbox/policy):
  // bubblewrap's arguments, the access map and the broker's limits all come from it. Null when
  // the profile could not be built.
  std::shared_ptr<const adk::sandbox::policy::Policy> Policy;
  // SandboxedRunError refuses sandboxed work of a session whose profile could not be built,
  // naming why; no error when the profile is usable.
  base::Error SandboxedRunError() const;
};

// AccountChannelSocketPrefix begins the name of every socket (and lock file) that the processes
// of the suite's account channel keep in the temporary folder.
inline constexpr std::string_view AccountChannelSocketPrefix = "__#_ACCOUNTSDK WINIPC CHANNEL NAME_#__";

// RepositoryWalkFolders bounds the folders the profile looks into for the repositories of the
// session's roots (adk::sandbox::policy::FindRepositories), whose metadata its sandbox holds.
inline constexpr size_t RepositoryWalkFolders = 2000;

// ServerSandboxFacts completes the server's facts once, at start, into the one value every
// session's sandbox policy is made from: what the host tells of itself (GatherFacts), the
// protected files' paths with the sandbox's secrets folder, the sessions' folders of the sandbox
// and their records among the hidden data (each session's own folder is its writable root within
// them), the server's private temporary folder (its sockets, the other sessions' output) among its
// private folders, each path listed by its configured and its real form.
adk::sandbox::policy::ServerFacts ServerSandboxFacts(adk::sandbox::policy::ServerFacts sources,
                                                     std::string_view dataDir);

// SessionExecutionProfile builds the session's policy (adk/sandbox/policy) and its profile from
// its runtime configuration and the server's facts: writable are the working directory, the
// workspace roots, the host's temporary write roots, the trash, the user's system trash and the
// session's confined folder (required; the temporary roots deferred too); readable are the read
// roots. Read-only, even inside a writable root, are the tool runtimes' folders and the data
// folder: what the server, the full-access Python worker and unconfined commands run and load is
// never writable from inside the sandbox. Hidden are the facts' protected files and folders, the
// data folder's hidden parts, the desktop session's folders, the credential stores of the home
// (less those the configuration shows), the server's private temporary folder (its sockets and
// files) but for the session's command output folder outputDir in it (readable, when given), and
// the account channel's sockets in the temporary folders: a socket that can be seen can be
// connected to. The session sees <confined folder>/tmp at /tmp. Each path is listed by its
// configured and its real form.
SessionProfile SessionExecutionProfile(std::string_view trashDir, const sessionRuntimeConfig& config,
                                       const adk::sandbox::policy::ServerFacts& facts = {},
                                       std::string_view outputDir = {});

// HeldEmptyFile is the empty read-only file (<sandbox data directory>/empty) that stands in the
// sandbox where the policy holds a missing path; the runtime makes it before commands run.
std::string HeldEmptyFile(std::string_view dataDir);

// SessionAccessMap is the session's access map, made from its one policy (workdir: what its
// relative entries resolve against), by which a host road judges the objects it opened; the velocli
// broker judges its requests by it. None for a session whose profile could not be built.
base::Result<std::shared_ptr<const adk::sandbox::accessmap::Map>> SessionAccessMap(
    const SessionProfile& profile, std::string_view workdir);

// ConfinedMayWrite: the session's confined commands may write the folder fd is open on, as its
// access map judges it (Write), read from the policy's own lists of what it hides, keeps read-only
// and lets write, without planning the sandbox: the question a runtime asks as it is made of the
// folder of its record of what the sandbox held. False for a session whose profile could not be
// built (it runs nothing confined).
bool ConfinedMayWrite(const SessionProfile& profile, int fd);

}  // namespace quillo::core::runs
