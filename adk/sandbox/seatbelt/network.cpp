#include "adk/sandbox/seatbelt/network.h"

#include <algorithm>

#include "adk/sandbox/seatbelt/rules.h"
#include "base/fmt.h"

namespace adk::sandbox::seatbelt {

std::vector<UnixSocketPathParam> UnixSocketPathParams(const contract::ProxyPolicyInputs& in) {
  if (in.DangerouslyAllowAllUnixSockets) return {};
  std::vector<std::string> paths = in.AllowUnixSockets;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::vector<UnixSocketPathParam> out;
  for (auto& p : paths) out.push_back({static_cast<int>(out.size()), std::move(p)});
  return out;
}

std::vector<Param> UnixSocketDirParams(const contract::ProxyPolicyInputs& in) {
  std::vector<Param> out;
  for (const auto& p : UnixSocketPathParams(in))
    out.emplace_back(base::Sprintf("UNIX_SOCKET_PATH_%d", p.Index), p.Path);
  return out;
}

std::string UnixSocketPolicy(const contract::ProxyPolicyInputs& in) {
  const auto params = UnixSocketDirParams(in);
  if (!in.DangerouslyAllowAllUnixSockets && params.empty()) return {};
  std::string out = "(allow system-socket (socket-domain AF_UNIX))\n";
  if (in.DangerouslyAllowAllUnixSockets) {
    out += "(allow network-bind (local unix-socket))\n";
    out += "(allow network-outbound (remote unix-socket))\n";
    return out;
  }
  for (const auto& [name, path] : params) {
    out += base::Sprintf("(allow network-bind (local unix-socket (subpath (param \"%s\"))))\n", name);
    out += base::Sprintf("(allow network-outbound (remote unix-socket (subpath (param \"%s\"))))\n", name);
  }
  return out;
}

std::string DynamicNetworkPolicy(std::string_view network, bool managedNetworkRequested,
                                 const contract::ProxyPolicyInputs& in) {
  const bool enabled = network == "enabled";
  const bool proxyRouted = !in.LoopbackPorts.empty() || in.ProxyRouted || managedNetworkRequested ||
                           (!enabled && (in.DangerouslyAllowAllUnixSockets || !in.AllowUnixSockets.empty()));
  const std::string sockets = UnixSocketPolicy(in);
  std::string out;
  if (proxyRouted) {
    // Never an unrestricted outbound rule: outside these ports the command reaches the network
    // only through the proxy.
    if (in.AllowLocalBinding) {
      out += "; allow local binding and loopback traffic\n";
      out += "(allow network-bind (local ip \"*:*\"))\n";
      out += "(allow network-inbound (local ip \"localhost:*\"))\n";
      out += "(allow network-outbound (remote ip \"localhost:*\"))\n";
      if (!in.LoopbackPorts.empty()) {
        out += "; allow DNS lookups while application traffic remains proxy-routed\n";
        out += "(allow network-outbound (remote ip \"*:53\"))\n";
      }
    }
    for (uint16_t port : in.LoopbackPorts)
      out += base::Sprintf("(allow network-outbound (remote ip \"localhost:%d\"))\n", port);
  } else if (enabled) {
    out += "(allow network-outbound)\n(allow network-inbound)\n";
  } else {
    return {};
  }
  if (!sockets.empty()) out += "; allow unix domain sockets for local IPC\n" + sockets;
  out += SeatbeltNetworkRules;
  return out;
}

}  // namespace adk::sandbox::seatbelt
