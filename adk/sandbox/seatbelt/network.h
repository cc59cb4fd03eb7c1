// The network section of a generated Seatbelt profile and its Unix-socket parameters: no network
// rules, unrestricted traffic, or proxy-routed traffic where only named loopback ports (and, when
// allowed, local binding) are reachable.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adk/sandbox/contract/contract.h"

namespace adk::sandbox::seatbelt {

using Param = std::pair<std::string, std::string>;  // name, value: one -D argument

struct UnixSocketPathParam {
  int Index = 0;
  std::string Path;
};

// UnixSocketPathParams: the allowed socket paths once each, sorted, numbered from 0; none when
// every socket is allowed.
std::vector<UnixSocketPathParam> UnixSocketPathParams(const contract::ProxyPolicyInputs& in);
// UnixSocketDirParams binds them as UNIX_SOCKET_PATH_<i>.
std::vector<Param> UnixSocketDirParams(const contract::ProxyPolicyInputs& in);
std::string UnixSocketPolicy(const contract::ProxyPolicyInputs& in);
std::string DynamicNetworkPolicy(std::string_view network, bool managedNetworkRequested,
                                 const contract::ProxyPolicyInputs& in);

}  // namespace adk::sandbox::seatbelt
