// The sandbox manager decides whether a command needs a platform sandbox, picks the backend and
// rewrites the command line for it; SpawnProcess then starts the rewritten command. On macOS the
// backend is Seatbelt (`sandbox-exec` with a generated profile); on Linux it is bubblewrap, in the
// backend slot named "seccomp". A command that needs isolation never runs without it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adk/sandbox/bwrap/bwrap.h"
#include "adk/sandbox/contract/contract.h"
#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/pty/spawner.h"
#include "adk/sandbox/seatbelt/generator.h"
#include "base/context.h"
#include "base/error.h"

namespace adk::sandbox::manager {

inline constexpr std::string_view SandboxNone = "none";
inline constexpr std::string_view SandboxSeatbelt = "seatbelt";
inline constexpr std::string_view SandboxSeccomp = "seccomp";
inline constexpr std::string_view SandboxWindows = "windows_sandbox";

inline constexpr std::string_view PreferenceAuto = "auto";
inline constexpr std::string_view PreferenceRequire = "require";
inline constexpr std::string_view PreferenceForbid = "forbid";

inline constexpr std::string_view WindowsLevelDisabled = "disabled";
inline constexpr std::string_view WindowsLevelElevated = "elevated";

// PlatformMacOS selects Seatbelt; every other platform takes the Linux backend.
inline constexpr std::string_view PlatformMacOS = "macos";
inline constexpr std::string_view PlatformLinux = "linux";
std::string HostPlatform();

using Environment = std::map<std::string, std::string>;

// NetworkIsolation is how the Linux sandbox keeps a command with an open network from the host's
// abstract UNIX sockets (a desktop's session bus or display listens there) and from signalling
// the host's processes.
enum class NetworkIsolation {
  // Scopes: the host's network namespace, the command scoped by Landlock (abstract sockets and
  // signals of its own sandbox only).
  Scopes,
  // Namespace: a network namespace of its own; the network is reached through the server's proxy
  // (netproxy), HTTP and HTTPS only.
  Namespace,
};

struct SandboxTransformRequest {
  std::string Program;  // resolved executable
  std::vector<std::string> Args;
  domain::PathURI Cwd;
  Environment Env;
  std::optional<contract::ManagedNetworkSandboxContext> ManagedNetwork;
  std::vector<std::string> AllowedUnixSockets;
  // AdditionalPermissions: an optional network flag and extra file-system entries.
  std::optional<domain::ManagedRequirements> AdditionalPermissions;
  domain::PermissionProfile Profile;
  std::string Sandbox;  // chosen by SelectInitial
  bool ManagedNetworkRequested = false;
  std::string ProxyEnvHint;
  bool HasProxyEnvHint = false;
  const seatbelt::NetworkProxyProvider* NetworkProxy = nullptr;
  domain::PathURI SandboxPolicyCwd;
  std::string LinuxSandboxExecutable;
  bool HasLinuxSandboxExecutable = false;
  bool LinuxSandboxOption = false;
  std::string WindowsSandboxLevel;
  // Plan is the start's plan of the sandbox's file system (SpawnRequest::Plan).
  std::shared_ptr<const bwrap::FileSystemPlan> Plan;
  // WritableRoots, when set, are the writable roots of Profile's file system against
  // SandboxPolicyCwd on the real host, as the start computed them to check the sandbox program:
  // the Linux sandbox is planned from them where the transform changes nothing of that file system
  // and plans on the real host, instead of computing them again.
  std::shared_ptr<const std::vector<domain::WritableRoot>> WritableRoots;
};

struct SandboxExecRequest {
  std::vector<std::string> Command;  // program first
  domain::PathURI Cwd;
  domain::PathURI SandboxPolicyCwd;
  Environment Env;
  const seatbelt::NetworkProxyProvider* NetworkProxy = nullptr;
  std::string ProxyEnvHint;
  bool HasProxyEnvHint = false;
  std::string Sandbox;
  std::string WindowsSandboxLevel;
  domain::PermissionProfile Profile;  // the effective profile
  std::string Arg0;                   // empty: the child keeps its own
  // HiddenPaths are what the Linux sandbox mounts over (see bwrap::MountPointRecord).
  std::vector<bwrap::HiddenPath> HiddenPaths;
  // LandlockScoped: the Linux sandbox is started in a Landlock domain scoped for abstract sockets
  // and signals (NetworkIsolation::Scopes).
  bool LandlockScoped = false;
};

struct WindowsSessionRequest {
  std::string QuilloHome;
};

struct ProcessSpawnRequest {
  std::vector<std::string> Command;
  domain::PathURI Cwd;
  Environment Env;
  std::string Arg0;
  std::string Sandbox;
  std::optional<WindowsSessionRequest> WindowsSession;
  bool Tty = false;  // answer terminal queries on the output
  bool OpenStdin = false;
  // ProgramFd, when not -1, is the pinned sandbox program the command starts from (its path in
  // Command is for the logs and the child's name).
  int ProgramFd = -1;
  // StartLimit bounds how long the Linux sandbox may take to set itself up (0 or below: 30 s).
  base::Duration StartLimit{};
  // HiddenPaths are the exec request's: what bwrap made at one of them is removed once the
  // sandbox has ended (the first Wait that sees the end does it).
  std::vector<bwrap::HiddenPath> HiddenPaths;
  // LandlockScoped is the exec request's: bwrap and all it starts run in a scoped domain.
  bool LandlockScoped = false;
  // ExtraFiles are handed to the command after the sandbox's own descriptors (SpawnRequest's).
  std::vector<int> ExtraFiles;
};

// SandboxManager holds the home directory and the symlinked-home opt-out of the Seatbelt
// generator, and the platform seams (which backend, where `sandbox-exec` lives, the host view).
struct SandboxManager {
  std::string QuilloHome;
  bool AllowSymlinkedQuilloHome = false;
  std::string Platform = HostPlatform();
  std::string SandboxExec = std::string(seatbelt::SandboxExecPath);
  const domain::Host* Host = nullptr;  // the real host when null
  // NamespaceNetwork makes the namespace form the one in force even where the kernel offers the
  // scopes (the setting sandbox.linux_network_namespace).
  bool NamespaceNetwork = false;

