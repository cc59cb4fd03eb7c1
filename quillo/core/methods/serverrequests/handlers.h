// client/operation/result: the client's answer to a server request, sent as a request of its own.
#pragma once

#include <memory>

#include "base/error.h"
#include "quillo/core/dispatch/dispatch.h"

namespace quillo::core::methods::serverrequests {

class ServerRequests;

struct ResultServices {
  // Admit lends the account's persistence for the answer (or answers the refusal).
  dispatch::Admit Admit;
  // Requests completes the pending request an answer names; never null.
  std::shared_ptr<ServerRequests> Requests;
};

// Register adds client/operation/result to the table: the answer completes the pending request it
// names when it comes from the connection the request went to, and is acknowledged in any case.
base::Error Register(dispatch::Table& table, ResultServices svc);

}  // namespace quillo::core::methods::serverrequests
