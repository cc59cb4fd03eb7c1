#include "adk/sandbox/contract/contract.h"

#include <algorithm>
#include <set>

#include "base/fmt.h"
#include "base/strings.h"

namespace adk::sandbox::contract {

namespace {

// prefixFor is the fixed prefix of the kinds whose text is "prefix: message[: cause]".
std::optional<std::string_view> prefixFor(std::string_view kind) {
  if (kind == KindSeatbeltPreparation) return "failed to prepare Seatbelt sandbox";
  if (kind == KindEnvironmentNetworkProxy) return "failed to prepare environment network proxy";
  if (kind == KindLinuxSandboxPreparation) return "failed to prepare Linux sandbox";
  if (kind == KindWindowsSandboxPreparation) return "failed to prepare windows sandbox wrapper";
  return std::nullopt;
}

std::vector<std::string> normalizeSocketPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> joinSockets(const std::vector<std::string>& own,
                                     const std::vector<std::string>& extra) {
  std::vector<std::string> all = normalizeSocketPaths(own);
  all.insert(all.end(), extra.begin(), extra.end());
  return normalizeSocketPaths(all);
}

bool isLoopbackHost(std::string_view host) {
  return base::EqualFold(host, "localhost") || host == "127.0.0.1" || host == "::1";
}

uint16_t proxySchemeDefaultPort(std::string_view scheme) {
  std::string s = base::ToLower(scheme);
  if (s == "https") return 443;
  if (s == "socks4" || s == "socks5" || s == "socks4a" || s == "socks5h") return 1080;
  return 80;
}

std::optional<uint16_t> parseUint16(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

const SeatbeltPreparationError* firstSeatbeltError(const base::Error& err) {
  return base::As<SeatbeltPreparationError>(err);
}

}  // namespace

std::string SandboxTransformError::Text() const {
  if (Kind == KindInvalidCommandCwd)
    return base::Sprintf("command cwd URI `%s` is not valid on this host: %v", Message, Cause);
  if (Kind == KindInvalidSandboxPolicyCwd)
    return base::Sprintf("sandbox policy cwd URI `%s` is not valid on this host: %v", Message, Cause);
  if (Kind == KindSeatbeltUnavailable) return "seatbelt sandbox is only available on macOS";
  if (Kind == KindMissingLinuxSandboxExecutable) return "missing quillo-linux-sandbox executable path";
  if (auto prefix = prefixFor(Kind)) {
    std::string out = std::string(*prefix) + ": " + Message;
    if (Cause) out += ": " + Cause.Text();
    return out;
  }
  return Message;
}

std::vector<base::Error> SandboxTransformError::Unwrap() const {
  if (!Cause) return {};
  return {Cause};
}

base::Error NewSandboxTransformError(std::string_view kind, std::string message, base::Error cause) {
  return base::Error(
      std::make_shared<const SandboxTransformError>(std::string(kind), std::move(message), std::move(cause)));
}

base::Error NewSeatbeltFileSystemError(std::string message) {
  return base::Error(std::make_shared<const SeatbeltPreparationError>(std::string(SeatbeltKindFileSystem),
                                                                      std::move(message)));
}

base::Error NewSeatbeltNetworkProxyError(std::string message) {
  return base::Error(std::make_shared<const SeatbeltPreparationError>(
      std::string(SeatbeltKindEnvironmentNetworkProxy), std::move(message)));
}

bool IsSeatbeltPreparationError(const base::Error& err) { return firstSeatbeltError(err) != nullptr; }

bool IsSeatbeltNetworkProxyError(const base::Error& err) {
  const auto* e = firstSeatbeltError(err);
  return e != nullptr && e->Kind == SeatbeltKindEnvironmentNetworkProxy;
}

const std::vector<std::string>& ProxyURLEnvVars() {
  static const std::vector<std::string> names = {"HTTP_PROXY",
                                                 "HTTPS_PROXY",
                                                 "WS_PROXY",
                                                 "WSS_PROXY",
                                                 "ALL_PROXY",
                                                 "FTP_PROXY",
                                                 "YARN_HTTP_PROXY",
                                                 "YARN_HTTPS_PROXY",
                                                 "NPM_CONFIG_HTTP_PROXY",
                                                 "NPM_CONFIG_HTTPS_PROXY",
                                                 "NPM_CONFIG_PROXY",
                                                 "BUNDLE_HTTP_PROXY",
                                                 "BUNDLE_HTTPS_PROXY",
                                                 "PIP_PROXY",
                                                 "DOCKER_HTTP_PROXY",
                                                 "DOCKER_HTTPS_PROXY"};
  return names;
}

namespace internal {

std::optional<std::string> ProxyURLEnvValue(const Environment& env, std::string_view name) {
  if (auto it = env.find(std::string(name)); it != env.end()) return it->second;
  if (auto it = env.find(base::ToLower(name)); it != env.end()) return it->second;
  return std::nullopt;
}

bool HasProxyURLEnvVars(const Environment& env) {
  for (const auto& name : ProxyURLEnvVars()) {
    auto v = ProxyURLEnvValue(env, name);
    if (v && !base::TrimSpace(*v).empty()) return true;
  }
  return false;
}

std::optional<ProxyURL> ParseProxyURL(std::string_view text) {
  std::string_view scheme = "http", rest = text;
  if (size_t at = text.find("://"); at != std::string_view::npos) {
    scheme = text.substr(0, at);
    rest = text.substr(at + 3);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty()) return std::nullopt;
  const uint16_t defaultPort = proxySchemeDefaultPort(scheme);
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    ProxyURL out{.Host = std::string(rest.substr(1, close - 1)), .Port = defaultPort};
    if (close + 1 < rest.size() && rest[close + 1] == ':') {
      auto port = parseUint16(rest.substr(close + 2));
      if (!port) return std::nullopt;
      out.Port = *port;
    }
    return out;
  }
  ProxyURL out{.Host = std::string(rest), .Port = defaultPort};
  if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    auto port = parseUint16(rest.substr(colon + 1));
    if (!port) return std::nullopt;
    out.Host = std::string(rest.substr(0, colon));
    out.Port = *port;
  }
  if (out.Host.empty()) return std::nullopt;
  return out;
}

}  // namespace internal