  // Isolation is the form in force: the scopes where the kernel offers them (Landlock ABI 6) and
  // the namespace form is not asked for, else the namespace form.
  NetworkIsolation Isolation() const;
  bool ShouldSandbox(std::string_view preference, bool managedNetworkRequired,
                     const domain::PermissionProfile& profile) const;
  // SelectInitial names the backend: "seatbelt" (macOS) or "seccomp" (Linux) when a sandbox is
  // needed, else "none". It does not check that the backend's tool exists; Transform does. Its
  // one line of the log names the program it chose for (when given): a turn's command and the
  // server's own unconfined helpers are told apart. The Windows level, which neither backend
  // reads, is not logged.
  std::string SelectInitial(const base::Context& ctx, std::string_view preference,
                            std::string_view windowsLevel, bool managedNetworkRequired,
                            const domain::PermissionProfile& profile, std::string_view program = {}) const;
  // Transform rewrites the command for its backend; failures are SandboxTransformErrors. A request
  // handed over gives its profile to the result (no copy of it is made).
  base::Result<SandboxExecRequest> Transform(const SandboxTransformRequest& req) const;
  base::Result<SandboxExecRequest> Transform(SandboxTransformRequest&& req) const;

 private:
  base::Result<SandboxExecRequest> transform(const SandboxTransformRequest& req, bool owned) const;
  const domain::Host& host() const { return Host ? *Host : domain::RealHost(); }
};

// Spawner starts a command (the pipe spawner, or a fake in tests).
using Spawner = std::function<base::Result<std::unique_ptr<pty::SpawnedProcess>>(const pty::SpawnRequest&)>;

// SpawnProcess starts an exec request's command through spawner. A command in the Linux sandbox is
// returned once its namespaces exist and the process bwrap reports is its own child in mount and
// pid namespaces other than the server's: a sandbox that cannot be set up, or a sandbox program that
// made none, fails here with "failed to prepare Linux sandbox: <reason>", and nothing of the
// command has been let run.
base::Result<std::unique_ptr<pty::SpawnedProcess>> SpawnProcess(const Spawner& spawner,
                                                                const ProcessSpawnRequest& req);

}  // namespace adk::sandbox::manager
