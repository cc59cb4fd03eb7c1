// The Seatbelt profile of one command and the argument list that follows `sandbox-exec`: "-p", the
// profile, one "-D<name>=<value>" per path parameter, "--" and the command. No path is written into
// the profile text: every path is a parameter the profile refers to, so quotes, spaces or brackets
// in a path need no escaping. The generator is a function of its input and of the file system it is
// given; it keeps no state and writes nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "adk/sandbox/contract/contract.h"
#include "adk/sandbox/domain/host.h"
#include "adk/sandbox/domain/path_uri.h"
#include "adk/sandbox/domain/profile.h"
#include "adk/sandbox/domain/roots.h"
#include "base/error.h"

namespace adk::sandbox::seatbelt {

// NetworkProxyProvider is a managed network proxy; nothing in the server installs one.
class NetworkProxyProvider : public contract::ManagedNetworkProxy {
 public:
  // ManagedMITMCATrustBundlePath is the proxy's certificate bundle, empty when it has none.
  virtual std::string ManagedMITMCATrustBundlePath() const = 0;
};

struct SeatbeltCommandInput {
  std::vector<std::string> Command;  // program path and arguments, appended after "--"
  domain::FileSystemSandboxPolicy FileSystem;
  domain::NetworkSandboxPolicy Network;
  domain::PathURI Cwd;  // the policy's working directory
  bool ManagedNetworkRequested = false;
  std::optional<contract::ManagedNetworkSandboxContext> ManagedNetwork;
  std::string ProxyEnvHint;
  bool HasProxyEnvHint = false;
  const NetworkProxyProvider* NetworkProxy = nullptr;
  std::vector<std::string> AllowedUnixSockets;
  std::string QuilloHome;
  bool AllowSymlinkedQuilloHome = false;
};

// SandboxExecPath is where macOS keeps the Seatbelt wrapper.
inline constexpr std::string_view SandboxExecPath = "/usr/bin/sandbox-exec";

// SeatbeltAvailable: the wrapper exists (its final link not followed) and is not a directory.
bool SeatbeltAvailable(const std::string& sandboxExec = std::string(SandboxExecPath),
                       const domain::Host& host = domain::RealHost());

// CreateSeatbeltCommandArgsWithProfile builds the argument list for one command.
base::Result<std::vector<std::string>> CreateSeatbeltCommandArgsWithProfile(
    const SeatbeltCommandInput& in, const domain::Host& host = domain::RealHost());

namespace internal {
// CollectProtectedAncestors are the directories between read-only subpaths and their writable root.
std::vector<std::string> CollectProtectedAncestors(const std::vector<domain::WritableRoot>& roots,
                                                   const domain::Host& host);
}  // namespace internal

}  // namespace adk::sandbox::seatbelt
