// The two process-wide HTTP clients model providers are reached with: the default client (traced,
// with the request dump) for the gateway, and the user-endpoint client (NewUserEndpointClient: the
// configured endpoint may be on loopback or a private network, link-local and the like never, and
// redirects go only back to the origin or to public hosts), which may be replaced once at start-up.
#pragma once

#include "base/error.h"
#include "rer-over/pkg/httpclient/httpclient.h"

namespace rer_over::ollmagent::httpclient {

using HTTPClientPtr = ::rer_over::pkg::httpclient::HTTPClientPtr;
using Request = ::rer_over::pkg::httpclient::Request;
using Response = ::rer_over::pkg::httpclient::Response;

// Do sends the request with the default client.
base::Result<Response> Do(Request req);
// DoWithoutPrivate sends the request with the current user-endpoint client.
base::Result<Response> DoWithoutPrivate(Request req);
// UserEndpointClient is the current user-endpoint client.
HTTPClientPtr UserEndpointClient();
// SetDisablePrivateClient replaces the user-endpoint client, once: the same client again succeeds,
// another fails and the first stays in use.
base::Error SetDisablePrivateClient(HTTPClientPtr client);

}  // namespace rer_over::ollmagent::httpclient
