// Dialling a host at a fixed address while the request keeps its name: the URL, the Host header,
// the TLS server name and the certificate check stay on the host's name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rer-over/pkg/httpclient/httpclient.h"

namespace rer_over::pkg::httpclient {

// ConnectTo gives the IP address a request's host name is dialled at, or nullopt for the host's
// own address.
using ConnectTo = std::function<std::optional<std::string>(std::string_view host)>;

// NewPlatformTransportConnectTo is NewPlatformTransport whose requests to a host that connect_to
// maps are dialled at the mapped address (on the request's port) and never go through a proxy;
// other requests keep use_env_proxy's rule.
TransportPtr NewPlatformTransportConnectTo(const ClientOptions& opts, bool use_env_proxy, ConnectTo connect_to);

}  // namespace rer_over::pkg::httpclient
