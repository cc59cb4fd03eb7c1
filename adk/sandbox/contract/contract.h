// Two pieces of the contract between the sandbox manager and its platform backends: the errors of a
// failed command transform (a kind callers tell apart and a fixed text per kind), and the network
// inputs of a platform profile, taken from a managed-network context or read back from the proxy
// variables a network proxy writes into an environment.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace adk::sandbox::contract {

using SandboxTransformErrorKind = std::string;
inline constexpr std::string_view KindInvalidCommandCwd = "invalid_command_cwd";
inline constexpr std::string_view KindInvalidSandboxPolicyCwd = "invalid_sandbox_policy_cwd";
inline constexpr std::string_view KindSeatbeltPreparation = "seatbelt_preparation";
inline constexpr std::string_view KindSeatbeltUnavailable = "seatbelt_unavailable";
inline constexpr std::string_view KindEnvironmentNetworkProxy = "environment_network_proxy";
inline constexpr std::string_view KindLinuxSandboxPreparation = "linux_sandbox_preparation";
inline constexpr std::string_view KindWindowsSandboxPreparation = "windows_sandbox_preparation";
inline constexpr std::string_view KindMissingLinuxSandboxExecutable = "missing_linux_sandbox_executable";
inline constexpr std::string_view KindWsl1UnsupportedForBubblewrap = "wsl1_unsupported_for_bubblewrap";
inline constexpr std::string_view KindUnsupportedSandbox = "unsupported_sandbox";

// SandboxTransformError reports why a command could not be turned into the command that runs.
class SandboxTransformError : public base::ErrorValue {
 public:
  SandboxTransformError(SandboxTransformErrorKind kind, std::string message, base::Error cause)
      : Kind(std::move(kind)), Message(std::move(message)), Cause(std::move(cause)) {}
  SandboxTransformErrorKind Kind;
  std::string Message;
  base::Error Cause;
  std::string Text() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string TypeName() const override { return "contract::SandboxTransformError"; }
};

base::Error NewSandboxTransformError(std::string_view kind, std::string message = {}, base::Error cause = {});

// SeatbeltPreparationError is a failure of the Seatbelt profile generator; its text is Message.
using SeatbeltPreparationErrorKind = std::string;
inline constexpr std::string_view SeatbeltKindFileSystem = "filesystem";
inline constexpr std::string_view SeatbeltKindEnvironmentNetworkProxy = "environment-network-proxy";

class SeatbeltPreparationError : public base::ErrorValue {
 public:
  SeatbeltPreparationError(SeatbeltPreparationErrorKind kind, std::string message)
      : Kind(std::move(kind)), Message(std::move(message)) {}
  SeatbeltPreparationErrorKind Kind;
  std::string Message;
  std::string Text() const override { return Message; }
  std::string TypeName() const override { return "contract::seatbeltPreparationError"; }
};

base::Error NewSeatbeltFileSystemError(std::string message);
base::Error NewSeatbeltNetworkProxyError(std::string message);
// IsSeatbeltPreparationError: one is found along the chain of causes.
bool IsSeatbeltPreparationError(const base::Error& err);
// IsSeatbeltNetworkProxyError: the first one along the chain is of kind "environment-network-proxy".
bool IsSeatbeltNetworkProxyError(const base::Error& err);

// ManagedNetworkSandboxContext is a managed network prepared by the caller.
struct ManagedNetworkSandboxContext {
  std::vector<uint16_t> LoopbackPorts;
  bool AllowLocalBinding = false;
  std::vector<std::string> AllowUnixSockets;
  bool DangerouslyAllowAllUnixSockets = false;
  friend bool operator==(const ManagedNetworkSandboxContext&, const ManagedNetworkSandboxContext&) = default;
};

using Environment = std::map<std::string, std::string>;

// ManagedNetworkProxy is a network proxy that writes its settings into a sandboxed process's
// environment.
class ManagedNetworkProxy {
 public:
  virtual ~ManagedNetworkProxy() = default;
  virtual bool AllowLocalBinding() const = 0;
  virtual std::vector<std::string> AllowUnixSockets() const = 0;
  // ApplyEnvironment writes the proxy's variables into env; arg is the request's proxy argument.
  virtual base::Error ApplyEnvironment(Environment& env, std::string_view arg) const = 0;
  virtual bool DangerouslyAllowAllUnixSockets() const = 0;
};

struct ProxyPolicyInputs {
  std::vector<uint16_t> LoopbackPorts;
  bool ProxyRouted = false;  // traffic goes through a proxy: the network stays restricted
  bool AllowLocalBinding = false;
  std::vector<std::string> AllowUnixSockets;  // no empty text, no duplicates
  bool DangerouslyAllowAllUnixSockets = false;
  friend bool operator==(const ProxyPolicyInputs&, const ProxyPolicyInputs&) = default;
};

// ProxyPolicyInputsForSeatbelt derives the network inputs: a given context wins (the proxy is not
// called), else the proxy's environment is read back, else only the extra sockets count.
base::Result<ProxyPolicyInputs> ProxyPolicyInputsForSeatbelt(
    const std::optional<ManagedNetworkSandboxContext>& context, const ManagedNetworkProxy* proxy,
    std::string_view proxyArg, const std::vector<std::string>& extraUnixSockets);

// LoopbackPortsFromEnv are the ports of proxy variables naming a loopback host, ascending, once each.
std::vector<uint16_t> LoopbackPortsFromEnv(const Environment& env);

// ProxyURLEnvVars are the proxy variables, in the order they are read.
const std::vector<std::string>& ProxyURLEnvVars();

namespace internal {
bool HasProxyURLEnvVars(const Environment& env);
// ProxyURLEnvValue looks a variable up by its name, else by its lower-case name.
std::optional<std::string> ProxyURLEnvValue(const Environment& env, std::string_view name);
struct ProxyURL {
  std::string Host;
  uint16_t Port = 0;
};
std::optional<ProxyURL> ParseProxyURL(std::string_view text);
}  // namespace internal

}  // namespace adk::sandbox::contract
