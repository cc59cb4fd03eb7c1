// The Linux sandbox: the argument list with which bubblewrap (`bwrap`) enforces a resolved
// permission profile. The file system is a fresh mount namespace built from the profile's root
// sets: "/" read-only under full-disk read, else the readable roots (and the system folders when
// the policy asks for the platform defaults); writable roots read-write with their read-only
// subpaths; unreadable roots and deny-glob matches hidden. The command gets its own network
// namespace unless the network is "enabled", and a PID namespace that dies with it; it holds no
// capabilities. Nothing is granted beyond the resolved profile: no shared temporary folders, no
// network for name lookups.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/contract/contract.h"
#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "base/error.h"

namespace adk::sandbox::bwrap {

// LinuxSandboxName is the name the helper runs under.
inline constexpr std::string_view LinuxSandboxName = "quillo-linux-sandbox";
// InfoFD is the descriptor on which bwrap reports the sandbox's first process once its namespaces
// exist; the spawner hands it the write end of a pipe.
inline constexpr int InfoFD = 3;

struct LinuxCommandInput {
  std::vector<std::string> Command;  // program path and arguments
  domain::PathURI Cwd;               // the command's working directory
  domain::PathURI SandboxPolicyCwd;  // what the policy resolves against
  domain::FileSystemSandboxPolicy FileSystem;
  domain::NetworkSandboxPolicy Network;
  bool LinuxSandboxOption = false;  // carried, not interpreted
  // ManagedNetwork is a proxy-routed network: it keeps the command in its own network namespace.
  std::optional<contract::ManagedNetworkSandboxContext> ManagedNetwork;
  std::vector<std::string> AllowedUnixSockets;
  std::string QuilloHome;
  bool AllowSymlinkedQuilloHome = false;
};

// LinuxCommandArgs is the argument list that follows the bwrap program.
base::Result<std::vector<std::string>> LinuxCommandArgs(const LinuxCommandInput& in,
                                                        const domain::Host& host = domain::RealHost());

// SystemFolders are what the platform defaults make readable.
const std::vector<std::string>& SystemFolders();

}  // namespace adk::sandbox::bwrap