std::vector<uint16_t> LoopbackPortsFromEnv(const Environment& env) {
  std::set<uint16_t> ports;
  for (const auto& name : ProxyURLEnvVars()) {
    auto v = internal::ProxyURLEnvValue(env, name);
    if (!v) continue;
    std::string_view value = base::TrimSpace(*v);
    if (value.empty()) continue;
    auto url = internal::ParseProxyURL(value);
    if (url && isLoopbackHost(url->Host)) ports.insert(url->Port);
  }
  return {ports.begin(), ports.end()};
}

base::Result<ProxyPolicyInputs> ProxyPolicyInputsForSeatbelt(
    const std::optional<ManagedNetworkSandboxContext>& context, const ManagedNetworkProxy* proxy,
    std::string_view proxyArg, const std::vector<std::string>& extraUnixSockets) {
  const std::vector<std::string> extra = normalizeSocketPaths(extraUnixSockets);
  if (context) {
    if (context->DangerouslyAllowAllUnixSockets)
      return ProxyPolicyInputs{.LoopbackPorts = context->LoopbackPorts,
                               .ProxyRouted = true,
                               .AllowLocalBinding = context->AllowLocalBinding,
                               .DangerouslyAllowAllUnixSockets = true};
    return ProxyPolicyInputs{.LoopbackPorts = context->LoopbackPorts,
                             .ProxyRouted = true,
                             .AllowLocalBinding = context->AllowLocalBinding,
                             .AllowUnixSockets = joinSockets(context->AllowUnixSockets, extra)};
  }
  if (proxy) {
    if (proxy->DangerouslyAllowAllUnixSockets())
      return ProxyPolicyInputs{.DangerouslyAllowAllUnixSockets = true};
    Environment env;
    if (auto err = proxy->ApplyEnvironment(env, proxyArg)) return std::unexpected(err);
    return ProxyPolicyInputs{.LoopbackPorts = LoopbackPortsFromEnv(env),
                             .ProxyRouted = internal::HasProxyURLEnvVars(env),
                             .AllowLocalBinding = proxy->AllowLocalBinding(),
                             .AllowUnixSockets = joinSockets(proxy->AllowUnixSockets(), extra)};
  }
  return ProxyPolicyInputs{.AllowUnixSockets = extra};
}

}  // namespace adk::sandbox::contract
