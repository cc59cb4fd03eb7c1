// StdioServer: what the stdio runner (quillo/internal/servercmd) needs of a server, which the app
// server is. Kept apart from app_server.h so that the runner's header names it alone.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace quillo::server {

// StdioServer is a server the stdio runner starts and ends. Start blocks until the server's own
// context ends; it must return once Shutdown has completed.
class StdioServer {
 public:
  virtual ~StdioServer() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Shutdown(const base::Context& ctx) = 0;
};

}  // namespace quillo::server
