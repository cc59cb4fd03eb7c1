// The user-endpoint client: the HTTP client of endpoints the user configured.
#pragma once

#include <functional>
#include <string_view>

#include "rer-over/pkg/httpclient/httpclient.h"

namespace rer_over::pkg::httpclient {

// The user-endpoint client sends to endpoints the user configured (a model server on the user's
// own machine or network included), with the user's key:
// - link-local (cloud metadata), unspecified, multicast and broadcast addresses are refused at
//   every connection;
// - loopback and private addresses only on a request's first hop, the endpoint as configured;
// - a redirect is followed only to the origin it left or to a host whose every address is public,
//   and its connections are refused private addresses.
// Refusals at connect time are AddrErrors "private IP", as with DisallowPrivateIP. It never goes
// through an environment proxy. opts.CustomDialContext, when set, is asked after the guard.
HTTPClientPtr NewUserEndpointClient(ClientOptions opts = {});
// NewUserEndpointClientOver builds the same client over the platform transport that transport_for
// makes from the options with the guard's dial check in place (host overrides make theirs so);
// resolve (tests) replaces the system resolver of the redirect check.
using PlatformTransportFactory = std::function<TransportPtr(const ClientOptions&)>;
HTTPClientPtr NewUserEndpointClientOver(ClientOptions opts, const PlatformTransportFactory& transport_for,
                                        Resolver resolve = {});
// SharedUserEndpointClient is the process's user-endpoint client, with the request dump.
HTTPClientPtr SharedUserEndpointClient();
// IsNeverReachableIP reports the addresses the user-endpoint client refuses on every hop:
// link-local, unspecified, multicast and broadcast (unparsable text included).
bool IsNeverReachableIP(std::string_view ip);

}  // namespace rer_over::pkg::httpclient
