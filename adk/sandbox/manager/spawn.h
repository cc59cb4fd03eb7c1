// Spawn is the one door through which the server starts a child process under a permission
// profile: it normalises the profile, resolves the executable and the working directory, asks the
// sandbox manager which backend applies and how the command line is rewritten, and starts the
// result with the pipe spawner. Every failure matches ErrSandboxRuntimeUnavailable.
#pragma once

#include <memory>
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
  // LinuxSandboxExecutable is the bwrap setting: a path, a name looked up on the PATH, or empty
  // for "bwrap" on the PATH. One that cannot be found leaves the Linux sandbox without its helper.
  std::string LinuxSandboxExecutable;
};

base::Result<std::unique_ptr<pty::SpawnedProcess>> Spawn(const base::Context& ctx, const SpawnRequest& req,
                                                         const SandboxManager& manager = SandboxManager{},
                                                         const Spawner& spawner = nullptr);

// OutsideSandboxEnvironment is env for a command that runs outside the sandbox, where nothing in
// its working folder, which a sandboxed command may have written, may run by itself: Python keeps
// the working folder and a script's folder off its path (PYTHONSAFEPATH=1); git runs no fsmonitor
// and no hook (core.fsmonitor=false and core.hooksPath=/dev/null, appended to the command-scope
// settings of GIT_CONFIG_COUNT, which the user's own settings keep; a count git would refuse is
// replaced); a shell reads no start-up file (BASH_ENV and ENV go). Spawn applies it to every
// command it runs without a sandbox.
Environment OutsideSandboxEnvironment(Environment env);

// ResolveLinuxSandboxExecutable finds the bwrap program of a setting; empty when there is none.
std::string ResolveLinuxSandboxExecutable(std::string_view setting);

namespace internal {
// EnvironmentMap turns "name=value" entries into a map: entries without "=" or starting with it
// are dropped, and of repeated names the last value wins.
Environment EnvironmentMap(const std::vector<std::string>& entries);
}  // namespace internal

}  // namespace adk::sandbox::manager
