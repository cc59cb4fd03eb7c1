// The scripted agent's host operations: inputs "op auth <type>" and "op timer <action>" run one
// operation on a local operator whose approval and timer providers are the server's requests to
// the client (1 s limits). Test program only.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "quillo/core/methods/serverrequests/server_requests.h"

namespace tests::e2e {

// RunOperatorAgent answers an "op ..." input through reply and returns true; false for any other.
bool RunOperatorAgent(quillo::core::methods::serverrequests::ServerRequests& p, const base::Context& ctx,
                      const std::string& sessionID, const std::string& text,
                      const std::function<void(const std::string&)>& reply);

}  // namespace tests::e2e
