// The MCP server mode of velocli, which a bare `velocli` starts: what the front relies on of it.
// This is its least form: it finds the suite (VeloNotFound without one) and then serves its
// standard input to its end, answering nothing; standard output stays the protocol's alone.
#pragma once

#include "base/context.h"
#include "velocli/error/error.h"

namespace velocli::server {

// run_mcp_server serves until the client closes standard input; success then.
error::Result<void> run_mcp_server(const base::Context& ctx);

}  // namespace velocli::server
