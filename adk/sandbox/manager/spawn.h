// Spawn is the one door through which the server starts a child process under a permission
// profile: it normalises the profile, resolves the executable and the working directory, asks the
// sandbox manager which backend applies and how the command line is rewritten, and starts the
// result with the pipe spawner. Every failure matches ErrSandboxRuntimeUnavailable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/manager/manager.h"
#include "adk/sandbox/pty/spawner.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::manager {

// ErrSandboxRuntimeUnavailable: "sandbox runtime unavailable". Spawn's errors wrap it alone: their
// causes are written into the text, not wrapped.
extern const base::Error ErrSandboxRuntimeUnavailable;

struct SpawnRequest {
  domain::PermissionProfile Profile;  // empty enforcement: unconfined
  std::string Program;                // a name is looked up on the server's own PATH
  std::vector<std::string> Args;
  std::string Cwd;               // absolute host path
  std::vector<std::string> Env;  // "name=value" entries: the child's whole environment
  std::vector<std::string> AllowedUnixSockets;
  bool OpenStdin = false;
  std::string SandboxDataDir;  // carried for the callers
  // LinuxSandboxExecutable is a bwrap setting (ResolveLinuxSandboxExecutable); empty: the one
  // pinned at the server's start. One that cannot be found leaves the Linux sandbox without its
  // helper; one that fails a check refuses the command.
  std::string LinuxSandboxExecutable;
  // ExtraFiles are descriptors the child gets after the sandbox's own: from SandboxExtraFD on in
  // the Linux sandbox, from 3 on without one. The caller keeps and closes its own.
  std::vector<int> ExtraFiles;
  // Plan is the plan of the sandbox's file system this start made already for the access map
  // beside it (bwrap::PlanOf, for Profile's file system and Cwd): the Linux sandbox is made from it
  // instead of planning again. Unset, or made for another policy, the sandbox plans its own.
  std::shared_ptr<const bwrap::FileSystemPlan> Plan;
};

// SandboxExtraFD is the first of a request's ExtraFiles in the Linux sandbox (bwrap's report and
// set-up descriptors come before it).
inline constexpr int SandboxExtraFD = 5;

// The request is taken by value: a caller that hands it over (std::move) hands its profile on to
// the sandbox without a copy.
base::Result<std::unique_ptr<pty::SpawnedProcess>> Spawn(const base::Context& ctx, SpawnRequest req,
                                                         const SandboxManager& manager = SandboxManager{},
                                                         const Spawner& spawner = nullptr);

// OutsideSandboxEnvironment is env for a command that runs outside the sandbox, where nothing in
// its working folder, which a sandboxed command may have written, may run by itself: Python keeps
// the working folder and a script's folder off its path (PYTHONSAFEPATH=1); git runs no fsmonitor
// and no hook (core.fsmonitor=false and core.hooksPath=/dev/null, appended to the command-scope
// settings of GIT_CONFIG_COUNT, which the user's own settings keep unless one of them names a
// program or a path by a relative one, when the set goes whole; a count git would refuse is
// replaced); a shell reads no start-up file (BASH_ENV and ENV go); perl's @INC does not end in the
// working folder (PERL_USE_UNSAFE_INC goes); PATH keeps its absolute folders alone, as a relative
// one names the working folder, and every loading variable (domain::LoadingVariables:
// LD_LIBRARY_PATH, the module search paths, the interpreters' options such as NODE_OPTIONS'
// --require, PYTHONSTARTUP) loses the relative paths it names for loading (a library's bare name,
// looked up on the library path, stays), its other options as they were. Spawn applies it to every command it
// runs without a sandbox.
Environment OutsideSandboxEnvironment(Environment env);

// DefaultLinuxSandboxExecutable is the bwrap of an empty setting.
inline constexpr std::string_view DefaultLinuxSandboxExecutable = "/usr/bin/bwrap";

// LinuxSandboxProgram is bubblewrap as the server pinned it: its real path and a descriptor opened
// once, from which every sandbox is started (never again by its path).
struct LinuxSandboxProgram {
  std::string Path;
  int Fd = -1;
};

// PinLinuxSandboxExecutable takes the server's setting (sandbox.linux_sandbox_executable_path) at
// its start and resolves it; spawns with an empty setting use it.
void PinLinuxSandboxExecutable(std::string_view setting);

// ResolveLinuxSandboxExecutable is the bwrap of a setting, resolved and opened once per setting
// for the server's life: the configured path (empty: the one pinned at the start, else
// /usr/bin/bwrap); a bare name is bubblewrap in /usr/bin, never looked up on the PATH. It is
// refused unless it is a program that, with every folder above it, is root's and writable by no one
// else; IsLinuxSandboxExecutableMissing tells the error of one that is not there (looked for again
// at the next call, in the same places). Spawn also
// refuses one that lies inside a root the command's sandbox may write.
base::Result<LinuxSandboxProgram> ResolveLinuxSandboxExecutable(std::string_view setting);
bool IsLinuxSandboxExecutableMissing(const base::Error& err);

// EnvironmentMap turns "name=value" entries into a map: entries without "=" or starting with it
// are dropped, and of repeated names the last value wins.
Environment EnvironmentMap(const std::vector<std::string>& entries);

namespace internal {
// TrustSandboxProgramOwnerForTest makes the sandbox programs of uid pass the owner checks as
// root's would (none: root's alone again) and forgets every pinned one, for a test that runs as
// an ordinary user to reach the checks that follow those.
void TrustSandboxProgramOwnerForTest(std::optional<unsigned> uid);
}  // namespace internal

}  // namespace adk::sandbox::manager
