// The one place the server makes HTTP clients for its cloud. Every client sits on the process's
// first-party base transport (the host-override transport when the outbound set-up registered one,
// else the process-default transport), maps an error status with an empty or blank body to a typed
// error at the end of the body, and sends the build version on every request.
//
//   auto client = cloudhttp::NewClient("server_api", std::chrono::seconds(90));
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace quillo::internal::cloudhttp {

namespace http = ::rer_over::pkg::httpclient;

// SetBaseTransport registers the first-party base transport, once per process (also the same one
// twice is refused): "cloudhttp: first-party base transport is already registered".
base::Error SetBaseTransport(http::TransportPtr transport);
// BaseTransport is the registered base, else the process-default transport of the moment.
http::TransportPtr BaseTransport();

// SetProcessDefaultTransport replaces the process-default transport (under clients made after it).
void SetProcessDefaultTransport(http::TransportPtr transport);
http::TransportPtr ProcessDefaultTransport();

// EmptyResponseRoundTripper gives a response of status 300 to 599 a body that, when it ends having
// held nothing but white space, ends with the join of a backendapi HTTPStatusError and a backend
// service error whose code word follows the status, in place of the end of the body.
class EmptyResponseRoundTripper final : public http::Transport {
 public:
  explicit EmptyResponseRoundTripper(http::TransportPtr base) : Base(std::move(base)) {}
  base::Result<http::Response> RoundTrip(http::Request& req) override;
  http::TransportPtr Base;
};

// FirstPartyTransport is the stack NewClient puts over its base: the version header outermost,
// then the empty-response mapping, then transport.
http::TransportPtr FirstPartyTransport(http::TransportPtr transport);

using Wrapper = std::function<http::TransportPtr(http::TransportPtr)>;
// NewClient is the client of one exit (a short name of the destination, used in the warning of a
// wrapper that returns none) with a time-out (zero: none).
http::HTTPClientPtr NewClient(std::string_view exit, base::Duration timeout, const std::vector<Wrapper>& wrappers = {});

// NewBackendChatClient is the backend chat model's client: version header, empty-response mapping,
// call tracing, then transport; without a transport, over a fresh platform transport of its own.
http::HTTPClientPtr NewBackendChatClient(http::TransportPtr transport = nullptr);

}  // namespace quillo::internal::cloudhttp
