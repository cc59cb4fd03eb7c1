// The public API client as the rest of the system holds it: BackendAPIClient offers every
// operation of the public API client, PublicAPIClient every one but the six agent-runtime calls.
// They are publicapi's interfaces (publicapi/api.h), which the HTTP client publicapi::Client
// implements itself. NewPublicAPIClientWithHostAndKeys builds one over the process's traced HTTP
// client, so that a transport installed later applies to it.
//
//   std::shared_ptr<qvoclients::PublicAPIClient> api =
//       qvoclients::NewPublicAPIClientWithHostAndKeys(baseURL, accessKey, secretKey);
//   auto page = api->GetSessionMessages(ctx, cred, sessionID, {.Mode = "all"});
//
// The object also offers what neither interface lists (chunk uploads, message-group pages and
// writes, execution reports): a holder asks for publicapi's narrower interfaces by a checked cast.
// The developer-credit operations need a developer-credit client, which no facade built here has:
// they fail with publicapi::ErrDMCUnavailable and send nothing.
#pragma once

#include <memory>
#include <string>

#include "rer-over/qvoclients/publicapi/api.h"
#include "rer-over/qvoclients/publicapi/client.h"

namespace rer_over::qvoclients {

// PublicAPIClient: the public API without the agent-runtime calls.
using PublicAPIClient = publicapi::API;
// BackendAPIClient: every operation, the agent-runtime calls too.
using BackendAPIClient = publicapi::BackendAPI;

// NewPublicAPIClientWithHostAndKeys makes the facade for host (trailing slashes dropped) with the
// runtime key pair that signs agent-runtime calls (either key empty: unsigned). It checks nothing
// and contacts nobody.
std::shared_ptr<BackendAPIClient> NewPublicAPIClientWithHostAndKeys(std::string host, std::string runtimeAccessKey,
                                                                    std::string runtimeSecretKey);

namespace internal {

// NewPublicAPIClientWrapper makes the facade of a client with an optional developer-credit client:
// a copy of c whose developer-credit calls go to dmc.
std::shared_ptr<BackendAPIClient> NewPublicAPIClientWrapper(std::shared_ptr<publicapi::Client> c,
                                                            std::shared_ptr<const publicapi::DMCClient> dmc);

// CreditReqToPublicAPI is publicapi's (credits.h), with which the developer-credit calls send a
// task's consumption.
using publicapi::internal::CreditReqToPublicAPI;

}  // namespace internal

}  // namespace rer_over::qvoclients
