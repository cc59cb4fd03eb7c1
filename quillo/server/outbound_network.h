// The process's outbound network, chosen once at assembly: direct, or through a host-override
// table under every cloud client, the backend chat client, the user-endpoint client and the
// backend service transports. A second assembly in the process can only repeat the first choice.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "quillo/core/config_fwd.h"
#include "quillo/internal/hostoverride/hostoverride.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::server {

namespace http = ::rer_over::pkg::httpclient;

enum class OutboundNetworkProfile : uint8_t { Unset = 0, Direct = 1, HostOverrides = 2 };

// OutboundClientInstallers install the process-wide clients and transports; a missing one is
// skipped. In order: the process-default transport, the backend chat client, the user-endpoint
// (custom model) client, the backend-engine and public-API service transports, the first-party base.
struct OutboundClientInstallers {
  std::function<void(http::TransportPtr)> ProcessDefault;
  std::function<base::Error(http::HTTPClientPtr)> BackendChat;
  std::function<base::Error(http::HTTPClientPtr)> CustomModel;
  std::function<base::Error(http::TransportPtr)> ORB;
  std::function<base::Error(http::TransportPtr)> PublicAPI;
  std::function<base::Error(http::TransportPtr)> FirstPartyBase;
  // Direct is the direct profile's step beside the user-endpoint client: the backend service
  // transports over the platform transport.
  std::function<base::Error()> Direct;
};
OutboundClientInstallers ProductionOutboundClientInstallers();

// InstallProcessOutboundTransport installs a host-override transport with the installers,
// stopping at the first failure (those already run stay).
base::Error InstallProcessOutboundTransport(const internal::hostoverride::TransportPtr& transport,
                                            const OutboundClientInstallers& installers);

// OutboundNetworkState is the process's choice, made with its installers.
class OutboundNetworkState {
 public:
  explicit OutboundNetworkState(OutboundClientInstallers installers) : installers_(std::move(installers)) {}
  // Enable installs a transport over the table, or finds the same table installed (installed false).
  base::Result<std::pair<internal::hostoverride::TransportPtr, bool>> Enable(const internal::hostoverride::MapPtr& table);
  // Disable chooses the direct profile.
  base::Error Disable();
  OutboundNetworkProfile Profile() const;
  const OutboundClientInstallers& Installers() const { return installers_; }

 private:
  mutable std::mutex mu_;
  OutboundNetworkProfile profile_ = OutboundNetworkProfile::Unset;
  internal::hostoverride::Digest digest_{};
  internal::hostoverride::TransportPtr transport_;
  OutboundClientInstallers installers_;
};
// ProcessOutboundNetworkState is the process's own, with the production installers.
OutboundNetworkState& ProcessOutboundNetworkState();

// ResolveHostOverridesSource: the launch source (against the working directory) wins over the
// configured one (against the configuration file's directory, else the working directory).
base::Result<std::optional<std::string>> ResolveHostOverridesSource(const core::Config* cfg,
                                                                    const std::string& configPath,
                                                                    const std::optional<std::string>& launchSource);

// PrepareOutboundNetwork makes the process's choice from the launch option and the configuration.
base::Result<internal::hostoverride::TransportPtr> PrepareOutboundNetwork(
    const base::Context& ctx, OutboundNetworkState& state, const core::Config* cfg, const std::string& configPath,
    const std::optional<std::string>& launchSource);

}  // namespace quillo::server
